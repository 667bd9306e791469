// Arguments, clock and environment on Windows.
#include <windows.h>

#include "sys/real.h"
#include "sys/windows/win_util.h"

// The C runtime's own splitting of the UTF-16 command line (what wmain would get); declared
// here because MinGW-w64 keeps it in an internal header. The last argument is the runtime's
// start-up record, a single int.
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expandWildcards,
                              int* startInfo);

namespace talvorn {

namespace {

class SteadyClock : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep(Duration d) override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms > 0) Sleep(static_cast<DWORD>(ms));
  }
};

class WindowsEnvironment : public Environment {
 public:
  // Names are matched without regard to case, as Windows does.
  std::optional<std::string> get(const std::string& name) const override {
    std::wstring w = win::wide(name);
    std::wstring value(256, L'\0');
    for (;;) {
      SetLastError(ERROR_SUCCESS);
      DWORD n = GetEnvironmentVariableW(w.c_str(), value.data(), static_cast<DWORD>(value.size()));
      if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
      }
      if (n < value.size()) {
        value.resize(n);
        return win::narrow(value);
      }
      value.resize(n);  // n counts the terminating NUL when the buffer was too small
    }
  }

  std::string homeDir() const override { return get("USERPROFILE").value_or(""); }

  // The shared Windows folder, also under Terminal Services (where GetWindowsDirectory gives
  // a private one).
  std::string systemWindowsDir() const override {
    wchar_t dir[MAX_PATH];
    UINT n = GetSystemWindowsDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return "";
    return win::narrow(std::wstring_view(dir, n));
  }
};

}  // namespace

std::vector<std::string> programArgs(int argc, char** argv) {
  int wargc = 0;
  wchar_t** wargv = nullptr;
  wchar_t** wenv = nullptr;
  int startInfo = 0;
  if (__wgetmainargs(&wargc, &wargv, &wenv, 0, &startInfo) < 0 || wargv == nullptr)
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < wargc; ++i) args.push_back(win::narrow(wargv[i]));
  return args;
}

std::unique_ptr<Clock> makeClock() { return std::make_unique<SteadyClock>(); }
std::unique_ptr<Environment> makeEnvironment() { return std::make_unique<WindowsEnvironment>(); }

}  // namespace talvorn
