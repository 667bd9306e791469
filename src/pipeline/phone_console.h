#pragma once

// Consoles that let a batch configure phones on worker threads while the operator reads one
// phone at a time, in order, and answers every question on the main thread.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sys/system.h"

namespace talvorn {

// Writes through to `inner` with each line naming the phone: "    [<serial>] " in place of
// the four-space indent of the program's lines, and in front of lines that lack it (the
// later lines of a phone's message); empty lines stay empty. Reads go to `inner`.
class PhoneTagConsole : public Console {
 public:
  PhoneTagConsole(Console& inner, std::string serial)
      : inner_(inner), tag_("    [" + std::move(serial) + "] ") {}
  void write(std::string_view text) override;
  std::optional<std::string> readLine() override {
    atLineStart_ = true;  // the operator's Enter ended the prompt's line
    return inner_.readLine();
  }
  bool interactive() const override { return false; }
  bool inputInteractive() const override { return inner_.inputInteractive(); }
  bool ownsWindow() const override { return inner_.ownsWindow(); }

 private:
  Console& inner_;
  std::string tag_;
  bool atLineStart_ = true;
};

// Passes writes through to `inner` and remembers whether its last line is unfinished (after
// a prompt or a row of progress dots).
class LineTrackingConsole : public Console {
 public:
  explicit LineTrackingConsole(Console& inner) : inner_(inner) {}
  void write(std::string_view text) override {
    if (!text.empty()) midLine_ = text.back() != '\n';
    inner_.write(text);
  }
  std::optional<std::string> readLine() override {
    midLine_ = false;  // the operator's Enter ended the line
    return inner_.readLine();
  }
  bool interactive() const override { return inner_.interactive(); }
  bool inputInteractive() const override { return inner_.inputInteractive(); }
  bool ownsWindow() const override { return inner_.ownsWindow(); }
  bool midLine() const { return midLine_; }

 private:
  Console& inner_;
  bool midLine_ = false;
};

// The hand-over between a worker thread that configures one phone and the main thread. The
// worker writes to console(); its text is kept until the main thread's relay() passes it on,
// and a read waits until relay() has read an answer for it from the operator. relay() ends
// once the worker has called finish() and everything before it is passed on.
class PhoneChannel {
 public:
  PhoneChannel() : console_(*this) {}
  PhoneChannel(const PhoneChannel&) = delete;
  PhoneChannel& operator=(const PhoneChannel&) = delete;

  Console& console() { return console_; }  // the worker's
  void finish();                           // the worker's last call
  void relay(Console& out);                // main thread

 private:
  class WorkerConsole : public Console {
   public:
    explicit WorkerConsole(PhoneChannel& channel) : channel_(channel) {}
    void write(std::string_view text) override;
    std::optional<std::string> readLine() override;
    bool interactive() const override { return false; }
    bool inputInteractive() const override { return false; }
    bool ownsWindow() const override { return false; }

   private:
    PhoneChannel& channel_;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string pending_;      // written, not yet passed on
  bool wantsLine_ = false;   // the worker waits for an answer
  std::optional<std::optional<std::string>> answer_;  // read for it; inner nullopt = input ended
  bool finished_ = false;
  WorkerConsole console_;
};

}  // namespace talvorn
