#pragma once

// One phone of a batch: its steps in order on its own door to adb, with what the batch
// settled once (the APK, the deep-mode decision). Runs on a worker thread; everything it
// writes or asks goes through the console it is given.

#include <cstdint>
#include <functional>
#include <string>

#include "core/context.h"
#include "pipeline/batch_report.h"
#include "pipeline/phone_console.h"

namespace talvorn {

// What the batch settled before the phones: the same for every phone.
struct BatchPlan {
  std::string apkPath;
  int64_t apkVer = 0;
  bool deepMode = false;
};

class PhoneProcesses;

// The reason of a phone the batch stopped, until the batch words it (given up, interrupted).
inline constexpr char kStoppedReason[] = "本批已停止这台手机";

// One phone's steps on `serial`: prints the phone's lines (the caller's console marks them)
// and returns its record (number left 0). Asks the operator only the install's retry
// question. With `limits` (the phone's door to adb), a phone that stopped answering, or that
// the batch stopped, is recorded as such. `onRead` is given the record as soon as the model
// and release are read, so that a phone cut short keeps them.
PhoneRecord configurePhone(Context& ctx, const std::string& serial, const BatchPlan& plan,
                           const PhoneProcesses* limits = nullptr,
                           const std::function<void(const PhoneRecord&)>& onRead = {});

// Phone `number` on `serial` as a batch's worker runs it: its own context (the system's
// processes behind the command limits, no HTTP and no elevation: a phone needs neither),
// its progress and what it read told to `hub`. `stop()` true ends its adb commands; the
// record then has `stopped` set.
PhoneRecord runPhone(const System& sys, const Session& session, Console& console, PhoneHub& hub, int number,
                     const std::string& serial, const BatchPlan& plan, std::function<bool()> stop);

}  // namespace talvorn
