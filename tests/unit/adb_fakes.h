#pragma once

// A scripted phone behind adb for the device and app steps, on top of FakeProcesses.

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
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

// One phone behind FakePhones: what it answers, and what the check-list finds on it.
struct FakePhone {
  std::string model = "Pixel 7";
  std::string sdk = "34";
  std::string release = "14";
  int64_t installedVersion = 0;          // the app's version on the phone; 0 = not installed
  std::deque<ProcessResult> installs;    // one answer per install run; none left = success
  ProcessResult owner = exited(0, "Success: Device owner set to package com.talvorn.guard\n");
  Duration installTakes{};               // moves the clock on during each install run
  std::function<void()> onInstall;       // called as an install run starts, outside the lock
  bool appInstalled = false;             // after a successful install run
  bool isOwner = false;                  // after a successful set-device-owner
};

// Several scripted phones behind one adb, safe to call from a batch's worker threads.
class FakePhones {
 public:
  // "adb devices" answers in call order, each a body of "<serial>\t<state>" lines; the last
  // one repeats.
  std::vector<std::string> listings{""};
  std::map<std::string, FakePhone> phones;
  FakeClock* clock = nullptr;  // for installTakes (one phone at a time only)

  ProcessResult operator()(const ProcessCall& c) {
    const std::vector<std::string>& a = c.args;
    std::unique_lock<std::mutex> lock(mutex_);
    if (a.size() == 1 && a[0] == "devices") {
      const std::string& body = listings[std::min(devicesCalls_++, listings.size() - 1)];
      return exited(0, "List of devices attached\n" + body + (body.empty() ? "" : "\n") + "\n");
    }
    if (a.size() < 3 || a[0] != "-s") return exited(1);
    auto it = phones.find(a[1]);
    if (it == phones.end()) return exited(1, "adb: device '" + a[1] + "' not found\n");
    FakePhone& p = it->second;
    if (a[2] == "install") {
      std::function<void()> hook = p.onInstall;
      lock.unlock();
      if (hook) hook();
      lock.lock();
      if (clock) clock->advance(p.installTakes);
      if (p.installs.empty()) {
        p.appInstalled = true;
        return exited(0, "Performing Streamed Install\nSuccess\n");
      }
      ProcessResult r = p.installs.front();
      p.installs.pop_front();
      if (r.started && r.exitCode == 0) p.appInstalled = true;
      return r;
    }
    const std::string cmd = a.size() == 4 ? a[3] : "";
    if (cmd == "getprop ro.product.model") return exited(0, p.model + "\n");
    if (cmd == "getprop ro.build.version.sdk") return exited(0, p.sdk + "\n");
    if (cmd == "getprop ro.build.version.release") return exited(0, p.release + "\n");
    if (cmd == "dumpsys package com.talvorn.guard")
      return exited(0, p.installedVersion > 0
                           ? "    versionCode=" + std::to_string(p.installedVersion) + " minSdk=24\n"
                           : "Unable to find package: com.talvorn.guard\n");
    if (cmd.starts_with("am start")) return exited(0, "Starting: Intent { cmp=com.talvorn.guard/.ui.MainActivity }\n");
    if (cmd == "dpm set-device-owner com.talvorn.guard/.GuardAdmin") {
      if (p.owner.output.find("Success") != std::string::npos) p.isOwner = true;
      return p.owner;
    }
    if (cmd == "pm list packages com.talvorn.guard")
      return exited(0, p.appInstalled || p.installedVersion > 0 ? "package:com.talvorn.guard\n" : "");
    if (cmd == "dpm list-owners")
      return exited(0, p.isOwner ? "User  0: admin=com.talvorn.guard/.GuardAdmin,DeviceOwner\n" : "");
    return exited(0);  // the force-stop
  }

  // The argument lists that named `serial`, in order, each joined by blanks without "-s <serial>".
  static std::vector<std::string> callsOf(const std::vector<ProcessCall>& calls, const std::string& serial) {
    std::vector<std::string> out;
    for (const ProcessCall& c : calls) {
      if (c.args.size() < 3 || c.args[0] != "-s" || c.args[1] != serial) continue;
      std::string line;
      for (size_t i = 2; i < c.args.size(); ++i) line += (i > 2 ? " " : "") + c.args[i];
      out.push_back(line);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  size_t devicesCalls_ = 0;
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
