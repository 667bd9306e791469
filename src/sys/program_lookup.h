#pragma once

// Where a program is found by name: the POSIX and the Windows rule, both pure functions over
// what a probe of the disk says, so that each is tested on every host; findProgram picks the
// rule of the System's platform and probes through its Fs.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/system.h"

namespace talvorn {

// What the rules learn of the disk.
struct FileProbe {
  // What stands at the path (relative: to the current directory), as Fs::stat says.
  std::function<PathInfo(const std::string&)> stat;
  // Both paths name the same existing file (the Windows rule only), as Fs::sameFile says.
  std::function<bool(const std::string&, const std::string&)> sameFile;
};

// POSIX rule: the directories of `pathEnv` (':'-separated) in order, empty and relative
// entries skipped so the current directory is never searched implicitly; the first
// "<dir>/<name>" that is an executable regular file, as an absolute path. nullopt when none is.
std::optional<std::string> lookPathPosix(std::string_view name, std::string_view pathEnv,
                                         const FileProbe& probe);

struct ExeSearch {
  std::optional<std::string> path;     // PATH; nullopt when unset
  std::optional<std::string> pathExt;  // PATHEXT; nullopt or empty: .com;.exe;.bat;.cmd
  bool noCurrentDir = false;           // NoDefaultCurrentDirectoryInExePath is set (any value)
};

// A path with a drive and a root ("C:\x") or a UNC path ("\\server\share\x").
bool isAbsWindowsPath(std::string_view p);

// PATH split at ";" outside double quotes, the quotes then removed; empty entries kept.
std::vector<std::string> splitWindowsPathList(std::string_view list);

// Windows rule, paths with backslashes: looks `name` up with the executable extensions
// (anything but a directory counts), first in the current directory (unless noCurrentDir),
// then in each absolute PATH entry in order (empty and relative entries, "C:" among them, are
// skipped). Only the first PATH match counts. A match in the current directory is never used
// by itself: it makes the lookup fail unless the first PATH match is that same file.
// nullopt when the lookup fails.
std::optional<std::string> lookPathWindows(std::string_view name, const ExeSearch& search,
                                           const FileProbe& probe);

// The program lookup of sys.platform over sys.env (PATH; on Windows also PATHEXT and
// NoDefaultCurrentDirectoryInExePath) and sys.fs. `name` is the file name on disk ("adb" or
// "adb.exe"). nullopt when the rule finds nothing.
std::optional<std::string> findProgram(const System& sys, std::string_view name);

}  // namespace talvorn
