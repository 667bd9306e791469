#pragma once

// Where to find the adb executable, one pure rule per platform. adbPath picks the rule for
// the platform it is built for; the rules themselves compile and test on every host.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace talvorn {

// Tells whether `path` names a regular file that may be executed.
using ExecutableProbe = std::function<bool(const std::string& path)>;

// POSIX rule: the directories of `pathEnv` (':'-separated) in order, empty and relative
// entries skipped so the current directory is never searched implicitly; the first
// "<dir>/adb" that `isExecutableFile` accepts, as an absolute path. nullopt when none does.
std::optional<std::string> lookupAdbPosix(std::string_view pathEnv,
                                          const ExecutableProbe& isExecutableFile);

// The Windows rule (adb.exe, PATHEXT, the current-directory check) is the system's program
// lookup: lookPathWindows in sys/exe_lookup.h, tested on every host.

}  // namespace talvorn
