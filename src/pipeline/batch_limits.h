#pragma once

// Time limits on a batch's phone commands, so that no phone that stops answering freezes the
// batch: each command's caller states its purpose and limit (install 10 minutes, dpm 2
// minutes, every other phone command 60 seconds).

#include <functional>
#include <string>
#include <vector>

#include "sys/system.h"

namespace talvorn {

// The limit of a run whose caller did not state one: the shortest of the phone commands'.
inline constexpr Duration kUnstatedLimit = std::chrono::seconds(60);

// One phone's door to `inner`: every run gets the limit its caller stated (or the unstated
// one). After a run that came back at its limit, later runs start nothing and fail at once
// (the phone does not answer; waiting a minute per command would only hold the operator up).
// `onRun(purpose)` is told as each run starts and again as it ends. Once `stop()` turns true
// (the batch gave the phone up, or ends), a run in progress is ended within a fraction of a
// second and no other starts. Used by one thread.
class PhoneProcesses : public Processes {
 public:
  PhoneProcesses(Processes& inner, std::function<void(const RunPurpose& purpose)> onRun,
                 std::function<bool()> stop = nullptr)
      : inner_(inner), onRun_(std::move(onRun)), stop_(std::move(stop)) {}
  using Processes::run;
  ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                    Capture capture, const RunOptions& options) override;
  // Why the phone is recorded as not answering ("手机无响应：…"); "" while it answers.
  const std::string& stalled() const { return stalled_; }
  // True once a run was ended, or refused, because the batch stopped the phone.
  bool stoppedByBatch() const { return stopped_; }

 private:
  Processes& inner_;
  std::function<void(const RunPurpose&)> onRun_;
  std::function<bool()> stop_;
  std::string stalled_;
  bool stopped_ = false;
};

}  // namespace talvorn
