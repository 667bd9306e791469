#pragma once

// Fakes of the System parts for unit tests. They record what they were asked and can be
// scripted to fail. File-system tests use the real Fs in a temp dir (TempDir).

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/paths.h"
#include "core/text.h"
#include "sys/program_lookup.h"
#include "sys/real.h"

namespace talvorn::testing {

// The three lines every run starts with.
inline constexpr char kBanner[] =
    "========================================\n"
    "  Talvorn · 学生手机配置助手 v0.1\n"
    "========================================\n";

class FakeConsole : public Console {
 public:
  // Each string is one typed line (a "\n" is added); input ends after the last one.
  explicit FakeConsole(std::vector<std::string> lines = {}) : lines_(lines.begin(), lines.end()) {}
  void write(std::string_view text) override { out.append(text); }
  std::optional<std::string> readLine() override {
    ++reads;
    if (lines_.empty()) return std::nullopt;
    std::string l = lines_.front();
    lines_.pop_front();
    return l;
  }
  bool interactive() const override { return outputTerminal; }
  bool inputInteractive() const override { return inputTerminal; }
  bool ownsWindow() const override { return ownWindow; }
  int columns() const override { return windowColumns; }
  bool redraws() const override { return outputTerminal && ansi; }
  void type(std::string line) { lines_.push_back(std::move(line)); }

  std::string out;
  int reads = 0;
  // By default a pipe on both ends, as in the end-to-end tests.
  bool outputTerminal = false;
  bool inputTerminal = false;
  bool ownWindow = false;
  int windowColumns = 0;
  bool ansi = false;  // with outputTerminal: a terminal that redraws (the batch's board)

 private:
  std::deque<std::string> lines_;
};

struct ProcessCall {
  std::string program;
  std::vector<std::string> args;
  Capture capture;
  RunOptions options;
};

inline ProcessResult exited(int code, std::string output = "") {
  ProcessResult r;
  r.started = true;
  r.exitCode = code;
  r.output = std::move(output);
  return r;
}
inline ProcessResult notStarted(std::string why = "fork/exec adb: no such file or directory") {
  ProcessResult r;
  r.startError = std::move(why);
  return r;
}

// A run ended at its time limit, as the runner reports it.
inline ProcessResult timedOut(std::string output = "") {
  ProcessResult r;
  r.started = true;
  r.timedOut = true;
  r.output = std::move(output);
  return r;
}

class FakeProcesses : public Processes {
 public:
  // Answers a call; the default answers every call as a start failure. A batch calls from
  // several threads: the handler must then be safe for that (FakePhones is).
  std::function<ProcessResult(const ProcessCall&)> handler = [](const ProcessCall&) {
    return notStarted();
  };
  using Processes::run;
  ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                    Capture capture, const RunOptions& options) override {
    ProcessCall call{program, args, capture, options};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls.push_back(call);
    }
    return handler(call);
  }
  std::vector<ProcessCall> calls;  // read it once the calls are over

 private:
  std::mutex mutex_;
};

class FakeClock : public Clock {
 public:
  TimePoint now() override { return now_; }
  void sleep(Duration d) override {
    sleeps.push_back(d);
    now_ += d;
  }
  void advance(Duration d) { now_ += d; }
  std::tm localTime() override { return local; }
  std::vector<Duration> sleeps;
  std::tm local = calendar(2024, 9, 2, 8, 5, 9);

  static std::tm calendar(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
  }

 private:
  TimePoint now_ = TimePoint{} + std::chrono::hours(1000);
};

class FakeEnvironment : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  std::string homeDir() const override { return home; }
  std::string systemWindowsDir() const override { return windowsDir; }
  std::map<std::string, std::string> vars;
  std::string home;
  std::string windowsDir;
};

struct FakeExit {
  int status;
};

class FakeElevation : public Elevation {
 public:
  bool isAdmin() override { return admin; }
  bool relaunchElevated(const std::vector<std::string>& args) override {
    ++relaunches;
    relaunchArgs = args;
    return relaunchAccepted;
  }
  [[noreturn]] void exitProcess(int status) override { throw FakeExit{status}; }
  bool admin = true;
  bool relaunchAccepted = false;
  int relaunches = 0;
  std::vector<std::string> relaunchArgs;  // those of the last request
};

// Who holds which local port, as the test says; records the ports asked about.
class FakePorts : public Ports {
 public:
  std::optional<PortHolder> listenerOf(uint16_t port) override {
    std::lock_guard<std::mutex> lock(mutex_);
    asked.push_back(port);
    auto it = holders.find(port);
    if (it == holders.end()) return std::nullopt;
    return it->second;
  }
  std::map<uint16_t, PortHolder> holders;
  std::vector<uint16_t> asked;

 private:
  std::mutex mutex_;
};

// One scripted answer of the fake HTTPS client.
struct FakeRoute {
  int status = 200;
  std::string body;
  Status failBefore;        // the transport fails before any response
  Status failAfterBody;     // the body breaks after `body` was delivered
  size_t blockSize = 7;     // body delivered in blocks of this size
};

class FakeHttp : public Http {
 public:
  std::map<std::string, FakeRoute> routes;  // by URL; a missing URL fails as unreachable
  std::vector<std::string> requests;
  std::vector<TimePoint> deadlines;

