#pragma once

#include <optional>
#include <string>
#include <utility>

namespace talvorn {

// Cuts what standard input delivers into answer lines. Input read ahead of the current line
// stays buffered for the next prompt, so answers piped in as one block all survive.
class LineReader {
 public:
  // The next line without its "\n", or the rest before the end of input; nullopt once input
  // has ended and nothing is left. `fill(buffer)` appends more input and returns false at the
  // end of input or on a read error, after which it is not called again.
  template <typename Fill>
  std::optional<std::string> next(Fill&& fill) {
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
      if (!fill(buffer_)) ended_ = true;
    }
  }

 private:
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace talvorn
