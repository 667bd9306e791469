// Where the DLLs loaded after start come from: the system folder only. talvorn.exe runs
// elevated from the folder it was saved to, where anyone may have left a DLL of a system name.
#include <windows.h>
#include <delayimp.h>

#include <string>

#include "sys/real.h"

namespace talvorn {

namespace {

// Each delay-loaded DLL by its full path in the system folder, so that even a Windows 7
// without SetDefaultDllDirectories never takes one from the executable's folder. Its own
// imports are then looked for beside it first.
FARPROC WINAPI loadFromSystemFolder(unsigned notify, PDelayLoadInfo info) {
  if (notify != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return nullptr;
  std::wstring path(dir, n);
  path += L'\\';
  for (const char* c = info->szDll; *c != '\0'; ++c) path += static_cast<wchar_t>(static_cast<unsigned char>(*c));
  return reinterpret_cast<FARPROC>(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

}  // namespace

void restrictLibrarySearch() {
  // Looked up rather than imported: Windows 7 without KB2533623 lacks it, and an import it
  // lacks would stop the program from starting at all.
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
    auto fn = reinterpret_cast<SetDefaultDllDirectoriesFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories")));
    if (fn != nullptr) fn(LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  __pfnDliNotifyHook2 = loadFromSystemFolder;
}

}  // namespace talvorn
