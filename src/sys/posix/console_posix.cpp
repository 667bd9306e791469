#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <utility>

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
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (ended_) {
        if (buffer_.empty()) return std::nullopt;
        return std::exchange(buffer_, std::string());
      }
      char chunk[4096];
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;  // end of input or a read error: no answer can come any more
        continue;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  bool interactive() const override { return isatty(STDOUT_FILENO) == 1; }

 private:
  std::string buffer_;  // read ahead of the current line; kept for later prompts
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<Console> makeConsole() { return std::make_unique<PosixConsole>(); }

}  // namespace talvorn
