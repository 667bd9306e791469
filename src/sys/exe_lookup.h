#pragma once

// How Windows finds a program by name, written over a file probe so that the rule is
// tested on every host. Paths use backslashes.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvorn {

struct ExeSearch {
  std::optional<std::string> path;     // PATH; nullopt when unset
  std::optional<std::string> pathExt;  // PATHEXT; nullopt or empty: .com;.exe;.bat;.cmd
  bool noCurrentDir = false;           // NoDefaultCurrentDirectoryInExePath is set (any value)
};

struct FileProbe {
  // Something that is not a directory exists at the path (relative: to the current directory).
  std::function<bool(const std::string&)> isFile;
  // Both paths name the same existing file.
  std::function<bool(const std::string&, const std::string&)> sameFile;
};

// A path with a drive and a root ("C:\x") or a UNC path ("\\server\share\x").
bool isAbsWindowsPath(std::string_view p);

// PATH split at ";" outside double quotes, the quotes then removed; empty entries kept.
std::vector<std::string> splitWindowsPathList(std::string_view list);

// Looks `name` up with the executable extensions: first in the current directory (unless
// noCurrentDir), then in each absolute PATH entry in order (empty and relative entries,
// "C:" among them, are skipped). Only the first PATH match counts. A match in the current
// directory is never used by itself: it makes the lookup fail unless the first PATH match is
// that same file.
// nullopt when the lookup fails.
std::optional<std::string> lookPathWindows(std::string_view name, const ExeSearch& search,
                                           const FileProbe& probe);

#ifdef _WIN32
class Environment;
// lookPathWindows over `env` (PATH, PATHEXT, NoDefaultCurrentDirectoryInExePath) and the
// real file system, where "same file" means the same volume and file index.
std::optional<std::string> findProgramWindows(std::string_view name, const Environment& env);
#endif

}  // namespace talvorn
