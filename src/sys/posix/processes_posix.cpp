// Child processes on POSIX: posix_spawn with the program's path (no search, no shell).
// Standard input is /dev/null; standard output (and standard error when asked) goes into one
// pipe, or standard error into a second one; the child gets no other descriptor of ours.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "sys/real.h"

extern char** environ;

namespace talvorn {

namespace {

// Without a descriptor for the child's exit, the runner looks at the child this often.
constexpr int kLookEveryMs = 50;

// A descriptor that turns readable when the child exits (close-on-exec), or -1 where the
// kernel offers none.
int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// One of the child's output streams as the runner sees it: the read end of its pipe and
// what is kept of it (at most kMaxCapturedOutput bytes; the rest is read and dropped).
struct Stream {
  int fd = -1;  // -1 once the pipe has no writer left (or was never made)
  std::string* out = nullptr;
  bool* truncated = nullptr;

  void keep(const char* data, size_t n) {
    size_t room = kMaxCapturedOutput - std::min(kMaxCapturedOutput, out->size());
    if (n > room) *truncated = true;
    out->append(data, std::min(n, room));
  }
  // One read of what is ready; false when the pipe has ended (or failed).
  bool readSome() {
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      keep(buf, static_cast<size_t>(n));
      return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
  }
  // Reads what the pipe holds at this moment and no more: a grandchild that keeps writing
  // cannot hold the caller.
  void takeWhatIsThere() {
    if (fd < 0) return;
    int left = 0;
    if (ioctl(fd, FIONREAD, &left) != 0) return;
    char buf[65536];
    while (left > 0) {
      ssize_t n = read(fd, buf, std::min(sizeof buf, static_cast<size_t>(left)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      keep(buf, static_cast<size_t>(n));
      left -= static_cast<int>(n);
    }
  }
};

class PosixProcesses : public Processes {
 public:
  PosixProcesses() {
    // Some launchers start us with SIGCHLD ignored: the kernel then reaps every child
    // itself and no exit status can be had.
    signal(SIGCHLD, SIG_DFL);
  }

  ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                    Capture capture, const RunOptions& options) override {
    ProcessResult result;
    int outPipe[2];
    int errPipe[2] = {-1, -1};
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
      result.startError = program + ": " + strerror(errno);
      return result;
    }
    if (capture == Capture::Apart && pipe2(errPipe, O_CLOEXEC) != 0) {
      result.startError = program + ": " + strerror(errno);
      close(outPipe[0]);
      close(outPipe[1]);
      return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    if (capture == Capture::StdoutAndStderr)
      posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDERR_FILENO);
    else if (capture == Capture::Apart)
      posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    else  // not shown and not used: our own standard error stays clean
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Whatever else is open here (the download's sockets, files of libraries) stays here:
    // an adb server started by this child would otherwise keep it for as long as it runs.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // We ignore SIGPIPE ourselves; the child gets the usual dispositions back.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(outPipe[1]);
    if (errPipe[1] >= 0) close(errPipe[1]);
    if (rc != 0) {
      close(outPipe[0]);
      if (errPipe[0] >= 0) close(errPipe[0]);
      result.startError = program + ": " + strerror(rc);
      return result;
    }
    result.started = true;

    Stream streams[2] = {{outPipe[0], &result.output, &result.truncated},
                         {errPipe[0], &result.errorOutput, &result.truncated}};
    int status = 0;
    pid_t waited = collect(pid, streams, options, result.timedOut, result.stopped, status);
    close(outPipe[0]);
    if (errPipe[0] >= 0) close(errPipe[0]);
    // A child that cannot be waited for (or was killed at its limit) has no exit status:
    // that is a failed run.
    if (waited == pid && !result.timedOut && !result.stopped)
      result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }

 private:
  // Reads the pipes while the child runs (it would block on a full pipe otherwise; both are
  // watched together, so neither can fill while we wait on the other) and stops once it has
  // exited, with what the pipes then hold: a grandchild it left behind may keep them open
  // for as long as it likes. Past the options' timeout (zero: none) the child is killed and
  // `timedOut` set; their beat is called meanwhile, and a stop they ask for at a beat kills
  // it too (`stopped`). Returns what waitpid returned.
  static pid_t collect(pid_t pid, Stream (&streams)[2], const RunOptions& options, bool& timedOut,
                       bool& stopped, int& status) {
    using Clock = std::chrono::steady_clock;
    const Duration timeout = options.timeout;
    const bool limited = timeout > Duration::zero();
    const Clock::time_point deadline = limited ? Clock::now() + timeout : Clock::time_point::max();
    const bool beating = options.beat > Duration::zero() && (options.onBeat || options.stop);
    Clock::time_point nextBeat = beating ? Clock::now() + options.beat : Clock::time_point::max();
    int pidFd = openPidFd(pid);
    pid_t waited;
    for (;;) {
      pollfd watch[3];
      Stream* watched[3] = {};
      nfds_t count = 0;
      for (Stream& s : streams) {
        if (s.fd < 0) continue;
        watched[count] = &s;
        watch[count++] = {s.fd, POLLIN, 0};
      }
      if (pidFd >= 0) watch[count++] = {pidFd, POLLIN, 0};
      int wait = pidFd >= 0 ? -1 : kLookEveryMs;
      if (limited) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        left = std::max<decltype(left)>(left, 0);
        if (wait < 0 || left < wait) wait = static_cast<int>(std::min<decltype(left)>(left, 1 << 30));
      }
      if (beating) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(nextBeat - Clock::now()).count();
        left = std::max<decltype(left)>(left, 0);
        if (wait < 0 || left < wait) wait = static_cast<int>(std::min<decltype(left)>(left, 1 << 30));
      }
      int ready = poll(watch, count, wait);
      if (ready > 0) {
        for (nfds_t i = 0; i < count; ++i) {
          // Every writer gone from a pipe: stop watching it, only the exit is left there.
          if (watched[i] != nullptr && watch[i].revents != 0 && !watched[i]->readSome())
            watched[i]->fd = -1;
        }
      }
      waited = waitpid(pid, &status, WNOHANG);
      if (waited > 0 || (waited < 0 && errno != EINTR)) break;
      if (beating && Clock::now() >= nextBeat) {
        if (options.onBeat) options.onBeat();
        nextBeat += options.beat;
        stopped = options.stop && options.stop();
      }
      if (stopped || (limited && Clock::now() >= deadline)) {
        kill(pid, SIGKILL);
        while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        timedOut = !stopped;
        break;
      }
    }
    for (Stream& s : streams) s.takeWhatIsThere();
    if (pidFd >= 0) close(pidFd);
    return waited;
  }
};

}  // namespace

std::unique_ptr<Processes> makeProcesses() { return std::make_unique<PosixProcesses>(); }

}  // namespace talvorn
