// Benchmark driver: runs our extraction once, so that bench/run_bench.py can time it and read
// its peak memory like unzip's. Linked apart from the download driver so that its start-up
// does not load the HTTPS stack, which an extraction never uses. It extracts as the adb step
// does: the whole archive into a fresh folder inside <dest>, then each top-level entry renamed
// into place.
//
//   unzip_bench <zip> <dest>
//
// Exit status 0 on success; otherwise the error goes to standard error and the status is 1.
#include <cstdio>
#include <filesystem>
#include <vector>

#include "distribution/zip.h"
#include "sys/real.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: unzip_bench <zip> <dest>\n", stderr);
    return 2;
  }
  talvorn::nameLocalTimeZone();  // as the program does at start
  auto fs = talvorn::makeFs();
  const std::filesystem::path dest(argv[2]);
  const std::filesystem::path fresh = dest / "..unpacked";
  talvorn::Status err = talvorn::extractZipFresh(*fs, argv[1], fresh.string(), dest.string());
  std::vector<std::filesystem::path> top;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fresh, ec); it != std::filesystem::directory_iterator();
       it.increment(ec))
    top.push_back(it->path());
  for (const std::filesystem::path& entry : top)
    if (!err) err = fs->rename(entry.string(), (dest / entry.filename()).string());
  (void)fs->removeTree(fresh.string());
  if (!err) return 0;
  std::fprintf(stderr, "%s\n", err->message().c_str());
  return 1;
}
