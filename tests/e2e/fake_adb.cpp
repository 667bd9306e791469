// A scripted stand-in for adb, for the end-to-end tests.
//
// FAKE_ADB_SCENARIO names a JSON file:
//   {"rules": [{"args": ["-s", "*", "shell", "getprop ro.product.model"],   // exact; "*" = any one
//               "replies": [{"stdout": "Pixel 7\n", "stderr": "", "exit": 0}, ...]},
//              {"prefix": ["-s", "SER", "install"], "replies": [...]}],
//    "default": {"stderr": "unknown\n", "exit": 1}}
// The first matching rule answers; its n-th call gets replies[n] (the last reply repeats).
// A reply may also give "writes": [["stderr", "..."], ["stdout", "..."], ...], written in that
// order before "stdout" and "stderr": adb holds back its standard output on a pipe, so where
// both streams share one pipe the real client's lines arrive out of their printed order.
// Call counts live in FAKE_ADB_STATE (default: the scenario path + ".state").
// FAKE_ADB_LOG, when set, gets one JSON line per call:
//   {"exe": argv[0], "argv": [args...], "inherited": [...], "ignored": [...]}
// where "inherited" lists what this process got from its parent besides its standard
// streams: on Linux every other open descriptor ({"fd": 3, "target": "socket:[…]"}); on
// Windows the handle named by FAKE_ADB_PEEK ("<handle value>|<file>") when it is open here
// on that file ({"handle": value, "file": file}). "ignored" names the signals among
// SIGPIPE and SIGCHLD that this process was started with ignored (POSIX).
// A reply may also hold "linger_ms" and "linger_pid_file": before answering, the fake leaves
// a grandchild behind that holds its standard output and error and sleeps that long; its
// process id goes into the file, and when its time is up it creates "<file>.ended" and exits.
// "burst_while_runner_stopped": n (POSIX) stops the process that ran the fake, writes n bytes
// to standard output and exits at once; a grandchild resumes the runner once the fake has
// exited: whatever the runner read before, the exit and n bytes wait for it together.
// "stdout_hex" gives raw bytes (invalid UTF-8 too) written to standard output after "writes".
// "repeat": [["stdout", "text", n], ...] writes that text n times, after "writes" and before
// "stdout": a flood that never sits in memory whole. "then_sleep_ms" sleeps after everything
// is written, before the exit: a command that answers and then never returns.
// Without a scenario, "version" succeeds and everything else fails.
// File operations, done first (before "sleep_ms"), with "$LAST" in a path standing for the
// call's last argument (the APK of an install, the local file of a pull):
// "put": [["<path>", "<text>"], ...] writes these files (a copy swapped in while adb runs);
// "put_from": [["<dst>", "<src>"], ...] copies files (the file a pull brings); then
// "keep_as": "<path>" copies the file named by the last argument there (what adb read).
// Several calls may run at once (a batch installs on phones side by side): the log and the
// counters are updated under an exclusive lock on the state file's name + ".lock"; the reply
// itself, "sleep_ms" included, comes after the lock is released.

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "std_handles.h"  // tests/windows
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#endif

using nlohmann::json;

namespace {

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Held from construction to destruction; a path that cannot be opened locks nothing.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
#ifdef _WIN32
    int n = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    std::wstring wide(n > 0 ? n : 1, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), n);
    handle_ = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ != INVALID_HANDLE_VALUE) {
      OVERLAPPED whole{};
      LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole);
    }
#else
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
#endif
  }
  ~FileLock() {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);  // releases the lock
#else
    if (fd_ >= 0) close(fd_);
#endif
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

bool matches(const json& rule, const std::vector<std::string>& args) {
  bool prefix = rule.contains("prefix");
  const json& want = prefix ? rule["prefix"] : rule["args"];
  if (!want.is_array()) return false;
  if (prefix ? args.size() < want.size() : args.size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string w = want[i].get<std::string>();
    if (w != "*" && w != args[i]) return false;
  }
  return true;
}

void emit(FILE* f, const std::string& s) {
  fwrite(s.data(), 1, s.size(), f);
  fflush(f);
}

#ifdef _WIN32
std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

json inherited() {
  json found = json::array();
  std::string peek = envOr("FAKE_ADB_PEEK", "");
  size_t bar = peek.find('|');
  if (bar == std::string::npos) return found;
  unsigned long long value = std::stoull(peek.substr(0, bar));
  std::string file = peek.substr(bar + 1);
  // The handle is asked first: opening the file could reuse its value.
  BY_HANDLE_FILE_INFORMATION seen{}, want{};
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)), &seen))
    return found;
  HANDLE f = CreateFileW(wide(file).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return found;
  if (GetFileInformationByHandle(f, &want) && seen.dwVolumeSerialNumber == want.dwVolumeSerialNumber &&
      seen.nFileIndexHigh == want.nFileIndexHigh && seen.nFileIndexLow == want.nFileIndexLow)
    found.push_back({{"handle", value}, {"file", file}});
  CloseHandle(f);
  return found;
}

