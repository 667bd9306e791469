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
// FAKE_ADB_LOG, when set, gets one JSON line per call: {"exe": argv[0], "argv": [args...]}.
// Without a scenario, "version" succeeds and everything else fails.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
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
  for (const json& w : r.value("writes", json::array()))
    emit(w.at(0).get<std::string>() == "stderr" ? stderr : stdout, w.at(1).get<std::string>());
  emit(stdout, r.value("stdout", ""));
  emit(stderr, r.value("stderr", ""));
  return r.value("exit", 0);
}

int fakeAdb(const std::string& exe, const std::vector<std::string>& args) {
  std::string logPath = envOr("FAKE_ADB_LOG", "");
  if (!logPath.empty()) {
    std::ofstream log(logPath, std::ios::binary | std::ios::app);
    log << json{{"exe", exe}, {"argv", args}}.dump() << "\n";
  }

  std::string scenarioPath = envOr("FAKE_ADB_SCENARIO", "");
  std::string text;
  if (scenarioPath.empty() || !readFile(scenarioPath, text)) {
    if (args.size() == 1 && args[0] == "version") return reply({{"stdout", "Android Debug Bridge version 1.0.41\n"}});
    return reply({{"stderr", "fake adb: no scenario\n"}, {"exit", 1}});
  }
  json scenario = json::parse(text);

  const json rules = scenario.value("rules", json::array());
  for (size_t i = 0; i < rules.size(); ++i) {
    if (!matches(rules[i], args)) continue;
    std::string statePath = envOr("FAKE_ADB_STATE", scenarioPath + ".state");
    std::string stateText;
    json state = readFile(statePath, stateText) && !stateText.empty() ? json::parse(stateText) : json::object();
    std::string key = std::to_string(i);
    int n = state.value(key, 0);
    state[key] = n + 1;
    std::ofstream(statePath, std::ios::binary | std::ios::trunc) << state.dump();
    const json& replies = rules[i]["replies"];
    if (replies.empty()) return 0;
    return reply(replies[std::min<size_t>(static_cast<size_t>(n), replies.size() - 1)]);
  }
  return reply(scenario.value("default", json{{"stderr", "fake adb: no rule\n"}, {"exit", 1}}));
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
