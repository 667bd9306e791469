// Child processes on Windows: CreateProcessW with the program as the application name (no
// search, no shell) and a command line quoted so that the child's runtime gets each
// argument back unchanged. Standard input is NUL; standard output (and standard error when
// asked) goes into one pipe, or standard error into a second one. The child inherits those
// handles and no other.
#include <windows.h>

#include <algorithm>
#include <chrono>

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

// One of the child's output streams as the runner sees it: our read end of its pipe, at
// most one overlapped read in flight, and what is kept of it (at most kMaxCapturedOutput
// bytes; the rest is read and dropped).
struct Stream {
  HANDLE pipe = nullptr;  // nullptr: no such stream
  Handle event;
  OVERLAPPED ov{};
  bool pending = false;  // a read is in flight
  bool open = false;     // the pipe still has a writer
  std::string* out = nullptr;
  bool* truncated = nullptr;
  char buf[65536];

  void keep(DWORD n) {
    size_t room = kMaxCapturedOutput - std::min(kMaxCapturedOutput, out->size());
    if (n > room) *truncated = true;
    out->append(buf, std::min<size_t>(n, room));
  }
  // Starts a read; one that completes at once is taken (pending stays false). A pipe
  // without a writer is closed for us.
  void startRead() {
    if (!open || pending) return;
    ov = OVERLAPPED{};
    ov.hEvent = event.get();
    if (ReadFile(pipe, buf, sizeof buf, nullptr, &ov) || GetLastError() == ERROR_IO_PENDING) {
      pending = true;
      finishRead(false);
    } else {
      open = false;
    }
  }
  // Takes the result of the read in flight, waiting for it when `wait`; one still running
  // (without `wait`) stays in flight.
  void finishRead(bool wait) {
    DWORD n = 0;
    if (GetOverlappedResult(pipe, &ov, &n, wait ? TRUE : FALSE)) {
      pending = false;
      keep(n);
    } else if (GetLastError() != ERROR_IO_INCOMPLETE) {
      pending = false;
      keep(n);
      open = false;
    }
  }
  // After the child's exit: calls off the read in flight and reads what the pipe holds at
  // this moment and no more, since a grandchild that keeps writing cannot hold the caller.
  void takeWhatIsThere() {
    if (pipe == nullptr) return;
    if (pending) {
      CancelIoEx(pipe, &ov);
      finishRead(true);
      if (pending) return;
    }
    DWORD left = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &left, nullptr)) return;
    while (left > 0) {
      ov = OVERLAPPED{};
      ov.hEvent = event.get();
      DWORD n = 0;
      if (!ReadFile(pipe, buf, std::min<DWORD>(left, sizeof buf), nullptr, &ov) &&
          GetLastError() != ERROR_IO_PENDING)
        return;
      if (!GetOverlappedResult(pipe, &ov, &n, TRUE) || n == 0) return;
      keep(n);
      left -= std::min(left, n);
    }
  }
};

// Reads the pipes while the child runs (it would block on a full pipe otherwise; both are
// read together, so neither fills while we wait on the other) and stops once the child has
// exited, with what the pipes then hold: a grandchild it left behind may keep them open for
// as long as it likes. Past the options' timeout (zero: none) the child is ended and
// `timedOut` set; their beat is called meanwhile, and a stop they ask for at a beat ends it
// too (`stopped`).
void collect(HANDLE process, Stream (&streams)[2], const RunOptions& options, bool& timedOut, bool& stopped) {
  using Clock = std::chrono::steady_clock;
  const Duration timeout = options.timeout;
  const bool limited = timeout > Duration::zero();
  const Clock::time_point deadline = limited ? Clock::now() + timeout : Clock::time_point::max();
  const bool beating = options.beat > Duration::zero() && (options.onBeat || options.stop);
  Clock::time_point nextBeat = beating ? Clock::now() + options.beat : Clock::time_point::max();
  for (Stream& s : streams) {
    if (s.pipe == nullptr) continue;
    *s.event.out() = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    s.open = s.event.valid();
  }
  for (;;) {
    HANDLE waitOn[3] = {process};
    Stream* waited[3] = {};
    DWORD count = 1;
    bool busy = false;  // a read completed at once: look again without waiting
    for (Stream& s : streams) {
      s.startRead();
      if (s.open && !s.pending) busy = true;
      if (s.pending) {
        waited[count] = &s;
        waitOn[count++] = s.event.get();
      }
    }
    DWORD wait = INFINITE;
    if (limited) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = static_cast<DWORD>(std::clamp<decltype(left)>(left, 0, 1 << 30));
    }
    if (beating) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(nextBeat - Clock::now()).count();
      wait = std::min(wait, static_cast<DWORD>(std::clamp<decltype(left)>(left, 0, 1 << 30)));
    }
    if (busy) wait = 0;
    // The process comes first: a grandchild that keeps writing must not keep us reading.
    DWORD got = WaitForMultipleObjects(count, waitOn, FALSE, wait);
    if (got == WAIT_OBJECT_0) break;
    if (got > WAIT_OBJECT_0 && got < WAIT_OBJECT_0 + count) {
      waited[got - WAIT_OBJECT_0]->finishRead(true);
      continue;
    }
    if (got == WAIT_TIMEOUT) {
      if (beating && Clock::now() >= nextBeat) {
        if (options.onBeat) options.onBeat();
        nextBeat += options.beat;
        stopped = options.stop && options.stop();
      }
      if (!stopped && (!limited || Clock::now() < deadline)) continue;
      TerminateProcess(process, 1);
      WaitForSingleObject(process, INFINITE);
      timedOut = !stopped;
      break;
    }
    return;  // the wait itself failed: what was read stands
  }
  for (Stream& s : streams) s.takeWhatIsThere();
}

class WindowsProcesses : public Processes {
 public:
  ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                    Capture capture, const RunOptions& options) override {
    ProcessResult result;
    auto fail = [&](DWORD code) {
      result.startError = program + ": " + win::systemMessage(code);
      return result;
    };

    Handle readEnd, writeEnd, errRead, errWrite;
    if (DWORD err = makePipe(readEnd, writeEnd)) return fail(err);
    if (capture == Capture::Apart)
      if (DWORD err = makePipe(errRead, errWrite)) return fail(err);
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
    si.StartupInfo.hStdError = capture == Capture::StdoutAndStderr ? writeEnd.get()
                               : capture == Capture::Apart        ? errWrite.get()
                                                                  : nulErr.get();
    std::vector<HANDLE> inherited{nulIn.get(), writeEnd.get()};
    if (nulErr.valid()) inherited.push_back(nulErr.get());
    if (errWrite.valid()) inherited.push_back(errWrite.get());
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
    errWrite.reset();
    nulIn.reset();
    nulErr.reset();

    Stream streams[2];
    streams[0].pipe = readEnd.get();
    streams[0].out = &result.output;
    streams[0].truncated = &result.truncated;
    streams[1].pipe = errRead.valid() ? errRead.get() : nullptr;
    streams[1].out = &result.errorOutput;
    streams[1].truncated = &result.truncated;
    collect(process.get(), streams, options, result.timedOut, result.stopped);

    // A child whose end cannot be had (or that was ended at its limit) has no exit status:
    // that is a failed run.
    DWORD code = 0;
    if (!result.timedOut && !result.stopped && WaitForSingleObject(process.get(), INFINITE) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(process.get(), &code))
      result.exitCode = static_cast<int>(code);
    return result;
  }
};

}  // namespace

std::unique_ptr<Processes> makeProcesses() { return std::make_unique<WindowsProcesses>(); }

}  // namespace talvorn
