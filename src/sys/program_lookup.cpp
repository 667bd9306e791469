#include "sys/program_lookup.h"

#include "core/paths.h"
#include "core/text.h"

namespace talvorn {

namespace {

bool isSlash(char c) { return c == '\\' || c == '/'; }

bool isFile(const FileProbe& probe, const std::string& path) {
  PathInfo info = probe.stat(path);
  return info.state == PathState::Exists && !info.isDir;
}

std::vector<std::string> executableExtensions(const std::optional<std::string>& pathExt) {
  std::vector<std::string> exts;
  if (pathExt && !pathExt->empty()) {
    size_t start = 0;
    while (start <= pathExt->size()) {
      size_t end = pathExt->find(';', start);
      if (end == std::string::npos) end = pathExt->size();
      std::string ext = asciiLower(std::string_view(*pathExt).substr(start, end - start));
      start = end + 1;
      if (ext.empty()) continue;
      if (ext[0] != '.') ext.insert(ext.begin(), '.');
      exts.push_back(std::move(ext));
    }
  }
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  return exts;
}

// "adb.exe" already has an extension, so it is tried as it stands before the extensions
// are appended ("adb.exe.exe" and so on), as Windows does.
std::optional<std::string> findExecutable(const std::string& file,
                                          const std::vector<std::string>& exts,
                                          const FileProbe& probe) {
  size_t dot = file.rfind('.');
  bool hasExt = dot != std::string::npos &&
                (file.find_last_of(":\\/") == std::string::npos || file.find_last_of(":\\/") < dot);
  if (hasExt && isFile(probe, file)) return file;
  for (const std::string& e : exts)
    if (isFile(probe, file + e)) return file + e;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> lookPathPosix(std::string_view name, std::string_view pathEnv,
                                         const FileProbe& probe) {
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
      candidate += name;
      PathInfo info = probe.stat(candidate);
      if (info.state == PathState::Exists && info.isRegular && info.executable) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

bool isAbsWindowsPath(std::string_view p) {
  if (p.size() >= 3 && isSlash(p[0]) && isSlash(p[1]) && !isSlash(p[2])) return true;
  return p.size() >= 3 && p[1] == ':' && isSlash(p[2]) &&
         ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

std::vector<std::string> splitWindowsPathList(std::string_view list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  std::string cur;
  bool quoted = false;
  for (char c : list) {
    if (c == '"') {
      quoted = !quoted;  // quotes only protect ";" and are dropped
    } else if (c == ';' && !quoted) {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(std::move(cur));
  return out;
}

std::optional<std::string> lookPathWindows(std::string_view name, const ExeSearch& search,
                                           const FileProbe& probe) {
  std::vector<std::string> exts = executableExtensions(search.pathExt);

  std::optional<std::string> inCurrentDir;
  if (!search.noCurrentDir) inCurrentDir = findExecutable(std::string(name), exts, probe);

  for (const std::string& dir : splitWindowsPathList(search.path.value_or(""))) {
    // A relative entry ("bin", "\tools", or "C:", the current directory of drive C) would
    // resolve against wherever the operator happened to start us.
    if (!isAbsWindowsPath(dir)) continue;
    std::optional<std::string> found = findExecutable(joinPath(dir, name, '\\'), exts, probe);
    if (!found) continue;
    // A program in the current directory must not win by accident: it is accepted only
    // under its PATH name, when PATH leads to the very same file.
    if (inCurrentDir && !probe.sameFile(*inCurrentDir, *found)) return std::nullopt;
    return found;
  }
  return std::nullopt;
}

std::optional<std::string> findProgram(const System& sys, std::string_view name) {
  Fs& fs = sys.fs;
  FileProbe probe{[&fs](const std::string& p) { return fs.stat(p); },
                  [&fs](const std::string& a, const std::string& b) { return fs.sameFile(a, b); }};
  if (!sys.platform.windows) return lookPathPosix(name, sys.env.get("PATH").value_or(""), probe);
  ExeSearch search;
  search.path = sys.env.get("PATH");
  search.pathExt = sys.env.get("PATHEXT");
  search.noCurrentDir = sys.env.get("NoDefaultCurrentDirectoryInExePath").has_value();
  return lookPathWindows(name, search, probe);
}

}  // namespace talvorn
