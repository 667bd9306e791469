// Child processes on Windows: CreateProcessW with the program as the application name (no
// search, no shell) and a command line quoted so that the child's runtime gets each
// argument back unchanged. Standard input is NUL; standard output (and standard error when
// asked) goes into one pipe that is read to its end.
#include <windows.h>

#include "sys/command_line.h"
#include "sys/real.h"
#include "sys/windows/win_util.h"

namespace talvorn {

namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

class WindowsProcesses : public Processes {
 public:
  ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                    Capture capture) override {
    ProcessResult result;
    auto fail = [&](DWORD code) {
      result.startError = program + ": " + win::systemMessage(code);
      return result;
    };

    // Only the child's ends are inheritable; the program runs on one thread, so no other
    // child can pick them up by accident.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle readEnd, writeEnd;
    if (!CreatePipe(readEnd.out(), writeEnd.out(), &inherit, 0)) return fail(GetLastError());
    SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
    Handle nulIn(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr));
    if (!nulIn.valid()) return fail(GetLastError());
    Handle nulErr;
    if (capture == Capture::Stdout) {
      // Not shown and not used: our own standard error stays clean.
      *nulErr.out() = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr);
      if (!nulErr.valid()) return fail(GetLastError());
    }

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nulIn.get();
    si.hStdOutput = writeEnd.get();
    si.hStdError = capture == Capture::StdoutAndStderr ? writeEnd.get() : nulErr.get();

    std::wstring app = win::wide(program);
    std::wstring cmdLine = win::wide(windowsCommandLine(program, args));
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(app.c_str(), cmdLine.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi))
      return fail(GetLastError());
    Handle process(pi.hProcess);
    CloseHandle(pi.hThread);
    result.started = true;

    // Our copies of the child's ends go, so the pipe ends when the child's copies do.
    writeEnd.reset();
    nulIn.reset();
    nulErr.reset();

    char buf[65536];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(readEnd.get(), buf, sizeof buf, &n, nullptr) || n == 0) break;
      result.output.append(buf, n);
    }

    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    result.exitCode = static_cast<int>(code);
    return result;
  }
};

}  // namespace

std::unique_ptr<Processes> makeProcesses() { return std::make_unique<WindowsProcesses>(); }

}  // namespace talvorn
