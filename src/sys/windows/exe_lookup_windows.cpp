// The Windows program lookup over the real environment and file system.
#include <windows.h>

#include "sys/exe_lookup.h"
#include "sys/system.h"
#include "sys/windows/win_util.h"

namespace talvorn {

namespace {

bool isFile(const std::string& path) {
  DWORD attrs = GetFileAttributesW(win::wide(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Volume serial number and file index name a file whatever the path's spelling (case,
// short names, links).
bool fileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE h = CreateFileW(win::wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  return ok;
}

bool sameFile(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (!fileIdentity(a, ia) || !fileIdentity(b, ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

}  // namespace

std::optional<std::string> findProgramWindows(std::string_view name, const Environment& env) {
  ExeSearch search;
  search.path = env.get("PATH");
  search.pathExt = env.get("PATHEXT");
  search.noCurrentDir = env.get("NoDefaultCurrentDirectoryInExePath").has_value();
  return lookPathWindows(name, search, FileProbe{isFile, sameFile});
}

}  // namespace talvorn
