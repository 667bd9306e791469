#include "adb/adb_lookup.h"

namespace talvorn {

std::optional<std::string> lookupAdbPosix(std::string_view pathEnv,
                                          const ExecutableProbe& isExecutableFile) {
  size_t start = 0;
  for (;;) {
    size_t colon = pathEnv.find(':', start);
    std::string_view dir = pathEnv.substr(start, colon == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : colon - start);
    // A relative entry would resolve against whatever directory the operator started us in.
    if (!dir.empty() && dir.front() == '/') {
      // Joined as text, not cleaned: ".." after a symbolic link must keep its real meaning.
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += "adb";
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

}  // namespace talvorn
