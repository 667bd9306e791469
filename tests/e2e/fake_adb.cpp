// A scripted stand-in for adb, for the end-to-end tests.
//
// FAKE_ADB_SCENARIO names a JSON file:
//   {"rules": [{"args": ["-s", "*", "shell", "getprop ro.product.model"],   // exact; "*" = any one
//               "replies": [{"stdout": "Pixel 7\n", "stderr": "", "exit": 0}, ...]},
//              {"prefix": ["-s", "SER", "install"], "replies": [...]}],
//    "default": {"stderr": "unknown\n", "exit": 1}}
// The first matching rule answers; its n-th call gets replies[n] (the last reply repeats).
// Call counts live in FAKE_ADB_STATE (default: the scenario path + ".state").
// FAKE_ADB_LOG, when set, gets one JSON line per call: {"exe": argv[0], "argv": [args...]}.
// Without a scenario, "version" succeeds and everything else fails.
// Several calls may run at once (a batch installs on phones side by side): the log and the
// counters are updated under an exclusive lock on the state file's name + ".lock"; the reply
// itself, "sleep_ms" included, comes after the lock is released.

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#else
#include <fcntl.h>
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

int reply(const json& r) {
  if (r.contains("sleep_ms"))
    std::this_thread::sleep_for(std::chrono::milliseconds(r["sleep_ms"].get<int>()));
  emit(stdout, r.value("stdout", ""));
  emit(stderr, r.value("stderr", ""));
  return r.value("exit", 0);
}

int fakeAdb(const std::string& exe, const std::vector<std::string>& args) {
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
      log << json{{"exe", exe}, {"argv", args}}.dump() << "\n";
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
  return reply(answer);
}

}  // namespace

#ifdef _WIN32
// Arguments arrive as UTF-16 so that non-ASCII text survives; the scenario and log are UTF-8.
int wmain(int argc, wchar_t** argv) {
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
