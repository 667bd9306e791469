// Child processes on Windows: CreateProcessW with the program as the application name (no
// search, no shell) and a command line quoted so that the child's runtime gets each
// argument back unchanged. Standard input is NUL; standard output (and standard error when
// asked) goes into one pipe. The child inherits those handles and no other.
#include <windows.h>

#include <algorithm>

#include "sys/command_line.h"
#include "sys/real.h"
#include "sys/windows/win_util.h"

namespace talvorn {

namespace {

using win::Handle;

// The read end is ours and read overlapped, so that waiting on it can also watch the
// child's exit; the write end is an inheritable handle for the child. Anonymous pipes
// cannot be read overlapped, hence a named one that only this process knows.
DWORD makePipe(Handle& readEnd, Handle& writeEnd) {
  static LONG serial = 0;
  std::wstring name = L"\\\\.\\pipe\\talvorn-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(InterlockedIncrement(&serial));
  *readEnd.out() = CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      nullptr);
  if (!readEnd.valid()) return GetLastError();
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  *writeEnd.out() =
      CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!writeEnd.valid()) return GetLastError();
  return ERROR_SUCCESS;
}

// A process attribute list that limits inheritance to the given handles: every other
// inheritable handle of the program (Winsock's sockets are inheritable by default) stays
// here. No handle may be named twice.
class InheritOnly {
 public:
  explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      error_ = GetLastError();
      return;
    }
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      error_ = GetLastError();
  }
  ~InheritOnly() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  DWORD error() const { return error_; }  // ERROR_SUCCESS when the list is ready
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // the list points into this
  std::vector<char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  DWORD error_ = ERROR_SUCCESS;
};

// One overlapped read into `buf`; false when the pipe has no writer left (or fails). With
// `process`, the wait also ends when the process exits: the read is then called off and
// `exited` set. Whatever the read got is appended either way.
bool readOnce(HANDLE pipe, HANDLE event, HANDLE process, char* buf, DWORD size, std::string& out,
              bool& exited) {
  OVERLAPPED ov{};
  ov.hEvent = event;
  if (!ReadFile(pipe, buf, size, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) return false;
  if (process != nullptr) {
    // The process comes first: a grandchild that keeps writing must not keep us reading.
    HANDLE waitOn[2] = {process, event};
    if (WaitForMultipleObjects(2, waitOn, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
      exited = true;
      CancelIoEx(pipe, &ov);
    }
  }
  DWORD n = 0;
  bool ok = GetOverlappedResult(pipe, &ov, &n, TRUE);
  out.append(buf, n);
  return ok;
}

// Reads the pipe while the child runs (it would block on a full pipe otherwise) and stops
// once it has exited, with what the pipe then holds: a grandchild it left behind may keep
// the pipe open for as long as it likes.
void collect(HANDLE process, HANDLE pipe, std::string& out) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return;
  char buf[65536];
  bool exited = false;
  while (!exited && readOnce(pipe, event.get(), process, buf, sizeof buf, out, exited)) {
  }
  if (!exited) return;  // every writer is gone: only the exit is left to wait for
  DWORD left = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &left, nullptr)) return;
  while (left > 0) {
    size_t before = out.size();
    if (!readOnce(pipe, event.get(), nullptr, buf, std::min<DWORD>(left, sizeof buf), out, exited) ||
        out.size() == before)
      return;
    left -= static_cast<DWORD>(out.size() - before);
  }
}

class WindowsProcesses : public Processes {
 public:
  ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                    Capture capture, const RunOptions& options) override {
    (void)options;
    ProcessResult result;
    auto fail = [&](DWORD code) {
      result.startError = program + ": " + win::systemMessage(code);
      return result;
    };

    Handle readEnd, writeEnd;
    if (DWORD err = makePipe(readEnd, writeEnd)) return fail(err);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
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

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nulIn.get();
    si.StartupInfo.hStdOutput = writeEnd.get();
    si.StartupInfo.hStdError = capture == Capture::StdoutAndStderr ? writeEnd.get() : nulErr.get();
    std::vector<HANDLE> inherited{nulIn.get(), writeEnd.get()};
    if (nulErr.valid()) inherited.push_back(nulErr.get());
    InheritOnly attributes(std::move(inherited));
    if (attributes.error() != ERROR_SUCCESS) return fail(attributes.error());
    si.lpAttributeList = attributes.get();

    std::wstring app = win::wide(program);
    std::wstring cmdLine = win::wide(windowsCommandLine(program, args));
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(app.c_str(), cmdLine.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &si.StartupInfo, &pi))
      return fail(GetLastError());
    Handle process(pi.hProcess);
    CloseHandle(pi.hThread);
    result.started = true;

    // Our copies of the child's ends go, so the pipe ends when the child's copies do.
    writeEnd.reset();
    nulIn.reset();
    nulErr.reset();

    collect(process.get(), readEnd.get(), result.output);

    // A child whose end cannot be had has no exit status: that is a failed run.
    DWORD code = 0;
    if (WaitForSingleObject(process.get(), INFINITE) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(process.get(), &code))
      result.exitCode = static_cast<int>(code);
    return result;
  }
};

}  // namespace

std::unique_ptr<Processes> makeProcesses() { return std::make_unique<WindowsProcesses>(); }

}  // namespace talvorn
