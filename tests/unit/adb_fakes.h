#pragma once

// A scripted phone behind adb for the device and app steps, on top of FakeProcesses.

#include <deque>
#include <map>
#include <string>
#include <utility>

#include "fakes.h"

namespace talvorn::testing {

struct FakeAdb {
  // Answers "adb devices".
  std::function<ProcessResult()> devices = [] { return exited(0, "List of devices attached\n\n"); };
  // "-s <serial> shell <cmd>" answers by (serial, cmd); a missing pair exits 1.
  std::map<std::pair<std::string, std::string>, ProcessResult> shell;
  // One answer per "install" run, in order; none left exits 1.
  std::deque<ProcessResult> installs;

  ProcessResult operator()(const ProcessCall& c) {
    const std::vector<std::string>& a = c.args;
    if (a.size() == 1 && a[0] == "devices") return devices();
    if (a.size() == 5 && a[0] == "-s" && a[2] == "install") {
      if (installs.empty()) return exited(1);
      ProcessResult r = installs.front();
      installs.pop_front();
      return r;
    }
    if (a.size() == 4 && a[0] == "-s" && a[2] == "shell") {
      auto it = shell.find({a[1], a[3]});
      return it == shell.end() ? exited(1) : it->second;
    }
    return exited(0);  // the force-stop, whose answer nobody reads
  }
};

// Each call's arguments joined by single spaces, to compare whole sequences at a glance.
inline std::vector<std::string> argLines(const std::vector<ProcessCall>& calls) {
  std::vector<std::string> out;
  for (const ProcessCall& c : calls) {
    std::string line;
    for (const std::string& a : c.args) line += (line.empty() ? "" : " ") + a;
    out.push_back(line);
  }
  return out;
}

}  // namespace talvorn::testing
