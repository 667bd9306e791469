// Child processes on POSIX: posix_spawn with the program's path (no search, no shell).
// Standard input is /dev/null; standard output (and standard error when asked) goes into one
// pipe; the child gets no other descriptor of ours.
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

// Reads what the pipe holds at this moment and no more: a grandchild that keeps writing
// cannot hold the caller.
void takeWhatIsThere(int fd, std::string& out) {
  int left = 0;
  if (ioctl(fd, FIONREAD, &left) != 0) return;
  char buf[65536];
  while (left > 0) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, static_cast<size_t>(left)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.append(buf, static_cast<size_t>(n));
    left -= static_cast<int>(n);
  }
}

class PosixProcesses : public Processes {
 public:
  PosixProcesses() {
    // Some launchers start us with SIGCHLD ignored: the kernel then reaps every child
    // itself and no exit status can be had.
    signal(SIGCHLD, SIG_DFL);
  }

  ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                    Capture capture, const RunOptions& options) override {
    (void)options;
    ProcessResult result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      result.startError = program + ": " + strerror(errno);
      return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (capture == Capture::StdoutAndStderr)
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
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
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      result.startError = program + ": " + strerror(rc);
      return result;
    }
    result.started = true;

    int status = 0;
    pid_t waited = collect(pid, fds[0], result.output, status);
    close(fds[0]);
    // A child that cannot be waited for has no exit status: that is a failed run.
    if (waited == pid) result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }

 private:
  // Reads the pipe while the child runs (it would block on a full pipe otherwise) and
  // stops once it has exited, with what the pipe then holds: a grandchild it left behind
  // may keep the pipe open for as long as it likes. One pipe carries both streams, so a
  // chatty child cannot block on a full second pipe. Returns what waitpid returned.
  static pid_t collect(pid_t pid, int readEnd, std::string& out, int& status) {
    int pidFd = openPidFd(pid);
    pollfd watch[2] = {{readEnd, POLLIN, 0}, {pidFd, POLLIN, 0}};
    char buf[65536];
    pid_t waited;
    for (;;) {
      int ready = pidFd >= 0 ? poll(watch, 2, -1) : poll(watch, 1, kLookEveryMs);
      if (ready > 0 && watch[0].revents != 0) {
        ssize_t n = read(readEnd, buf, sizeof buf);
        if (n > 0) {
          out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          // Every writer is gone: only the exit is left to wait for.
          while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
          }
          break;
        }
      }
      waited = waitpid(pid, &status, WNOHANG);
      if (waited > 0 || (waited < 0 && errno != EINTR)) {
        takeWhatIsThere(readEnd, out);
        break;
      }
    }
    if (pidFd >= 0) close(pidFd);
    return waited;
  }
};

}  // namespace

std::unique_ptr<Processes> makeProcesses() { return std::make_unique<PosixProcesses>(); }

}  // namespace talvorn
