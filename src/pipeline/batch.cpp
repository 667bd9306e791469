#include "pipeline/batch.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "adb/devices.h"
#include "app/install.h"
#include "app/owner.h"
#include "app/verify.h"
#include "core/paths.h"
#include "pipeline/admin.h"
#include "pipeline/phone_console.h"
#include "pipeline/prompts.h"
#include "steps.h"

namespace talvorn {

namespace {

constexpr char kBatchBannerLine[] = "  批量模式 · 逐台配置新接入的手机\n";
constexpr char kPhonesTitle[] = "逐台配置手机";
constexpr char kSummaryTitle[] = "批量汇总";
constexpr char kWaitQuestion[] = "    继续等待下一台手机？（输入 n 结束本批并显示汇总）";

Context withConsole(Context& ctx, Console& console) {
  System& s = ctx.sys;
  return Context{System{console, s.processes, s.http, s.fs, s.clock, s.env, s.elevation, s.ports},
                 ctx.session};
}

int64_t roundedSeconds(Duration d) {
  return (std::chrono::duration_cast<std::chrono::milliseconds>(d).count() + 500) / 1000;
}

// "完成 2 台，未完成 1 台"
std::string tally(const std::vector<PhoneRecord>& records) {
  auto done = std::count_if(records.begin(), records.end(), [](const PhoneRecord& r) { return r.done(); });
  return "完成 " + std::to_string(done) + " 台，未完成 " +
         std::to_string(static_cast<int64_t>(records.size()) - done) + " 台";
}

// The deep-mode decision for every phone of the batch, after the usual reminders.
bool askDeepMode(Console& console) {
  console.write(kOwnerReminders);
  if (confirm(console, "    确认本批每台手机都执行 set-device-owner？")) return true;
  console.write("    本批手机将以「标准模式」配置（不执行 set-device-owner）\n");
  return false;
}

// Configures one round of newly found phones, at most `parallel` at a time, each on a worker
// thread that shares nothing with the others but the process runner and read-only parts of
// the system. The operator sees each phone's block whole, in the order of the listing; the
// block of the phone being shown comes as it is written, later ones wait until its turn.
void configureRound(Context& ctx, LineTrackingConsole& console, const std::vector<std::string>& serials,
                    const BatchPlan& plan, size_t parallel, std::vector<PhoneRecord>& records) {
  struct Worker {
    PhoneChannel channel;
    PhoneRecord record;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers;
  for (size_t i = 0; i < serials.size(); ++i) workers.push_back(std::make_unique<Worker>());
  size_t started = 0;
  for (size_t shown = 0; shown < serials.size(); ++shown) {
    // The phone to be shown is always among those running, so a later phone that waits for
    // an answer can never hold it up.
    for (; started < serials.size() && started < shown + parallel; ++started) {
      Worker& w = *workers[started];
      const std::string& serial = serials[started];
      w.thread = std::thread([&ctx, &plan, &w, &serial] {
        PhoneTagConsole tagged(w.channel.console(), serial);
        Context phone = withConsole(ctx, tagged);
        phone.session.target = serial;
        w.record = configurePhone(phone, serial, plan);
        w.channel.finish();
      });
    }
    if (console.midLine()) console.write("\n");  // after progress dots
    console.write("\n");
    Worker& w = *workers[shown];
    w.channel.relay(console);
    w.thread.join();
    records.push_back(std::move(w.record));
  }
}

// Takes every ready phone this batch has not handled, round after round, until the operator
// stops waiting, input ends, or the device listing fails.
std::vector<PhoneRecord> configureArrivingPhones(Context& ctx, const BatchPlan& plan, size_t parallel) {
  LineTrackingConsole console(ctx.sys.console);
  Context loop = withConsole(ctx, console);
  console.write(std::string("\n>>> ") + kPhonesTitle + "\n");
  console.write(kConnectPhoneLine);
  console.write("    可同时连接多台手机；本批已处理过的手机不会重复配置\n");
  console.write(kInstallHint);

  std::set<std::string> handled;
  const SerialFilter skip = [&handled](std::string_view serial) {
    return handled.count(std::string(serial)) > 0;
  };
  std::vector<PhoneRecord> records;
  for (bool waiting = true;;) {
    DeviceScan found;
    if (!waiting) {
      // Phones plugged in while the last ones were configured are taken without a question.
      found = scanDevices(loop, skip);
      if (!found.error && found.ready.empty()) {
        console.write("\n    本批已处理 " + std::to_string(records.size()) + " 台手机：" + tally(records) + "\n");
        if (!confirm(console, kWaitQuestion)) break;
        waiting = true;
      }
    }
    if (waiting) found = waitForPhones(loop, kWaitQuestion, skip);
    if (found.error) {
      if (console.midLine()) console.write("\n");
      console.write("    [失败] " + found.error->message() + "\n");
      printNotes(console, *found.error);
      break;
    }
    if (found.ready.empty()) break;  // the operator stopped waiting

    std::vector<std::string> fresh;
    for (const std::string& serial : found.ready)
      if (handled.insert(serial).second) fresh.push_back(serial);  // a serial listed twice once
    configureRound(ctx, console, fresh, plan, parallel, records);
    waiting = false;
  }

  bool anyInstalled = std::any_of(records.begin(), records.end(), [](const PhoneRecord& r) {
    return r.install == kResultInstalled || r.install == kResultUpToDate;
  });
  if (anyInstalled) console.write(std::string("\n") + kManualAdvice);
  return records;
}

// Writes the CSV through a temporary file, so that no half-written file is ever left under
// the final name. `path` gets the file's path.
Status saveCsv(Context& ctx, const std::string& bytes, const std::tm& started, std::string& path) {
  Fs& fs = ctx.sys.fs;
  // Batches started in the same second get names of their own.
  for (int attempt = 1; attempt <= 100; ++attempt) {
    path = joinPath(ctx.session.workDir, csvFileName(started, attempt));
    if (fs.stat(path).state == PathState::Missing) break;
  }
  const std::string tmp = path + ".tmp";
  (void)fs.removeFile(tmp);  // a leftover of a batch that died, or a link in the way
  std::unique_ptr<WritableFile> file;
  if (Status err = fs.createFile(tmp, 0666, false, CreateMode::Exclusive, file)) return err;
  Status written = file->write(bytes);
  file.reset();
  if (!written) written = fs.rename(tmp, path);
  if (written) (void)fs.removeFile(tmp);
  return written;
}

void printSummary(Context& ctx, const std::vector<PhoneRecord>& records, const std::tm& started) {
  Console& console = ctx.sys.console;
  console.write(std::string("\n>>> ") + kSummaryTitle + "\n");
  if (records.empty()) {
    console.write("    本批没有处理任何手机\n");
    return;
  }
  std::vector<std::vector<std::string>> rows{summaryHeader()};
  for (const PhoneRecord& r : records) rows.push_back(summaryRow(r));
  console.write(formatTable(rows));
  console.write("    共 " + std::to_string(records.size()) + " 台：" + tally(records) + "\n");
  std::string path;
  if (Status err = saveCsv(ctx, csvBytes(rows), started, path))
    console.write("    [失败] 保存汇总表失败: " + err->message() + "\n");
  else
    console.write("    汇总表已保存: " + path + "\n");
}

}  // namespace

std::vector<stepEntry> batchSetupSteps() {
  // Positions in the assistant's list: 1 administrator, 2 adb, 4 the APK.
  const std::vector<stepEntry> all = stepList();
  return {{all[0].name, [](Context& c) { return requireAdmin(c, {kBatchArg}); }}, all[1], all[3]};
}

PhoneRecord configurePhone(Context& ctx, const std::string& serial, const BatchPlan& plan) {
  Console& console = ctx.sys.console;
  const TimePoint began = ctx.sys.clock.now();
  PhoneRecord rec;
  rec.serial = serial;
  rec.install = rec.deepMode = kResultNotRun;
  auto fail = [&](const Error& err) {
    rec.reason = err.brief().empty() ? err.message() : err.brief() + "：" + err.message();
    console.write("    [失败] " + err.message() + "\n");
    printNotes(console, err);
  };

  PhoneInfo info;
  Status refused = checkCompatibility(ctx, serial, info);
  rec.model = info.model;
  rec.release = info.release;
  if (refused) {
    fail(*refused);
  } else {
    console.write("    目标设备: " + info.model + ", Android " + info.release + " (SDK " + info.sdk + ")\n");
    Status installed;
    if (installNeeded(ctx, serial, plan.apkVer)) {
      console.write("    正在安装Talvorn...\n");
      installed = installApk(ctx, serial, plan.apkPath);
      rec.install = installed ? kResultFailed : kResultInstalled;
    } else {
      restartApp(ctx, serial);
      rec.install = kResultUpToDate;
    }
    if (installed) {
      fail(*installed);
    } else {
      if (!plan.deepMode) {
        rec.deepMode = kResultStandardMode;
      } else if (Status err = setDeviceOwner(ctx, serial)) {
        rec.deepMode = kResultFailed;
        fail(*err);
        console.write(kOwnerFallbackAdvice);
      } else {
        rec.deepMode = kResultActivated;
      }
      printSetupChecks(ctx, serial);
    }
  }

  rec.seconds = roundedSeconds(ctx.sys.clock.now() - began);
  console.write(std::string(rec.done() ? "    完成" : "    未完成") + "（用时 " +
                std::to_string(rec.seconds) + " 秒）\n");
  return rec;
}

int runBatch(Context& ctx, const std::vector<stepEntry>& setup, const BatchOptions& options) {
  if (!startAssistant(ctx, kBatchBannerLine)) return 1;
  const std::tm started = ctx.sys.clock.localTime();

  bool deepMode = false;
  std::vector<stepEntry> once = setup;
  once.push_back({kOwnerStepTitle, [&deepMode](Context& c) -> Status {
                    deepMode = askDeepMode(c.sys.console);
                    return std::nullopt;
                  }});
  if (!runStepSequence(ctx, once)) return 0;

  const BatchPlan plan{ctx.session.apkPath, ctx.session.apkVer, deepMode};
  const size_t parallel = static_cast<size_t>(std::max(1, options.parallelPhones));
  std::vector<PhoneRecord> records = configureArrivingPhones(ctx, plan, parallel);
  printSummary(ctx, records, started);
  ctx.sys.console.write("\n==== 全部完成 ====\n");
  return 0;
}

}  // namespace talvorn
