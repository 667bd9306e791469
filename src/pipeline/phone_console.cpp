#include "pipeline/phone_console.h"

#include <utility>

#include "core/text.h"

namespace talvorn {

void PhoneTagConsole::write(std::string_view text) {
  constexpr std::string_view kIndent = "    ";
  std::string out;
  while (!text.empty()) {
    // atLineStart_ lasts between calls, so "ab" and then "c\n" get one tag. An empty line gets
    // none.
    if (atLineStart_ && text.front() != '\n') {
      // The tag takes the place of one indent: a line with six leading blanks keeps two.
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

std::string phoneLabel(int number, std::string_view serial) {
  return "#" + std::to_string(number) + " " + printableLine(serial);
}

void PhoneHub::write(int phone, std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Consecutive writes of one phone travel as one event.
  if (!events_.empty() && events_.back().phone == phone && !events_.back().question &&
      !events_.back().record) {
    events_.back().text.append(text);
  } else {
    events_.push_back(Event{phone, std::string(text), false, std::nullopt});
  }
  changed_.notify_all();
}

std::optional<std::string> PhoneHub::ask(int phone) {
  std::unique_lock<std::mutex> lock(mutex_);
  events_.push_back(Event{phone, "", true, std::nullopt});
  changed_.notify_all();
  // Tests for the entry, not its value, so a nullopt answer also ends the wait.
  changed_.wait(lock, [&] { return answers_.count(phone) > 0; });
  std::optional<std::string> line = std::move(answers_[phone]);
  // Without this, the phone's next question would return at once with the old entry.
  answers_.erase(phone);
  return line;
}

void PhoneHub::finish(int phone, PhoneRecord record) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Queued behind the phone's earlier text, so the taker meets the record after it.
  events_.push_back(Event{phone, "", false, std::move(record)});
  activities_.erase(phone);
  changed_.notify_all();
}

void PhoneHub::setActivity(int phone, const RunPurpose& purpose, TimePoint since) {
  std::lock_guard<std::mutex> lock(mutex_);
  activities_[phone] = Activity{purpose.what, purpose.limit, since};
}

void PhoneHub::setInfo(int phone, Info info) {
  std::lock_guard<std::mutex> lock(mutex_);
  infos_[phone] = std::move(info);
}

void PhoneHub::typed(std::optional<std::string> line) {
  std::lock_guard<std::mutex> lock(mutex_);
  Event e;
  e.typed = true;
  e.inputEnded = !line;
  if (line) e.text = std::move(*line);
  events_.push_back(std::move(e));
  changed_.notify_all();
}

std::deque<PhoneHub::Event> PhoneHub::take(Duration d) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A zero duration polls without waiting; after a timeout the result is an empty deque.
  if (events_.empty() && d > Duration::zero()) changed_.wait_for(lock, d, [&] { return !events_.empty(); });
  return std::exchange(events_, {});
}

void PhoneHub::putBack(std::deque<Event> events) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.insert(events_.begin(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
}

void PhoneHub::answer(int phone, std::optional<std::string> line) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[phone] = std::move(line);
  changed_.notify_all();
}

std::optional<PhoneHub::Activity> PhoneHub::activity(int phone) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = activities_.find(phone);
  if (it == activities_.end()) return std::nullopt;
  return it->second;
}

std::optional<PhoneHub::Info> PhoneHub::info(int phone) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = infos_.find(phone);
  if (it == infos_.end()) return std::nullopt;
  return it->second;
}

LinePump::LinePump(Console& console, std::shared_ptr<PhoneHub> hub)
    : thread_(loop, std::ref(console), std::move(hub), state_) {}

LinePump::~LinePump() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->quit = true;
    state_->changed.notify_all();
    if (state_->reading) {
      // Blocked in the console: nothing here can end that read. The process ends soon after.
      thread_.detach();
      return;
    }
  }
  thread_.join();
}

void LinePump::request() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->wanted || state_->reading) return;
  state_->wanted = true;
  state_->changed.notify_all();
}

bool LinePump::reading() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->wanted || state_->reading;
}

bool LinePump::waitIdle(Duration d) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, d, [&] { return !state_->wanted && !state_->reading; });
}

void LinePump::loop(Console& console, std::shared_ptr<PhoneHub> hub, std::shared_ptr<State> state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    state->changed.wait(lock, [&] { return state->wanted || state->quit; });
    if (state->quit) return;
    std::optional<std::string> line;
    if (!state->ended) {
      state->reading = true;
      lock.unlock();
      line = console.readLine();
      lock.lock();
      state->reading = false;
      state->ended = !line;
    }
    // Handed over before the request is cleared, so that an idle reader has nothing in flight.
    hub->typed(std::move(line));
    state->wanted = false;
    state->changed.notify_all();
  }
}

}  // namespace talvorn
