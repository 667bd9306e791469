#pragma once

// Consoles that let a batch configure phones on worker threads while every line reaches the
// operator, and every question is answered, on the main thread.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "pipeline/batch_report.h"
#include "sys/system.h"

namespace talvorn {

// Writes through to `inner` with each line naming the phone: "    [<label>] " in place of
// the four-space indent of the program's lines, and in front of lines that lack it (the
// later lines of a phone's message); empty lines stay empty. Reads go to `inner`.
class PhoneTagConsole : public Console {
 public:
  PhoneTagConsole(Console& inner, std::string label)
      : inner_(inner), tag_("    [" + std::move(label) + "] ") {}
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

// "#<number> <serial>": how a batch names a phone in its lines (the serial made printable).
std::string phoneLabel(int number, std::string_view serial);

// The hand-over between the phones' worker threads and the main thread: one queue of what
// the workers wrote, asked and finished, in the order it happened, and the answers back.
// Phones are known by their running number.
class PhoneHub {
 public:
  struct Event {
    int phone = 0;
    std::string text;                   // written by the phone
    bool question = false;              // the phone waits for an answer (after `text`)
    std::optional<PhoneRecord> record;  // the phone is done
    // A line the operator typed (phone 0): in `text`, or the end of input when `inputEnded`.
    bool typed = false;
    bool inputEnded = false;
  };
  // What a phone is doing, for the status line.
  struct Activity {
    std::string step;
    Duration limit{};  // how long the command may take before the batch ends it
    TimePoint since{};
  };
  // What the phone said of itself, as read (outside text).
  struct Info {
    std::string model;
    std::string release;
  };

  // Worker side.
  void write(int phone, std::string_view text);
  // Waits until the main thread answers; nullopt when input has ended.
  std::optional<std::string> ask(int phone);
  void finish(int phone, PhoneRecord record);
  void setActivity(int phone, const RunPurpose& purpose, TimePoint since);
  void setInfo(int phone, Info info);
  // The console's reader: a line typed, or nullopt at the end of input.
  void typed(std::optional<std::string> line);

  // Main thread: everything posted so far, oldest first; waits up to `d` (real time) for
  // the first one when none is there.
  std::deque<Event> take(Duration d);
  // Puts taken events back in front, in their order, for a later take.
  void putBack(std::deque<Event> events);
  void answer(int phone, std::optional<std::string> line);
  std::optional<Activity> activity(int phone);
  std::optional<Info> info(int phone);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Event> events_;
  std::map<int, std::optional<std::string>> answers_;
  std::map<int, Activity> activities_;
  std::map<int, Info> infos_;
};

// Reads the operator's answers on a thread of its own, one line each time the main thread
// asks for one, and hands each to the hub: the main thread goes on while a question is open.
// Lines are read only when asked for, so answers piped in ahead stay for later questions.
// Once input has ended, every request is answered with the end at once.
class LinePump {
 public:
  LinePump(Console& console, std::shared_ptr<PhoneHub> hub);
  // Joins the reader when it is idle; one still in a read is left to the process's end (it
  // owns what it touches then, but for `console`, which must live as long as the process).
  ~LinePump();
  // Asks for the next line; nothing when one is asked for already.
  void request();
  // True while a requested line has not been handed over.
  bool reading() const;
  // Waits up to `d` (real time) for the reader to be idle; false when it is still reading.
  bool waitIdle(Duration d);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool wanted = false, reading = false, ended = false, quit = false;
  };
  static void loop(Console& console, std::shared_ptr<PhoneHub> hub, std::shared_ptr<State> state);
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

// A worker's console: what it writes goes to the hub; a read asks the main thread.
class HubConsole : public Console {
 public:
  HubConsole(PhoneHub& hub, int phone) : hub_(hub), phone_(phone) {}
  void write(std::string_view text) override { hub_.write(phone_, text); }
  std::optional<std::string> readLine() override { return hub_.ask(phone_); }
  bool interactive() const override { return false; }
  bool inputInteractive() const override { return false; }
  bool ownsWindow() const override { return false; }

 private:
  PhoneHub& hub_;
  int phone_;
};

}  // namespace talvorn
