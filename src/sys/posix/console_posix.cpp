#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "sys/interrupts.h"
#include "sys/line_reader.h"
#include "sys/real.h"

namespace talvorn {

namespace {

class PosixConsole : public Console {
 public:
  PosixConsole() {
    // A closed pipe on stdout must not kill the program mid-step.
    signal(SIGPIPE, SIG_IGN);
  }

  void write(std::string_view text) override {
    while (!text.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to write to; nothing else can be told
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

  std::optional<std::string> readLine() override {
    return reader_.next([](std::string& buffer) {
      char chunk[4096];
      for (;;) {
        // An armed interrupt ends the wait for an answer as the end of input would.
        if (int wake = interruptWakeFd(); wake >= 0) {
          pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}};
          if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
          if (fds[1].revents != 0) return false;
        }
        ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
      }
    });
  }

  bool interactive() const override { return isatty(STDOUT_FILENO) == 1; }
  bool inputInteractive() const override { return isatty(STDIN_FILENO) == 1; }
  int columns() const override {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
  }
  // Every terminal in use takes the ANSI cursor sequences; "dumb" ones (an editor's shell
  // buffer) say so by name.
  bool redraws() const override {
    const char* term = getenv("TERM");
    return interactive() && term != nullptr && *term != '\0' && strcmp(term, "dumb") != 0;
  }
  // A terminal window belongs to the shell that runs the program, never to the program.
  bool ownsWindow() const override { return false; }

 private:
  LineReader reader_;
};

}  // namespace

std::unique_ptr<Console> makeConsole() { return std::make_unique<PosixConsole>(); }

}  // namespace talvorn
