#include "pipeline/phone_console.h"

#include <utility>

namespace talvorn {

void PhoneTagConsole::write(std::string_view text) {
  constexpr std::string_view kIndent = "    ";
  std::string out;
  while (!text.empty()) {
    if (atLineStart_ && text.front() != '\n') {
      if (text.starts_with(kIndent)) text.remove_prefix(kIndent.size());
      out += tag_;
    }
    size_t nl = text.find('\n');
    size_t n = nl == std::string_view::npos ? text.size() : nl + 1;
    out.append(text.substr(0, n));
    text.remove_prefix(n);
    atLineStart_ = nl != std::string_view::npos;
  }
  inner_.write(out);
}

void PhoneChannel::WorkerConsole::write(std::string_view text) {
  std::lock_guard<std::mutex> lock(channel_.mutex_);
  channel_.pending_.append(text);
  channel_.changed_.notify_all();
}

std::optional<std::string> PhoneChannel::WorkerConsole::readLine() {
  std::unique_lock<std::mutex> lock(channel_.mutex_);
  channel_.wantsLine_ = true;
  channel_.changed_.notify_all();
  channel_.changed_.wait(lock, [this] { return channel_.answer_.has_value(); });
  std::optional<std::string> line = std::move(*channel_.answer_);
  channel_.answer_.reset();
  return line;
}

void PhoneChannel::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

void PhoneChannel::relay(Console& out) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !pending_.empty() || wantsLine_ || finished_; });
    std::string text = std::exchange(pending_, std::string());
    const bool wantsLine = std::exchange(wantsLine_, false);
    const bool finished = finished_;
    // The operator's console is written and read without the lock: the worker may go on
    // writing meanwhile.
    lock.unlock();
    if (!text.empty()) out.write(text);
    if (wantsLine) {
      std::optional<std::string> line = out.readLine();
      lock.lock();
      answer_ = std::move(line);
      changed_.notify_all();
      continue;
    }
    if (finished) return;
    lock.lock();
  }
}

}  // namespace talvorn