  HttpOutcome get(const std::string& url, TimePoint deadline, HttpHandler& handler) override {
    requests.push_back(url);
    deadlines.push_back(deadline);
    auto it = routes.find(url);
    if (it == routes.end()) return {Error("dial tcp: lookup failed: no such host"), false};
    const FakeRoute& r = it->second;
    if (r.failBefore) return {r.failBefore, false};
    if (!handler.onResponse(r.status)) return {std::nullopt, true};
    for (size_t i = 0; i < r.body.size(); i += r.blockSize) {
      std::string_view block = std::string_view(r.body).substr(i, r.blockSize);
      BodyResult got = handler.onBody(block);
      if (got.error || got.done) return {got.error, true};
    }
    return {r.failAfterBody, true};
  }
};

// A fresh directory under the system temp dir, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "talvorn-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A whole file's bytes through the standard library; "" when it cannot be read.
inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates or replaces the file at `path` with `data`.
inline void writeFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

// The real file system underneath, every call forwarded: a test overrides only the calls it
// wants to fail or watch.
class ForwardingFs : public Fs {
 public:
  explicit ForwardingFs(Fs& real) : real_(real) {}
  PathInfo stat(const std::string& p) override { return real_.stat(p); }
  PathInfo statLink(const std::string& p) override { return real_.statLink(p); }
  Status createDirectories(const std::string& p) override { return real_.createDirectories(p); }
  Status rename(const std::string& a, const std::string& b) override { return real_.rename(a, b); }
  Status removeFile(const std::string& p) override { return real_.removeFile(p); }
  Status removeTree(const std::string& p) override { return real_.removeTree(p); }
  Status createFile(const std::string& p, unsigned perm, bool rw, CreateMode mode,
                    std::unique_ptr<WritableFile>& out) override {
    return real_.createFile(p, perm, rw, mode, out);
  }
  Status checkWritable(const std::string& p) override { return real_.checkWritable(p); }
  Status openRead(const std::string& p, std::unique_ptr<ReadableFile>& out) override {
    return real_.openRead(p, out);
  }
  bool sameFile(const std::string& a, const std::string& b) override { return real_.sameFile(a, b); }
  LockAttempt lockFile(const std::string& p) override { return real_.lockFile(p); }

 protected:
  Fs& real_;
};

// A Windows disk holding `files` (case-insensitive paths; relative ones under `cwd`): stat
// and sameFile answer from the list and record what they were asked in `probed`, for the
// Windows program lookup on any host.
class WindowsDisk : public ForwardingFs {
 public:
  WindowsDisk(Fs& real, std::string cwd, const std::set<std::string>& files)
      : ForwardingFs(real), cwd_(std::move(cwd)) {
    for (const std::string& p : files) files_.insert(asciiLower(p));
  }
  PathInfo stat(const std::string& p) override {
    probed.push_back(p);
    PathInfo info;
    if (files_.count(resolve(p)) > 0) info.state = PathState::Exists;
    info.isRegular = info.executable = info.state == PathState::Exists;
    return info;
  }
  bool sameFile(const std::string& a, const std::string& b) override {
    return files_.count(resolve(a)) > 0 && resolve(a) == resolve(b);
  }
  std::vector<std::string> probed;

 private:
  std::string resolve(const std::string& p) const {
    return asciiLower(isAbsWindowsPath(p) ? cleanPath(p, '\\') : joinPath(cwd_, p, '\\'));
  }
  std::string cwd_;
  std::set<std::string> files_;
};

// A file system whose disk is full after `room` bytes: the write that would pass it fails.
class FullDisk : public ForwardingFs {
 public:
  explicit FullDisk(Fs& real, size_t room = 0) : ForwardingFs(real), room_(room) {}
  Status createFile(const std::string& p, unsigned perm, bool rw, CreateMode mode,
                    std::unique_ptr<WritableFile>& out) override {
    struct Limited : WritableFile {
      std::unique_ptr<WritableFile> inner;
      size_t* room = nullptr;
      Status write(std::string_view data) override {
        if (data.size() > *room) return Error("write: no space left on device");
        *room -= data.size();
        return inner->write(data);
      }
    };
    auto f = std::make_unique<Limited>();
    f->room = &room_;
    if (Status err = real_.createFile(p, perm, rw, mode, f->inner)) return err;
    out = std::move(f);
    return std::nullopt;
  }

 private:
  size_t room_;
};

// Every fake in one place, with a Context over them and the real Fs.
struct World {
  FakeConsole console;
  FakeProcesses processes;
  FakeHttp http;
  std::unique_ptr<Fs> fs = makeFs();
  FakeClock clock;
  FakeEnvironment env;
  FakeElevation elevation;
  FakePorts ports;
  Context ctx{System{console, processes, http, *fs, clock, env, elevation, ports}, Session{}};
};

// A file held in memory, read through both ways a ReadableFile offers. `beforeRead` (when
// set) is called before each positional read with its offset: a test changes `data` there,
// or fails the read by returning an error.
class MemoryFile : public ReadableFile {
 public:
  explicit MemoryFile(std::string bytes) : data(std::move(bytes)) {}
  Status read(char* buf, size_t cap, size_t& got) override {
    Status err = readAt(pos_, buf, cap, got);
    pos_ += got;
    return err;
  }
  Status readAt(uint64_t offset, char* buf, size_t cap, size_t& got) override {
    got = 0;
    ++reads;
    if (beforeRead)
      if (Status err = beforeRead(offset)) return err;
    if (offset >= data.size()) return std::nullopt;
    got = std::min<size_t>(cap, data.size() - static_cast<size_t>(offset));
    std::copy_n(data.data() + offset, got, buf);
    return std::nullopt;
  }
  Status size(uint64_t& out) override {
    out = data.size();
    return std::nullopt;
  }
  std::string data;
  std::function<Status(uint64_t offset)> beforeRead;
  int reads = 0;

 private:
  uint64_t pos_ = 0;
};

}  // namespace talvorn::testing
