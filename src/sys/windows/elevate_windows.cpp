#include "sys/windows/elevate_windows.h"

#include <windows.h>

#include <cstdint>

#include "core/paths.h"
#include "sys/command_line.h"
#include "sys/real.h"
#include "sys/windows/win_util.h"

namespace talvorn {

namespace {

// A system library loaded on first use, from the system folder only: a shell32.dll planted
// beside the executable or in the current folder is never picked up.
class LazySystemDll {
 public:
  explicit LazySystemDll(const wchar_t* name) : name_(name) {}
  HMODULE handle() {
    if (!tried_) {
      tried_ = true;
      module_ = LoadLibraryExW(name_, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (module_ == nullptr) {
        // Windows 7 without KB2533623 knows no LOAD_LIBRARY_SEARCH_SYSTEM32: name the file
        // in the system folder instead.
        wchar_t dir[MAX_PATH];
        UINT n = GetSystemDirectoryW(dir, MAX_PATH);
        if (n > 0 && n < MAX_PATH) {
          std::wstring path(dir, n);
          path += L'\\';
          path += name_;
          module_ = LoadLibraryW(path.c_str());
        }
      }
    }
    return module_;
  }

 private:
  const wchar_t* name_;
  HMODULE module_ = nullptr;
  bool tried_ = false;
};

class LazyProc {
 public:
  LazyProc(LazySystemDll& dll, const char* name) : dll_(dll), name_(name) {}
  FARPROC address() {
    if (!tried_) {
      tried_ = true;
      if (HMODULE m = dll_.handle()) proc_ = GetProcAddress(m, name_);
    }
    return proc_;
  }

 private:
  LazySystemDll& dll_;
  const char* name_;
  FARPROC proc_ = nullptr;
  bool tried_ = false;
};

// Made before main runs; nothing is loaded until the first call.
LazySystemDll shell32(L"shell32.dll");
LazyProc procIsUserAnAdmin(shell32, "IsUserAnAdmin");
LazyProc procShellExecute(shell32, "ShellExecuteW");

using IsUserAnAdminFn = BOOL(WINAPI*)();
using ShellExecuteWFn = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);

// The full path of the running executable, or "" when it cannot be had.
std::wstring executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return L"";
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    if (buf.size() >= 32768) return L"";  // longer than any Windows path
    buf.resize(buf.size() * 2);
  }
}

class WindowsElevation : public Elevation {
 public:
  bool isAdmin() override { return talvorn::isAdmin(); }
  bool relaunchElevated(const std::vector<std::string>& args) override {
    return talvorn::relaunchElevated(args);
  }
  [[noreturn]] void exitProcess(int status) override { ExitProcess(static_cast<UINT>(status)); }
};

}  // namespace

bool isAdmin() {
  auto fn = reinterpret_cast<IsUserAnAdminFn>(reinterpret_cast<void*>(procIsUserAnAdmin.address()));
  return fn != nullptr && fn() != 0;
}

bool relaunchElevated(const std::vector<std::string>& args) {
  std::wstring exe = executablePath();
  if (exe.empty()) return false;
  auto fn = reinterpret_cast<ShellExecuteWFn>(reinterpret_cast<void*>(procShellExecute.address()));
  if (fn == nullptr) return false;
  std::wstring dir = win::wide(cleanPath(win::narrow(exe) + "\\..", '\\'));
  // Without arguments an empty text, never a null pointer.
  std::wstring parameters = win::wide(windowsArguments(args));
  HINSTANCE r = fn(nullptr, L"runas", exe.c_str(), parameters.c_str(), dir.c_str(), SW_SHOWNORMAL);
  // Values up to 32 are error codes.
  return reinterpret_cast<uintptr_t>(r) > 32;
}

std::unique_ptr<Elevation> makeElevation() { return std::make_unique<WindowsElevation>(); }

}  // namespace talvorn