void leaveGrandchild(int ms, const std::string& pidFile) {
  SetEnvironmentVariableW(L"FAKE_ADB_LINGER", wide(std::to_string(ms) + "|" + pidFile).c_str());
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  PROCESS_INFORMATION pi{};
  if (!startWithOurStdHandles(self, L"\"" + std::wstring(self) + L"\"", 0, nullptr, pi)) return;
  std::ofstream(pidFile, std::ios::binary) << pi.dwProcessId;
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}
#else
json inherited() {
  json found = json::array();
#ifdef __linux__
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == dirfd(dir)) continue;
    char target[512];
    ssize_t n = readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof target);
    found.push_back({{"fd", fd}, {"target", std::string(target, n > 0 ? static_cast<size_t>(n) : 0)}});
  }
  closedir(dir);
#endif
  return found;
}

json ignoredSignals() {
  json names = json::array();
  for (auto [sig, name] : {std::pair{SIGPIPE, "SIGPIPE"}, std::pair{SIGCHLD, "SIGCHLD"}}) {
    struct sigaction sa {};
    if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) names.push_back(name);
  }
  return names;
}

void leaveGrandchild(int ms, const std::string& pidFile) {
  pid_t pid = fork();
  if (pid == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::ofstream(pidFile + ".ended");
    _exit(0);
  }
  if (pid > 0) std::ofstream(pidFile, std::ios::binary) << pid;
}

// The state letter of process `pid` ('T' stopped, 'Z' exited and not yet reaped); '?' when
// it cannot be read.
char procState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = text.rfind(')');
  return at != std::string::npos && at + 2 < text.size() ? text[at + 2] : '?';
}

// Stops the runner (the parent), writes `n` bytes to standard output and exits; a grandchild
// resumes the runner only once this process is a zombie. The runner so finds the exit and
// the whole burst in the pipe together, in every run.
void burstWhileRunnerStopped(size_t n) {
  const pid_t runner = getppid(), self = getpid();
  // The burst fits in the pipe, so that the write needs no reader.
  if (fcntl(STDOUT_FILENO, F_SETPIPE_SZ, static_cast<int>(n)) < 0) _exit(3);
  int alive[2];
  if (pipe(alive) != 0) _exit(3);
  pid_t resumer = fork();
  if (resumer < 0) _exit(3);
  if (resumer == 0) {
    close(alive[1]);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    char c;
    for (ssize_t got; (got = read(alive[0], &c, 1)) != 0;)
      if (got < 0 && errno != EINTR) break;
    while (procState(self) != 'Z') std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kill(runner, SIGCONT);
    _exit(0);
  }
  close(alive[0]);
  kill(runner, SIGSTOP);
  while (procState(runner) != 'T') std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string burst(n, 'b');
  for (size_t done = 0; done < burst.size();) {
    ssize_t wrote = write(STDOUT_FILENO, burst.data() + done, burst.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) _exit(3);
    done += static_cast<size_t>(wrote);
  }
  _exit(0);
}
#endif

std::string withLast(std::string path, const std::vector<std::string>& args) {
  const std::string last = args.empty() ? "" : args.back();
  for (size_t at = path.find("$LAST"); at != std::string::npos; at = path.find("$LAST", at + last.size()))
    path.replace(at, 5, last);
  return path;
}

void fileOps(const json& r, const std::vector<std::string>& args) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const json& p : r.value("put", json::array()))
    std::ofstream(fs::path(withLast(p.at(0).get<std::string>(), args)), std::ios::binary | std::ios::trunc)
        << p.at(1).get<std::string>();
  for (const json& p : r.value("put_from", json::array()))
    fs::copy_file(fs::path(withLast(p.at(1).get<std::string>(), args)),
                  fs::path(withLast(p.at(0).get<std::string>(), args)), fs::copy_options::overwrite_existing,
                  ec);
  if (r.contains("keep_as") && !args.empty())
    fs::copy_file(fs::path(args.back()), fs::path(withLast(r["keep_as"].get<std::string>(), args)),
                  fs::copy_options::overwrite_existing, ec);
}

