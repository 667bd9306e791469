// Interrupts on POSIX: a handler that only sets a flag and writes one byte into a pipe, so
// that a thread waiting in poll() for a typed answer wakes up.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "sys/interrupts.h"

namespace talvorn {

namespace {

std::atomic<bool> gPending{false};
std::atomic<int> gWakeRead{-1};
int gWakeWrite = -1;
std::atomic<int> gCount{0};
std::atomic<bool> gSettled{false};
std::atomic<int> gSetupStatus{0};

constexpr int kInterruptedExit = 130;

void onSetupSignal(int) { _exit(gSetupStatus.load()); }

void onSignal(int) {
  const int saved = errno;
  const int count = ++gCount;
  // The second waits for the record (settled() ends the process then); a third, should
  // the batch hang, ends it at once.
  if (count >= 3 || (count == 2 && gSettled.load())) _exit(kInterruptedExit);
  gPending.store(true);
  if (gWakeWrite >= 0) {
    const char byte = 1;
    (void)!::write(gWakeWrite, &byte, 1);  // never drained: once readable, it stays so
  }
  errno = saved;
}

class PosixInterrupts : public Interrupts {
 public:
  void arm() override {
    if (gWakeRead.load() < 0) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        gWakeWrite = fds[1];
        gWakeRead.store(fds[0]);
      }
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  }
  void endWith(int status) override {
    gSetupStatus.store(status);
    struct sigaction sa {};
    sa.sa_handler = onSetupSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  }
  bool pending() const override { return gPending.load(); }
  void settled() override {
    gSettled.store(true);
    if (gCount.load() >= 2) _exit(kInterruptedExit);
  }
};

}  // namespace

std::unique_ptr<Interrupts> makeInterrupts() { return std::make_unique<PosixInterrupts>(); }

int interruptWakeFd() { return gWakeRead.load(); }

bool interruptArrived() { return gPending.load(); }

}  // namespace talvorn
