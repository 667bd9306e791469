#include "pipeline/phone_run.h"

#include <chrono>
#include <utility>

#include "adb/devices.h"
#include "app/install.h"
#include "app/owner.h"
#include "app/verify.h"
#include "core/text.h"
#include "pipeline/batch_limits.h"
#include "pipeline/pipeline.h"

namespace talvorn {

namespace {

int64_t roundedSeconds(Duration d) {
  return (std::chrono::duration_cast<std::chrono::milliseconds>(d).count() + 500) / 1000;
}

// A worker has no business with the network or with rights: the batch fetched the APK and
// settled the rights before any phone.
class NoHttp : public Http {
 public:
  HttpOutcome get(const std::string& url, TimePoint, HttpHandler&) override {
    return HttpOutcome{Error("a phone's worker has no HTTP: " + url), false};
  }
};

class NoElevation : public Elevation {
 public:
  bool isAdmin() override { return true; }
  bool relaunchElevated(const std::vector<std::string>&) override { return false; }
  [[noreturn]] void exitProcess(int) override { std::terminate(); }
};

}  // namespace

PhoneRecord configurePhone(Context& ctx, const std::string& serial, const BatchPlan& plan,
                           const PhoneProcesses* limits, const std::function<void(const PhoneRecord&)>& onRead) {
  Console& console = ctx.sys.console;
  const TimePoint began = ctx.sys.clock.now();
  PhoneRecord rec;
  rec.serial = serial;
  rec.install = rec.deepMode = kResultNotRun;
  auto fail = [&](const Error& err) {
    // The record says what to do where that is known; the failure line and its notes above
    // keep the phone's own words.
    if (err.brief().empty())
      rec.reason = err.message();
    else
      rec.reason = err.brief() + "：" + (err.action().empty() ? err.message() : err.action());
    printFailure(console, err);
  };
  auto done = [&] {
    rec.seconds = roundedSeconds(ctx.sys.clock.now() - began);
    console.write(std::string(rec.done() ? "    完成" : "    未完成") + "（用时 " + std::to_string(rec.seconds) +
                  " 秒）\n");
    return rec;
  };
  // Looked at after each stage. A phone whose command came back at its limit gets no more
  // commands (they would only fail at once): the stall says why, not what could not follow.
  // A phone the batch stopped (given up, or the batch ends) is worded by the batch.
  auto cutShort = [&] {
    if (limits == nullptr) return false;
    if (limits->stoppedByBatch()) {
      rec.reason = kStoppedReason;
      return true;
    }
    if (limits->stalled().empty()) return false;
    fail(Error(limits->stalled()));
    return true;
  };

  PhoneInfo info;
  Status refused = checkCompatibility(ctx, serial, info);
  rec.model = info.model;
  rec.release = info.release;
  if (onRead) onRead(rec);
  if (cutShort()) return done();
  if (refused) {
    fail(*refused);
    return done();
  }
  console.write("    目标设备: " + shownValue(info.model) + ", Android " + shownValue(info.release) + " (SDK " +
                shownValue(info.sdk) + ")\n");

  const bool needed = installNeeded(ctx, serial, plan.apkVer);
  if (cutShort()) return done();
  ctx.session.appKept = !needed;
  if (needed) {
    console.write("    正在安装Talvorn...\n");
    Status installed = installApk(ctx, serial, plan.apkPath);
    rec.install = installed ? kResultFailed : kResultInstalled;
    if (cutShort()) return done();
    if (installed) {
      fail(*installed);
      return done();
    }
  } else {
    restartApp(ctx, serial);
    rec.install = kResultUpToDate;
    if (cutShort()) return done();
  }

  if (!plan.deepMode) {
    rec.deepMode = kResultStandardMode;
  } else if (Status err = setDeviceOwner(ctx, serial)) {
    rec.deepMode = kResultFailed;
    if (cutShort()) return done();
    fail(*err);
    console.write(kOwnerFallbackAdvice);
  } else {
    rec.deepMode = kResultActivated;
  }
  if (cutShort()) return done();
  printSetupChecks(ctx, serial);
  (void)cutShort();  // a check-list command past its limit
  return done();
}

PhoneRecord runPhone(const System& sys, const Session& session, Console& console, PhoneHub& hub, int number,
                     const std::string& serial, const BatchPlan& plan, std::function<bool()> stop) {
  Clock& clock = sys.clock;
  PhoneProcesses limited(
      sys.processes, [&hub, &clock, number](const RunPurpose& purpose) { hub.setActivity(number, purpose, clock.now()); },
      std::move(stop));
  NoHttp noHttp;
  NoElevation noElevation;
  Context phone{System{console, limited, noHttp, sys.fs, sys.clock, sys.env, noElevation, sys.ports, sys.platform},
                session};
  phone.session.target = serial;
  PhoneRecord rec = configurePhone(phone, serial, plan, &limited, [&hub, number](const PhoneRecord& read) {
    hub.setInfo(number, PhoneHub::Info{read.model, read.release});
  });
  rec.number = number;
  rec.stopped = limited.stoppedByBatch();
  return rec;
}

}  // namespace talvorn