int reply(const json& r, const std::vector<std::string>& args) {
  fileOps(r, args);
  if (r.contains("linger_ms"))
    leaveGrandchild(r["linger_ms"].get<int>(), r.value("linger_pid_file", ""));
#ifndef _WIN32
  if (r.contains("burst_while_runner_stopped"))
    burstWhileRunnerStopped(r["burst_while_runner_stopped"].get<size_t>());
#endif
  if (r.contains("sleep_ms"))
    std::this_thread::sleep_for(std::chrono::milliseconds(r["sleep_ms"].get<int>()));
  for (const json& w : r.value("writes", json::array()))
    emit(w.at(0).get<std::string>() == "stderr" ? stderr : stdout, w.at(1).get<std::string>());
  if (r.contains("stdout_hex")) {
    const std::string hex = r["stdout_hex"].get<std::string>();
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    emit(stdout, bytes);
  }
  for (const json& w : r.value("repeat", json::array())) {
    FILE* to = w.at(0).get<std::string>() == "stderr" ? stderr : stdout;
    const std::string text = w.at(1).get<std::string>();
    for (int64_t n = w.at(2).get<int64_t>(); n > 0; --n) fwrite(text.data(), 1, text.size(), to);
    fflush(to);
  }
  emit(stdout, r.value("stdout", ""));
  emit(stderr, r.value("stderr", ""));
  if (r.contains("then_sleep_ms"))
    std::this_thread::sleep_for(std::chrono::milliseconds(r["then_sleep_ms"].get<int>()));
  return r.value("exit", 0);
}

int fakeAdb(const std::string& exe, const std::vector<std::string>& args) {
  const json got = inherited();  // before this process opens anything itself
  std::string logPath = envOr("FAKE_ADB_LOG", "");
  std::string scenarioPath = envOr("FAKE_ADB_SCENARIO", "");
  std::string text;
  bool haveScenario = !scenarioPath.empty() && readFile(scenarioPath, text);
  std::string statePath = envOr("FAKE_ADB_STATE", scenarioPath + ".state");

  json answer;
  {
    std::string lockBase = haveScenario ? statePath : logPath;
    std::optional<FileLock> lock;
    if (!lockBase.empty()) lock.emplace(lockBase + ".lock");

    if (!logPath.empty()) {
      std::ofstream log(logPath, std::ios::binary | std::ios::app);
      json entry{{"exe", exe}, {"argv", args}, {"inherited", got}};
#ifndef _WIN32
      entry["ignored"] = ignoredSignals();
#endif
      log << entry.dump() << "\n";
    }
    if (!haveScenario) {
      if (args.size() == 1 && args[0] == "version")
        answer = {{"stdout", "Android Debug Bridge version 1.0.41\n"}};
      else
        answer = {{"stderr", "fake adb: no scenario\n"}, {"exit", 1}};
    } else {
      json scenario = json::parse(text);
      const json rules = scenario.value("rules", json::array());
      answer = scenario.value("default", json{{"stderr", "fake adb: no rule\n"}, {"exit", 1}});
      for (size_t i = 0; i < rules.size(); ++i) {
        if (!matches(rules[i], args)) continue;
        std::string stateText;
        json state = readFile(statePath, stateText) && !stateText.empty() ? json::parse(stateText) : json::object();
        std::string key = std::to_string(i);
        int n = state.value(key, 0);
        state[key] = n + 1;
        std::ofstream(statePath, std::ios::binary | std::ios::trunc) << state.dump();
        const json& replies = rules[i]["replies"];
        answer = replies.empty() ? json::object()
                                 : replies[std::min<size_t>(static_cast<size_t>(n), replies.size() - 1)];
        break;
      }
    }
  }
  return reply(answer, args);
}

}  // namespace

#ifdef _WIN32
// Arguments arrive as UTF-16 so that non-ASCII text survives; the scenario and log are UTF-8.
int wmain(int argc, wchar_t** argv) {
  if (const wchar_t* linger = _wgetenv(L"FAKE_ADB_LINGER")) {  // the grandchild of a reply
    std::wstring plan(linger);  // "<milliseconds>|<pid file>"
    Sleep(static_cast<DWORD>(_wtoi(plan.c_str())));
    std::ofstream(std::filesystem::path(plan.substr(plan.find(L'|') + 1) + L".ended"));
    return 0;
  }
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  auto utf8 = [](const wchar_t* w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
  };
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(utf8(argv[i]));
  return fakeAdb(utf8(argv[0]), args);
}
#else
int main(int argc, char** argv) {
  return fakeAdb(argv[0], std::vector<std::string>(argv + 1, argv + argc));
}
#endif
