// Interrupts on Windows: a console control handler. It runs on a thread of its own, so it
// cancels the main thread's blocking read of an answer, and it holds the process (which
// Windows ends when the handler returns from a close event) until the record is written.
#include <windows.h>

#include <atomic>

#include "sys/interrupts.h"

namespace talvorn {

namespace {

std::atomic<bool> gPending{false};
std::atomic<int> gEvents{0};
HANDLE gMainThread = nullptr;
HANDLE gSettled = nullptr;

// Windows gives a close, logoff or shutdown handler about five seconds; Ctrl-C and
// Ctrl-Break are held as long as the batch needs.
constexpr DWORD kSlice = 50;

std::atomic<int> gSetupStatus{0};

BOOL WINAPI onSetupControl(DWORD) {
  ExitProcess(static_cast<UINT>(gSetupStatus.load()));
  return TRUE;
}

BOOL WINAPI onControl(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    const int before = gEvents.fetch_add(1);
    // A third ends the program at once, should the batch hang; a second waits for the
    // record, then lets Windows end the process.
    if (before >= 2) return FALSE;
    if (before == 1) {
      WaitForSingleObject(gSettled, INFINITE);
      ExitProcess(130);
    }
  }
  gPending.store(true);
  // The main thread may be reading an answer, or about to: cancel until the record is written.
  while (WaitForSingleObject(gSettled, kSlice) == WAIT_TIMEOUT)
    if (gMainThread != nullptr) CancelSynchronousIo(gMainThread);
  return TRUE;
}

class WindowsInterrupts : public Interrupts {
 public:
  void arm() override {
    if (gSettled == nullptr) gSettled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (gMainThread == nullptr)
      gMainThread = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
    SetConsoleCtrlHandler(onSetupControl, FALSE);
    SetConsoleCtrlHandler(onControl, TRUE);
  }
  void endWith(int status) override {
    gSetupStatus.store(status);
    SetConsoleCtrlHandler(onSetupControl, TRUE);
  }
  bool pending() const override { return gPending.load(); }
  void settled() override {
    if (gSettled != nullptr) SetEvent(gSettled);
  }
};

}  // namespace

std::unique_ptr<Interrupts> makeInterrupts() { return std::make_unique<WindowsInterrupts>(); }

int interruptWakeFd() { return -1; }

bool interruptArrived() { return gPending.load(); }

}  // namespace talvorn
