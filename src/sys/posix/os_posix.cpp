// Arguments, clock, environment and process end on POSIX.
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "sys/real.h"

namespace talvorn {

namespace {

class SteadyClock : public Clock {
 public:
  // The steady clock never goes backwards when the system time is changed, so deadlines computed
  // from it hold.
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep(Duration d) override { std::this_thread::sleep_for(d); }
};

class PosixEnvironment : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) const override {
    const char* v = getenv(name.c_str());
    // An unset variable gives nullopt, while one set to nothing gives an empty string; homeDir
    // folds both into "".
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
  std::string homeDir() const override { return get("HOME").value_or(""); }
};

// Nothing to elevate outside Windows: the administrator step passes silently.
class PosixElevation : public Elevation {
 public:
  bool isAdmin() override { return true; }
  bool relaunchElevated(const std::vector<std::string>&) override { return false; }
  // _exit ends the process at once: no atexit handlers or static destructors run, and unflushed
  // stdio buffers are lost.
  [[noreturn]] void exitProcess(int status) override { _exit(status); }
};

}  // namespace

std::vector<std::string> programArgs(int argc, char** argv) {
  // Skips the program's name, yet stays in range when argc is 0: both iterators are then argv and
  // the list is empty.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

// The dynamic loader's search is fixed at start (RPATH, the system's folders).
void restrictLibrarySearch() {}

std::unique_ptr<Clock> makeClock() { return std::make_unique<SteadyClock>(); }
std::unique_ptr<Environment> makeEnvironment() { return std::make_unique<PosixEnvironment>(); }
std::unique_ptr<Elevation> makeElevation() { return std::make_unique<PosixElevation>(); }

}  // namespace talvorn
