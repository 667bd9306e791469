#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "adb/adb.h"
#include "adb/devices.h"
#include "adb_fakes.h"
#include "app/verify.h"
#include "fakes.h"
#include "pipeline/batch.h"
#include "pipeline/batch_limits.h"
#include "pipeline/batch_screen.h"
#include "pipeline/phone_console.h"
#include "steps.h"

namespace talvorn {
namespace {

using namespace std::chrono_literals;
using testing::exited;
using testing::FakeConsole;
using testing::FakeExit;
using testing::FakePhone;
using testing::FakePhones;
using testing::ProcessCall;
using testing::TempDir;
using testing::World;

using Lines = std::vector<std::string>;

// The screen texts are spelled out again here, so a change of wording in the program has to be
// made in both places.
constexpr char kBatchBanner[] =
    "========================================\n"
    "  Talvorn · 学生手机配置助手 v0.1\n"
    "  批量模式 · 逐台配置新接入的手机\n"
    "========================================\n";
constexpr char kOwnerDecision[] =
    "\n>>> 激活设备所有者（深度模式）\n"
    "    前提提醒：手机需未登录任何账户（建议恢复出厂后操作）；\n"
    "    若设备管理员已手动启用，需先在系统设置中解除后再试。\n"
    "    确认本批每台手机都执行 set-device-owner？ (y/n): ";
constexpr char kPhonesOpening[] =
    "\n>>> 逐台配置手机\n"
    "    请用 USB 线连接手机（需已开启「开发者模式 + USB 调试」）\n"
    "    可同时连接多台手机，每台就绪即开始配置；每行开头的 #序号 是接入顺序，后面是序列号\n"
    "    提示：安装过程中手机会弹出「是否允许安装」确认框，请留意手机屏幕并点「允许/继续安装」\n";
// Questions end without a line break, and the scripted console does not echo the answer. In the
// expected output the next text therefore follows straight after the question.
constexpr char kWaitQuestion[] = "    继续等待下一台手机？（输入 n 结束本批并显示汇总） (y/n): ";
constexpr char kRetryQuestion[] = "已在手机上完成上述设置，重新安装？ (y/n): ";
// Starts with the UTF-8 byte order mark, by which spreadsheets recognise the encoding, and ends
// its line with "\r\n" like the rows after it.
constexpr char kCsvHeader[] = "\xEF\xBB\xBF序号,序列号,型号,Android 版本,安装结果,深度模式,用时（秒）,说明\r\n";
constexpr char kRefused[] =
    "adb: failed to install /w/talvorn.apk: Failure [INSTALL_FAILED_ABORTED: User rejected permissions]";
constexpr char kGuideStart[] = "    未检测到手机，请按以下步骤在【手机】上操作：\n";

// A clock that worker threads may read while the test moves it.
class SharedClock : public Clock {
 public:
  TimePoint now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  // Moves the clock instead of waiting, so the 45-second waits for a phone take no real time.
  void sleep(Duration d) override { advance(d); }
  void advance(Duration d) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += d;
  }
  // Fixed, because it decides the summary's file name: this moment becomes 20240902-080509, which
  // csvPath() repeats.
  std::tm localTime() override { return testing::FakeClock::calendar(2024, 9, 2, 8, 5, 9); }

 private:
  std::mutex mutex_;
  TimePoint now_ = TimePoint{} + std::chrono::hours(1000);
};

// A scripted console whose output a phone's thread can wait for.
class WatchedConsole : public FakeConsole {
 public:
  void write(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    FakeConsole::write(text);
    changed_.notify_all();
  }
  std::optional<std::string> readLine() override {
    if (onRead) onRead();
    std::optional<std::string> line = FakeConsole::readLine();
    std::lock_guard<std::mutex> lock(mutex_);
    ++readsDone_;
    changed_.notify_all();
    return line;
  }
  // Waits until `n` reads have come back (the test fails after a minute instead of hanging).
  void waitForReads(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 60s, [&] { return readsDone_ >= n; }));
  }
  // Waits until the output holds `text` (the test fails after a minute instead of hanging).
  void waitFor(const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 60s, [&] { return out.find(text) != std::string::npos; })) << text;
  }
  std::function<void()> onRead;  // called on the reader's thread as an answer is read

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int readsDone_ = 0;
};

// The real file system, with renames counted so that a phone's thread can wait for the
// summary file to be brought up to date.
class WatchedFs : public testing::ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  PathInfo stat(const std::string& path) override {
    if (path.ends_with("/adb")) ++adbLookups;
    return real_.stat(path);
  }
  Status rename(const std::string& a, const std::string& b) override {
    Status err = real_.rename(a, b);
    std::lock_guard<std::mutex> lock(mutex_);
    ++renames_;
    changed_.notify_all();
    return err;
  }
  void waitForRenames(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 60s, [&] { return renames_ >= n; }));
  }

  std::atomic<int> adbLookups{0};  // stats of a path ending in "/adb": a search of the PATH

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int renames_ = 0;
};

class FakeInterrupts : public Interrupts {
 public:
  void arm() override { ++arms; }
  void endWith(int status) override { setupStatus = status; }
  int setupStatus = 0;
  bool pending() const override { return interrupted.load(); }
  void settled() override { ++settles; }
  std::atomic<bool> interrupted{false};
  std::atomic<int> arms{0}, settles{0};
};

// A batch over fake phones, with a work directory in a temp dir (real files), a setup that
// only settles the APK, and the workers' threads joined at the end of the test.
struct BatchWorld {
  BatchWorld() {
    w.env.vars["LOCALAPPDATA"] = tmp.path();
    w.processes.handler = std::ref(phones);
    options.interrupts = interrupts;
    options.parallelPhones = 1;
    options.startThread = [this](std::function<void()> work) {
      std::lock_guard<std::mutex> lock(threadsMutex);
      threads.emplace_back(std::move(work));
      return true;
    };
  }
  ~BatchWorld() { joinWorkers(); }
  void joinWorkers() {
    std::lock_guard<std::mutex> lock(threadsMutex);
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
  }
  int run() {
    std::vector<stepEntry> setup{{"下载学生端 APK", [](Context& c) -> Status {
                                    c.session.apkPath = "/w/talvorn.apk";
                                    c.session.apkVer = 215;
                                    return std::nullopt;
                                  }}};
    return runBatch(ctx, setup, options);
  }
  const std::string& out() const { return console.out; }
  std::string workDir() const { return tmp / "talvorn"; }
  std::string csvPath() const { return workDir() + "/talvorn-batch-20240902-080509.csv"; }
  std::string csv() const { return testing::readAll(csvPath()); }
  Lines callsOf(const std::string& serial) const { return FakePhones::callsOf(w.processes.calls, serial); }
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (size_t at = out().find(text); at != std::string::npos; at = out().find(text, at + 1)) ++n;
    return n;
  }
  // Files the batch left in the work directory, its lock and its log aside.
  size_t filesInWorkDir() const {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(workDir()))
      n += entry.path().filename() != "talvorn.lock" && entry.path().extension() != ".log";
    return n;
  }
  std::string logPath() const { return workDir() + "/talvorn-batch-20240902-080509.log"; }

  // The order of these members matters: fs and ctx hold references to members above them, and
  // destruction runs backwards, so the temp dir is removed after everything that uses it.
  TempDir tmp;
  World w;
  WatchedConsole console;
  SharedClock clock;
  FakePhones phones;
  std::shared_ptr<FakeInterrupts> interrupts = std::make_shared<FakeInterrupts>();
  BatchOptions options;
  WatchedFs fs{*w.fs};
  Context ctx{System{console, w.processes, w.http, fs, clock, w.env, w.elevation, w.ports}, Session{}};
  std::mutex threadsMutex;
  std::vector<std::thread> threads;
};

// Builds the lines as they look once tagged: four blanks, the label in brackets, then the text.
std::string phoneLines(const std::string& label, const Lines& lines) {
  std::string out;
  for (const std::string& l : lines) out += "    [" + label + "] " + l + "\n";
  return out;
}

// The ten commands of a full run in deep mode, in order. The first three are the reads by which a
// phone is accepted or turned away, and dumpsys tells the installed version. In standard mode
// set-device-owner is left out, which makes nine.
const Lines kConfigured = {"shell getprop ro.product.model", "shell getprop ro.build.version.sdk",
                           "shell getprop ro.build.version.release", "shell dumpsys package com.talvorn.guard",
                           "install -r /w/talvorn.apk", "shell am force-stop com.talvorn.guard",
                           "shell am start -n com.talvorn.guard/com.talvorn.guard.ui.MainActivity",
                           "shell dpm set-device-owner com.talvorn.guard/.GuardAdmin",
                           "shell pm list packages com.talvorn.guard", "shell dpm list-owners"};

TEST(Batch, PhonesAsTheyComeNamedAtOnceThenSummaryCsvAndClosingLine) {
  BatchWorld b;
  b.phones.phones["A1"].installedVersion = 200;
  b.phones.phones["B2"].model = "Redmi Note 12";
  b.phones.phones["B2"].release = "13";
  b.phones.phones["B2"].sdk = "33";
  // No phone at first (one dot), then A1; B2 and an unauthorised X9 come while A1 is
  // configured; X9 is never allowed, and after 45 seconds the operator stops.
  const std::string all = "A1\tdevice\nB2\tdevice\nX9\tunauthorized";
  b.phones.listings = {"", "A1\tdevice", all};
  b.console.type("y");
  b.console.type("n");

  EXPECT_EQ(b.run(), 0);
  // X9's record says what stands in the way in the phone's terms, and what to do.
  const std::string x9 = "手机未就绪（未授权调试），本批未配置：解锁手机，在「允许 USB 调试」弹窗中点「允许」，然后另开一批配置";
  const std::string table =
      "    序号  序列号  型号           Android 版本  安装结果  深度模式  用时（秒）  说明\n"
      "    1     A1      Pixel 7        14            成功      已激活    0\n"
      "    2     B2      Redmi Note 12  13            成功      已激活    0\n"
      "    3     X9                                   未执行    未执行    0           " + x9 + "\n";
  EXPECT_EQ(b.out(),
            std::string(kBatchBanner) + "\n>>> 下载学生端 APK\n" + kOwnerDecision + kPhonesOpening + ".\n" +
                phoneLines("#1 A1", {"目标设备: Pixel 7, Android 14 (SDK 34)",
                                     "检测到旧版Talvorn（versionCode=200 → 215），自动更新（保留原有数据）",
                                     "正在安装Talvorn...", "安装成功", "正在重启Talvorn...",
                                     "Talvorn已重启（守护服务自动常驻）", "深度模式已激活（绝对锁定 + 绝对防卸载）",
                                     "[1/3] APP 已安装:        ✔", "[2/3] Device Owner 激活: ✔", "完成（用时 0 秒）"}) +
                "    [#3 X9] " + kHintUnauthorized + "\n" +
                phoneLines("#2 B2", {"目标设备: Redmi Note 12, Android 13 (SDK 33)", "正在安装Talvorn...", "安装成功",
                                     "正在重启Talvorn...", "Talvorn已重启（守护服务自动常驻）",
                                     "深度模式已激活（绝对锁定 + 绝对防卸载）", "[1/3] APP 已安装:        ✔",
                                     "[2/3] Device Owner 激活: ✔", "完成（用时 0 秒）"}) +
                // X9 is still attached: no question yet, the wait for it, then the question.
                std::string(16, '.') + "\n" + kWaitQuestion + "\n" + kManualAdvice + "\n>>> 批量汇总\n" + table +
                "    共 3 台：完成 2 台，未完成 1 台\n" + "    汇总表已保存: " + b.csvPath() + "\n" +
                "    日志已保存: " + b.logPath() + "\n" + "\n==== 本批结束：完成 2 台，未完成 1 台 ====\n" + "    未完成的手机：\n    #3 X9  " + x9 + "\n");

  // A1, still attached, was configured once; X9 never.
  EXPECT_EQ(b.callsOf("A1"), kConfigured);
  EXPECT_EQ(b.callsOf("B2").size(), 10u);
  EXPECT_TRUE(b.callsOf("X9").empty());
  EXPECT_EQ(b.csv(), std::string(kCsvHeader) +
                         "1,\"=\"\"A1\"\"\",Pixel 7,14,成功,已激活,0,\r\n"
                         "2,\"=\"\"B2\"\"\",Redmi Note 12,13,成功,已激活,0,\r\n"
                         "3,\"=\"\"X9\"\"\",,,未执行,未执行,0," + x9 + "\r\n");
  EXPECT_EQ(b.filesInWorkDir(), 1u);  // no .tmp left
  // The log beside it holds every phone's lines and the batch's questions with their answers.
  const std::string log = testing::readAll(b.logPath());
  EXPECT_NE(log.find("    [#1 A1] 检测到旧版Talvorn（versionCode=200 → 215），自动更新（保留原有数据）\n"), std::string::npos) << log;
  EXPECT_NE(log.find("    [#3 X9] " + std::string(kHintUnauthorized) + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string(kWaitQuestion) + "n\n"), std::string::npos) << log;
  for (const ProcessCall& c : b.w.processes.calls) {  // the listing keeps its own limit
    if (c.args == Lines{"devices"}) {
      EXPECT_EQ(c.options.timeout, std::chrono::seconds(20));
    }
  }
}

// adb is looked up once for the whole batch, not for each of its phones' commands.
TEST(Batch, AdbIsLookedUpOncePerBatch) {
  BatchWorld b;
  b.w.env.vars["PATH"] = "/nowhere/a:/nowhere/b:/nowhere/c";
  for (const char* serial : {"A1", "B2", "C3"}) b.phones.phones[serial];
  b.phones.listings = {"A1\tdevice\nB2\tdevice\nC3\tdevice"};
  EXPECT_EQ(b.run(), 0);
  EXPECT_EQ(b.fs.adbLookups.load(), 3);  // the three PATH entries, once
  for (const ProcessCall& c : b.w.processes.calls) EXPECT_EQ(c.program, b.workDir() + "/platform-tools/adb");
}

TEST(Batch, FailuresAreRecordedAndTheBatchGoesOn) {
  BatchWorld b;
  FakePhone& old = b.phones.phones["OLD"];
  old.release = "6.0.1";
  b.phones.phones["NOSDK"].sdk = "";
  b.phones.phones["GONE"].installs = {exited(1, "adb: device 'GONE' not found\n")};
  b.phones.phones["SIG"].installedVersion = 100;
  b.phones.phones["SIG"].installs = {exited(1, "Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: signatures do not match]\n")};
  b.phones.phones["REF"].installs = {exited(1, kRefused), exited(1, kRefused), exited(1, kRefused)};
  b.phones.phones["OWN"].owner = exited(0, "java.lang.IllegalStateException: Not allowed to set the device owner because there are already some accounts on the device.\n");
  b.phones.phones["NEW"].installedVersion = 215;  // up to date
  b.phones.listings = {"OLD\tdevice\nNOSDK\tdevice\nGONE\tdevice\nSIG\tdevice\nREF\tdevice\nOWN\tdevice\nNEW\tdevice"};
  // Deep mode; REF is refused three times, the operator retrying twice; then stop.
  for (const char* answer : {"y", "y", "y", "n"}) b.console.type(answer);

  EXPECT_EQ(b.run(), 0);
  const std::string& out = b.out();
  EXPECT_EQ(out.find("是否继续后续步骤"), std::string::npos);
  EXPECT_EQ(b.count("    [#5 REF] " + std::string(kRetryQuestion)), 2u);
  EXPECT_EQ(b.callsOf("REF")[4], "install -r /w/talvorn.apk");
  EXPECT_EQ(b.callsOf("REF").size(), 4u + 3u);  // no device owner, no check-list after the failure
  EXPECT_TRUE(b.callsOf("OLD").size() == 3 && b.callsOf("NOSDK").size() == 3);  // the gate's reads only
  EXPECT_NE(out.find("    [#6 OWN] [失败] 激活失败: java.lang.IllegalStateException: Not allowed to set the device "
                     "owner because there are already some accounts on the device.\n"
                     "    [#6 OWN] 原因：手机上已登录账户"),
            std::string::npos);
  const std::string accountsAction =
      "在 设置 →「帐号与同步」（华为：「用户和帐户」；其他手机：「账户」）中删除所有账户（包括应用的账户），然后重试";
  EXPECT_NE(out.find("    [#6 OWN] 处理：" + accountsAction + "\n"
                     "    [#6 OWN] 降级提示：可继续使用「标准模式」（无绝对锁定/绝对防卸载），\n"),
            std::string::npos);
  EXPECT_NE(out.find("    [#6 OWN] [2/3] Device Owner 激活: ✘\n    [#6 OWN] 未完成（用时 0 秒）\n"), std::string::npos);
  EXPECT_NE(out.find("    [#7 NEW] 手机已安装Talvorn（versionCode=215），已是最新版，跳过安装\n"), std::string::npos);
  EXPECT_NE(out.find("    共 7 台：完成 1 台，未完成 6 台\n"), std::string::npos);
  // The record says what to do where that is known (the phone's own words are in the lines
  // above); the same words under the closing line, one phone a line.
  const Lines reasons = {
      "手机系统版本过低：Android 6.0.1（本应用要求 Android 7.0 及以上）",
      "设备 NOSDK 未返回 Android 系统信息，可能不是安卓设备或连接异常，请更换 USB 线/接口重试",
      "手机已断开：重新插好手机后再运行一次",
      "签名不一致：签名不一致无法覆盖更新（当前 APK 与手机上版本签名不同）：需先在手机上卸载Talvorn后重跑本助手（注意：原有绑定数据会丢失）",
      "手机上未允许安装：在手机的安装确认弹窗上点「允许」或「继续安装」，然后重新安装",
      "手机已登录账户：" + accountsAction};
  const Lines serials = {"OLD", "NOSDK", "GONE", "SIG", "REF", "OWN"};
  std::string notDone = "    未完成的手机：\n";
  for (size_t i = 0; i < reasons.size(); ++i)
    notDone += "    #" + std::to_string(i + 1) + " " + serials[i] + "  " + reasons[i] + "\n";
  EXPECT_TRUE(out.ends_with("\n==== 本批结束：完成 1 台，未完成 6 台 ====\n" + notDone)) << out;
  EXPECT_EQ(b.csv(),
            std::string(kCsvHeader) +
                "1,\"=\"\"OLD\"\"\",Pixel 7,6.0.1,未执行,未执行,0," + reasons[0] + "\r\n"
                "2,\"=\"\"NOSDK\"\"\",Pixel 7,14,未执行,未执行,0," + reasons[1] + "\r\n"
                "3,\"=\"\"GONE\"\"\",Pixel 7,14,失败,未执行,0," + reasons[2] + "\r\n"
                "4,\"=\"\"SIG\"\"\",Pixel 7,14,失败,未执行,0," + reasons[3] + "\r\n"
                "5,\"=\"\"REF\"\"\",Pixel 7,14,失败,未执行,0," + reasons[4] + "\r\n"
                "6,\"=\"\"OWN\"\"\",Pixel 7,14,成功,失败,0," + reasons[5] + "\r\n"
                "7,\"=\"\"NEW\"\"\",Pixel 7,14,已是最新,已激活,0,\r\n");
}

TEST(Batch, QuickPhoneIsShownAskedAndRecordedWhileASlowOneInstalls) {
  BatchWorld b;
  // Needed for the overlap: with one slot B2 would not start while A1 is installing, and the wait
  // in A1's hook would run out after a minute.
  b.options.parallelPhones = 16;
  // A1 (first seen) installs until B2 is done and its record is on disk; B2 is refused once
  // and its question is answered meanwhile.
  b.phones.phones["B2"].installs = {exited(1, kRefused)};
  b.phones.listings = {"A1\tdevice\nB2\tdevice"};
  std::string csvWhileA1Installs;
  // Runs on A1's worker and holds its installation open. It waits for both the closing line and
  // the rename, because a line on the screen does not prove that the file has been replaced.
  b.phones.phones["A1"].onInstall = [&] {
    b.console.waitFor("    [#2 B2] 完成（用时 0 秒）\n");
    b.fs.waitForRenames(1);  // the summary file, brought up to date as B2 ended
    csvWhileA1Installs = b.csv();
  };
  // Standard mode, then the retry that B2 asks for, then the end of the batch. The middle answer
  // has to reach B2 while A1 is still busy.
  for (const char* answer : {"n", "y", "n"}) b.console.type(answer);

  EXPECT_EQ(b.run(), 0);
  const std::string& out = b.out();
  const size_t question = out.find("    [#2 B2] " + std::string(kRetryQuestion));
  const size_t b2Done = out.find("    [#2 B2] 完成（用时 0 秒）\n");
  const size_t a1Installed = out.find("    [#1 A1] 安装成功\n");
  ASSERT_NE(question, std::string::npos);
  EXPECT_LT(question, b2Done);
  EXPECT_LT(b2Done, a1Installed);
  // A phone that is still working has no row yet. B2 keeps its arrival number 2 even though it is
  // the first one recorded.
  EXPECT_EQ(csvWhileA1Installs, std::string(kCsvHeader) + "2,\"=\"\"B2\"\"\",Pixel 7,14,成功,标准模式,0,\r\n");
  // The summary keeps the order the phones came in.
  EXPECT_NE(out.find("    1     A1      Pixel 7  14            成功      标准模式  0\n"
                     "    2     B2      Pixel 7  14            成功      标准模式  0\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("\n==== 本批结束：2 台全部完成 ====\n"));
}

// A command that never ends by itself: it runs until the batch asks it to stop, as the real
// runner's child is ended then (`ended` records that it was).
ProcessResult runUntilStopped(const ProcessCall& c, std::atomic<bool>& ended) {
  while (!c.options.stop()) std::this_thread::yield();
  ended = true;
  ProcessResult r = exited(0);
  r.exitCode = -1;
  r.stopped = true;
  return r;
}

// While B2's retry question is open (its answer is held back), the batch goes on: A1 ends and
// is in the summary file, C3 is plugged in, numbered, configured and recorded. Only then is
// the answer read.
TEST(Batch, QuestionOpenWhileAnotherPhoneEndsAndANewOneArrives) {
  BatchWorld b;
  b.options.parallelPhones = 16;
  b.phones.phones["A1"];
  b.phones.phones["B2"].installs = {exited(1, kRefused)};
  b.phones.phones["C3"];
  b.phones.listings = {"A1\tdevice\nB2\tdevice", "A1\tdevice\nB2\tdevice\nC3\tdevice"};
  std::string csvAtTheAnswer;
  b.console.onRead = [&] {
    if (b.console.reads != 1) return;  // B2's question (the first read was the deep-mode one)
    b.console.waitFor("    [#3 C3] 完成（用时 0 秒）\n");
    b.fs.waitForRenames(2);  // A1's and C3's records
    csvAtTheAnswer = b.csv();
  };
  for (const char* answer : {"n", "n", "n"}) b.console.type(answer);
  EXPECT_EQ(b.run(), 0);
  EXPECT_NE(csvAtTheAnswer.find("1,\"=\"\"A1\"\"\",Pixel 7,14,成功,标准模式,0,\r\n"), std::string::npos) << csvAtTheAnswer;
  EXPECT_NE(csvAtTheAnswer.find("3,\"=\"\"C3\"\"\",Pixel 7,14,成功,标准模式,0,\r\n"), std::string::npos) << csvAtTheAnswer;
  EXPECT_EQ(csvAtTheAnswer.find("B2"), std::string::npos);
  EXPECT_LT(b.out().find("    [#3 C3] 完成"), b.out().find("    [#2 B2] [失败] 安装失败"));
  EXPECT_TRUE(b.out().ends_with("\n==== 本批结束：完成 2 台，未完成 1 台 ====\n    未完成的手机：\n"
                                "    #2 B2  手机上未允许安装：在手机的安装确认弹窗上点「允许」或「继续安装」，然后重新安装\n"))
      << b.out();
}

// Two phones ask at once: one question at a time, each answered, none lost.
TEST(Batch, TwoQuestionsAtOnceAreAskedOneAfterTheOther) {
  BatchWorld b;
  b.options.parallelPhones = 16;
  for (const char* serial : {"A1", "B2"}) b.phones.phones[serial].installs = {exited(1, kRefused)};
  b.phones.listings = {"A1\tdevice\nB2\tdevice"};
  for (const char* answer : {"n", "y", "n", "n"}) b.console.type(answer);
  EXPECT_EQ(b.run(), 0);
  EXPECT_EQ(b.count(kRetryQuestion), 2u) << b.out();
  // The first asked was retried (and installed), the second not.
  const size_t a = b.out().find("    [#1 A1] " + std::string(kRetryQuestion));
  const size_t c = b.out().find("    [#2 B2] " + std::string(kRetryQuestion));
  const std::string first = a < c ? "A1" : "B2", second = a < c ? "B2" : "A1";
  auto installs = [&](const std::string& serial) {
    const Lines calls = b.callsOf(serial);
    return std::count(calls.begin(), calls.end(), "install -r /w/talvorn.apk");
  };
  EXPECT_EQ(installs(first), 2) << b.out();
  EXPECT_EQ(installs(second), 1) << b.out();
  EXPECT_NE(b.csv().find(second + "\"\"\",Pixel 7,14,失败,未执行"), std::string::npos) << b.csv();
  EXPECT_TRUE(b.out().ends_with("==== 本批结束：完成 1 台，未完成 1 台 ====\n    未完成的手机：\n"
                                "    #" + std::string(second == "A1" ? "1" : "2") + " " + second +
                                "  手机上未允许安装：在手机的安装确认弹窗上点「允许」或「继续安装」，然后重新安装\n"))
      << b.out();
}

// A phone whose install makes no progress: once every running phone is stalled the teacher
// is asked; "n" takes no new phones, and a second "n" gives the phone up: its adb client is
// ended and it is recorded as given up, at the step it was in.
TEST(Batch, StalledPhoneIsGivenUpByTheTeacherAndItsCommandEnded) {
  BatchWorld b;
  b.phones.phones["H1"];
  b.phones.listings = {"H1\tdevice"};
  std::atomic<bool> ended{false};
  b.w.processes.handler = [&](const ProcessCall& c) {
    if (c.args.size() >= 3 && c.args[2] == "install") {
      b.clock.advance(91s);
      return runUntilStopped(c, ended);
    }
    return b.phones(c);
  };
  for (const char* answer : {"n", "n", "n"}) b.console.type(answer);
  EXPECT_EQ(b.run(), 0);
  EXPECT_TRUE(ended);
  const std::string& out = b.out();
  EXPECT_NE(out.find("    [#1 H1] 91 秒无进展（安装）：" + stallAdvice("安装") + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kWaitQuestion) + "    本批不再接新手机；进行中的 1 台完成后显示汇总\n"
                     "    仍有 1 台手机无进展（#1 H1）：继续等待它们？（输入 n 放弃它们并显示汇总） (y/n): "
                     "    已放弃：#1 H1（记为未完成）\n"),
            std::string::npos)
      << out;
  const std::string reason = "已放弃（手机无响应，停在「安装」）：查看手机屏幕和 USB 线后另开一批配置";
  EXPECT_NE(b.csv().find("1,\"=\"\"H1\"\"\",Pixel 7,14,已放弃,已放弃,91," + reason + "\r\n"), std::string::npos) << b.csv();
  EXPECT_TRUE(out.ends_with("\n==== 本批结束：完成 0 台，未完成 1 台 ====\n    未完成的手机：\n    #1 H1  " + reason + "\n"))
      << out;
  // Nothing more was asked of it after its command was ended.
  EXPECT_EQ(b.callsOf("H1").back(), "install -r /w/talvorn.apk");
}

// On a terminal that redraws: the board under the lines, a finished phone in one line above
// it, the phone's full lines in the log alone; the wait question stands open while phones
// work, so "n" takes no new phone at any moment and lets the running one finish.
TEST(Batch, BoardOnATerminalAndTheWaitQuestionAnsweredWhilePhonesWork) {
  BatchWorld b;
  b.console.outputTerminal = b.console.ansi = b.console.inputTerminal = true;
  b.console.windowColumns = 80;
  b.phones.phones["A1"];
  b.phones.phones["B2"];
  b.phones.listings = {"A1\tdevice", "A1\tdevice\nB2\tdevice"};
  b.phones.phones["A1"].onInstall = [&] { b.console.waitFor("    本批不再接新手机；进行中的 1 台完成后显示汇总\n"); };
  b.console.type("n");  // standard mode
  b.console.type("n");  // the standing question, while A1 installs
  EXPECT_EQ(b.run(), 0);
  const std::string& out = b.out();
  EXPECT_NE(out.find("  [本批] 完成 0 台，未完成 0 台，进行中 1 台，等待 0 台"), std::string::npos) << out;
  EXPECT_NE(out.find("  进行中：#1 A1 "), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kWaitQuestion)), std::string::npos) << out;
  EXPECT_NE(out.find("    [#1 A1] ✔ Pixel 7 Android 14 用时 0 秒\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("    [#1 A1] 正在安装Talvorn..."), std::string::npos) << out;
  EXPECT_NE(testing::readAll(b.logPath()).find("    [#1 A1] 正在安装Talvorn...\n"), std::string::npos);
  // B2 came after the "n": never taken.
  EXPECT_TRUE(b.callsOf("B2").empty());
  EXPECT_TRUE(out.ends_with("\n==== 本批结束：1 台全部完成 ====\n")) << out;
}

// The standing question goes when no phone is left to wait for: the read it started, still
// open when the last phone ends, answers the question that follows (the batch's own, after
// the work), so the console never has two readers.
TEST(Batch, StandingQuestionGivesWayWhenTheLastPhoneEnds) {
  BatchWorld b;
  b.console.outputTerminal = b.console.ansi = b.console.inputTerminal = true;
  b.phones.phones["A1"];
  b.phones.listings = {"A1\tdevice"};
  b.console.onRead = [&] {
    // The standing question's read: it comes back only once the phone is done and the
    // batch's own question after the work is asked.
    if (b.console.reads == 1) b.console.waitFor("    本批已处理 1 台手机：完成 1 台，未完成 0 台\n");
  };
  for (const char* answer : {"n", "n"}) b.console.type(answer);
  EXPECT_EQ(b.run(), 0);
  EXPECT_NE(b.out().find("    [#1 A1] ✔ Pixel 7 Android 14 用时 0 秒\n"), std::string::npos) << b.out();
  EXPECT_EQ(b.console.reads, 2);
  EXPECT_TRUE(b.out().ends_with("\n==== 本批结束：1 台全部完成 ====\n")) << b.out();
}

// Phone H1's device-owner command never comes back by itself: it is ended at its limit once
// `release` says so. The others must be done and shown before.
struct HangingPhone {
  // Takes over the process handler and passes everything but H1's device-owner command on to the
  // phones. The handler keeps a pointer to this object, so it has to stay in place while the batch
  // runs.
  explicit HangingPhone(BatchWorld& b) : b(b) {
    b.w.processes.handler = [this](const ProcessCall& c) {
      if (c.args.size() == 4 && c.args[1] == "H1" && c.args[3].starts_with("dpm set-device-owner")) {
        // The hook runs on H1's worker before the clock moves, so what it waits for happens while
        // the command still counts as running.
        if (during) during();
        EXPECT_EQ(c.options.timeout, Duration(2min));
        // Moves the clock by the full limit, as if the command had used up its time. These two
        // minutes are the 120 seconds in the expected result.
        this->b.clock.advance(c.options.timeout);
        return testing::timedOut();
      }
      return this->b.phones(c);
    };
  }
  BatchWorld& b;
  std::function<void()> during;
};

TEST(Batch, HangingPhoneIsEndedAtItsLimitWhileTheOthersFinish) {
  BatchWorld b;
  b.options.parallelPhones = 16;
  HangingPhone hang(b);
  hang.during = [&] {
    b.console.waitFor("    [#2 B2] 完成（用时 0 秒）\n");
    b.console.waitFor("    [#3 C3] 完成（用时 0 秒）\n");
  };
  // Naming a phone in the map is enough to create it with the default model, version and
  // successful answers.
  for (const char* serial : {"H1", "B2", "C3"}) b.phones.phones[serial];
  b.phones.listings = {"H1\tdevice\nB2\tdevice\nC3\tdevice"};
  b.console.type("y");
  b.console.type("n");

  EXPECT_EQ(b.run(), 0);
  const std::string& out = b.out();
  EXPECT_NE(out.find("    [#1 H1] [失败] 手机无响应：shell dpm set-device-owner com.talvorn.guard/.GuardAdmin 超过 2 分钟未返回\n"
                     "    [#1 H1] 未完成（用时 120 秒）\n"),
            std::string::npos)
      << out;
  // H1 arrived first but its result is shown after C3's: a hanging phone must not hold back the
  // others' lines.
  EXPECT_LT(out.find("    [#3 C3] 完成"), out.find("    [#1 H1] 未完成"));
  // After the command that did not come back, nothing more is asked of the phone.
  EXPECT_EQ(b.callsOf("H1").back(), "shell dpm set-device-owner com.talvorn.guard/.GuardAdmin");
  EXPECT_NE(b.csv().find("1,\"=\"\"H1\"\"\",Pixel 7,14,成功,失败,120,手机无响应：shell dpm set-device-owner "
                         "com.talvorn.guard/.GuardAdmin 超过 2 分钟未返回\r\n"),
            std::string::npos);
  // Every phone command had its limit.
  for (const ProcessCall& c : b.w.processes.calls) {
    // Skips the device listing, which belongs to no phone. The size check also keeps args[2] in
    // range.
    if (c.args.size() < 3 || c.args[0] != "-s") continue;
    const Duration want = c.args[2] == "install" ? Duration(10min)
                          : c.args[3].starts_with("dpm") ? Duration(2min)
                                                          : Duration(60s);
    EXPECT_EQ(c.options.timeout, want) << c.args[3];
  }
}

// On a pipe: the status of busy phones at most every 30 seconds of quiet; a phone without a
// new step for a minute is named once with what to check, and the teacher is asked whether to
// wait on (here: yes).
TEST(Batch, StatusOfBusyPhonesOnAPipeAtMostEveryThirtySecondsAndAStallNamedOnce) {
  BatchWorld b;
  HangingPhone hang(b);
  const std::string stall = "    [#1 H1] 61 秒无进展（激活设备所有者）：" + stallAdvice("激活设备所有者") + "\n";
  hang.during = [&] {
    b.console.waitFor("    [#1 H1] Talvorn已重启（守护服务自动常驻）\n");  // shown before the quiet starts
    b.clock.advance(31s);
    b.console.waitFor("    进行中 1 台：#1 H1 激活设备所有者 31 秒\n");
    b.clock.advance(10s);  // too soon for another
    b.clock.advance(20s);
    b.console.waitFor(stall);
    b.console.waitFor(std::string(kWaitQuestion));
    b.clock.advance(31s);
    b.console.waitFor("    进行中 1 台：#1 H1 激活设备所有者 92 秒\n");
  };
  b.phones.phones["H1"];
  b.phones.listings = {"H1\tdevice"};
  b.console.type("y");
  b.console.type("y");  // wait on for it
  EXPECT_EQ(b.run(), 0);
  EXPECT_EQ(b.count("进行中"), 2u) << b.out();
  EXPECT_EQ(b.count("无进展"), 1u) << b.out();
  EXPECT_NE(b.out().find("    进行中 1 台：#1 H1 激活设备所有者 92 秒\n    [#1 H1] [失败] 手机无响应："), std::string::npos)
      << b.out();
  // Nothing runs after the stall, so no knock-on failure or check-list is shown for it.
  EXPECT_EQ(b.out().find("激活失败"), std::string::npos);
  EXPECT_EQ(b.out().find("[1/3]"), std::string::npos);
}

TEST(Batch, StatusOnATerminalIsALiveLineErasedBeforeTheNextOne) {
  BatchWorld b;
  // On a terminal the status is one line that is rewritten in place, so the five seconds used
  // below are enough for it to appear.
  b.console.outputTerminal = true;
  HangingPhone hang(b);
  const std::string live = "\r    进行中 1 台：#1 H1 激活设备所有者 5 秒";
  hang.during = [&] {
    b.console.waitFor("    [#1 H1] Talvorn已重启（守护服务自动常驻）\n");
    b.clock.advance(5s);
    b.console.waitFor(live);
  };
  b.phones.phones["H1"];
  b.phones.listings = {"H1\tdevice"};
  b.console.type("y");
  EXPECT_EQ(b.run(), 0);
  // Erasing means going back to the start of the line, writing blanks over it and going back
  // again. The number of blanks comes from the display width, because a Chinese character takes
  // two columns but three bytes. The leading "\r" takes none and is cut off first.
  const std::string erase = "\r" + std::string(displayWidth(live.substr(1)), ' ') + "\r";
  EXPECT_NE(b.out().find(live + erase + "    [#1 H1] [失败] 手机无响应："), std::string::npos) << b.out();
}

// Two phones that report one serial cannot be told apart by adb: neither is configured while
// both are attached; once one is unplugged, the other is.
TEST(Batch, TwoPhonesWithOneSerialAreNamedAndLeftAloneWhileBothAreAttached) {
  BatchWorld b;
  b.phones.phones["Z9"];
  b.phones.phones["A1"];
  // Z9 comes first; then A1 is listed twice (once offline) for two scans; then once.
  const std::string twice = "A1\tdevice\nZ9\tdevice\nA1\toffline";
  b.phones.listings = {"", "Z9\tdevice", twice, twice, "A1\tdevice\nZ9\tdevice"};
  b.console.type("n");
  b.console.type("n");
  EXPECT_EQ(b.run(), 0);
  const std::string shared = "    [#2 A1] 两台手机报告同一个序列号 A1：一次只接其中一台\n";
  EXPECT_EQ(b.count(shared), 1u);
  EXPECT_LT(b.out().find(shared), b.out().find("    [#2 A1] 目标设备"));
  EXPECT_EQ(b.count("[#2 A1] 目标设备"), 1u);
  EXPECT_EQ(b.callsOf("A1").size(), 9u);
  // Nothing was asked of A1 before the listing that shows it once.
  int listings = 0;
  for (const ProcessCall& c : b.w.processes.calls) {
    if (c.args == Lines{"devices"}) ++listings;
    if (c.args.size() > 1 && c.args[1] == "A1") {
      EXPECT_GE(listings, 5);
      break;
    }
  }
  EXPECT_NE(b.out().find("    1     Z9      Pixel 7  14            成功      标准模式  0\n"
                         "    2     A1      Pixel 7  14            成功      标准模式  0\n"),
            std::string::npos)
      << b.out();

  // Both still attached at the end: recorded as such, with what to do.
  BatchWorld both;
  both.phones.phones["A1"];
  both.phones.listings = {"A1\tdevice\nA1\tdevice"};
  both.console.type("n");
  both.console.type("n");
  EXPECT_EQ(both.run(), 0);
  EXPECT_TRUE(both.callsOf("A1").empty());
  EXPECT_EQ(both.count(kGuideStart), 0u);
  const std::string reason = "两台手机报告同一个序列号，本批未配置：一次只接其中一台，另开一批分别配置";
  EXPECT_EQ(both.csv(), std::string(kCsvHeader) + "1,\"=\"\"A1\"\"\",,,未执行,未执行,0," + reason + "\r\n");
  EXPECT_TRUE(both.out().ends_with("\n==== 本批结束：完成 0 台，未完成 1 台 ====\n    未完成的手机：\n    #1 A1  " + reason + "\n"))
      << both.out();
}

TEST(Batch, UnauthorizedPhoneIsNamedAtOnceAndTakenWhenAllowed) {
  BatchWorld b;
  b.phones.phones["X9"];
  b.phones.listings = {"X9\tunauthorized", "X9\tunauthorized", "X9\tno permissions (user in plugdev group)",
                       "X9\tdevice"};
  b.console.type("n");
  b.console.type("n");
  EXPECT_EQ(b.run(), 0);
  // A scan every second: each change is named as it is seen, between the dots of the wait.
  EXPECT_NE(b.out().find(std::string(kPhonesOpening) + "    [#1 X9] " + kHintUnauthorized + "\n.\n    [#1 X9] " +
                         kHintNoPermissions + "\n    [#1 X9] 目标设备: Pixel 7"),
            std::string::npos)
      << b.out();
  EXPECT_EQ(b.out().find(kGuideStart), std::string::npos);
}

TEST(Batch, NoPhoneAtAllWaitsWithTheGuideOncePerBatch) {
  BatchWorld b;
  b.console.type("n");  // standard mode
  b.console.type("y");  // wait another 45 seconds after the guide
  // There is no third answer. The second wait question meets the end of the input, which closes
  // the batch instead of asking for ever.
  EXPECT_EQ(b.run(), 0);
  const std::string& out = b.out();
  EXPECT_NE(out.find(std::string(kPhonesOpening) + std::string(16, '.') + "\n" + kGuideStart), std::string::npos);
  // Two full waits pass without a phone, and the guide is shown after the first one. The question
  // comes after both.
  EXPECT_EQ(b.count(kGuideStart), 1u);
  EXPECT_EQ(b.count(kWaitQuestion), 2u);
  EXPECT_TRUE(out.ends_with(std::string(kWaitQuestion) + "\n>>> 批量汇总\n    本批没有处理任何手机\n"
                            "\n==== 本批结束：没有配置任何手机 ====\n"))
      << out;
  // With no phone to record, no summary file is made, so the output names none either.
  EXPECT_FALSE(std::filesystem::exists(b.csvPath()));
}

TEST(Batch, HandledPhoneStillAttachedIsNamedInsteadOfTheGuide) {
  BatchWorld b;
  b.phones.phones["A1"];
  b.phones.listings = {"A1\tdevice"};
  // Standard mode, then one more wait, then the end. With A1 finished, the first wait question
  // comes without dots before it; the row of dots belongs to the wait that the "y" asked for.
  for (const char* answer : {"n", "y", "n"}) b.console.type(answer);
  EXPECT_EQ(b.run(), 0);
  EXPECT_NE(b.out().find(std::string(kWaitQuestion) + std::string(16, '.') +
                         "\n    [#1 A1] 本批已配置过这台手机；如需重新配置，请另开一批\n" + kWaitQuestion),
            std::string::npos)
      << b.out();
  EXPECT_EQ(b.out().find(kGuideStart), std::string::npos);
}

TEST(Batch, ManualAdviceWhenEveryPhoneWasAlreadyUpToDate) {
  BatchWorld b;
  b.phones.phones["NEW"].installedVersion = 215;
  b.phones.listings = {"NEW\tdevice"};
  // No answers are scripted, so each question meets the end of the input. The batch still runs
  // through in standard mode and ends normally.
  EXPECT_EQ(b.run(), 0);
  EXPECT_NE(b.out().find(std::string("\n") + kManualAdvice + "\n>>> 批量汇总\n"), std::string::npos) << b.out();
}

// 1.6 seconds becomes 2 and 1.4 becomes 1. Cutting would give 1 for both, and rounding up would
// give 2 for both. The phones have to run one after the other here: in parallel, each one's step
// of the shared clock could be added to the other's time.
TEST(Batch, SecondsAreRoundedNotCut) {
  BatchWorld b;
  b.phones.phones["A1"].onInstall = [&] { b.clock.advance(1600ms); };
  b.phones.phones["B2"].onInstall = [&] { b.clock.advance(1400ms); };
  b.phones.listings = {"A1\tdevice\nB2\tdevice"};
  EXPECT_EQ(b.run(), 0);
  EXPECT_NE(b.out().find("    [#1 A1] 完成（用时 2 秒）\n"), std::string::npos) << b.out();
  EXPECT_NE(b.out().find("    [#2 B2] 完成（用时 1 秒）\n"), std::string::npos);
}

// A listing that fails (another program restarting the adb server) is tried again: three
// tries, 5 seconds apart, said in one line. A try that answers lets the batch go on; when none
// does, the batch ends on an error, with status 1, and what was done is kept.
TEST(Batch, FailedListingIsTriedAgainBeforeTheBatchEndsOnAnError) {
  for (int failing : {2, 3}) {
    BatchWorld b;
    b.phones.phones["A1"];
    b.phones.phones["B2"];
    b.phones.listings = {"A1\tdevice", "A1\tdevice\nB2\tdevice"};
    std::atomic<int> listings{0};
    std::vector<TimePoint> tried;
    b.w.processes.handler = [&](const ProcessCall& c) {
      if (c.args == Lines{"devices"}) {
        const int n = ++listings;
        tried.push_back(b.clock.now());
        if (n >= 2 && n < 2 + failing) {
          ProcessResult fault = exited(1);
          fault.errorOutput = "error: protocol fault (couldn't read status)\n";
          return fault;
        }
      }
      return b.phones(c);
    };
    for (const char* answer : {"n", "y", "n"}) b.console.type(answer);
    const int status = b.run();
    const std::string retry =
        "    执行 adb devices 失败: error: protocol fault (couldn't read status)（稍后重试，共试 3 次）\n";
    EXPECT_EQ(b.count(retry), 1u) << b.out();
    ASSERT_GE(tried.size(), 4u);
    EXPECT_EQ(tried[2] - tried[1], Duration(5s));
    if (failing == 2) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(b.count("[失败]"), 0u);
      EXPECT_NE(b.out().find("    [#2 B2] 完成"), std::string::npos) << b.out();
      EXPECT_TRUE(b.out().ends_with("\n==== 本批结束：2 台全部完成 ====\n")) << b.out();
      continue;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(tried[3] - tried[1], Duration(10s));
    EXPECT_LT(b.out().find(retry), b.out().find("    [失败] 执行 adb devices 失败: error: protocol fault"));
    EXPECT_EQ(b.count("    [失败] 执行 adb devices 失败"), 1u);
    EXPECT_TRUE(b.out().ends_with("\n==== 本批因错误结束：完成 1 台，未完成 0 台 ====\n")) << b.out();
    EXPECT_EQ(b.csv(), std::string(kCsvHeader) + "1,\"=\"\"A1\"\"\",Pixel 7,14,成功,标准模式,0,\r\n");
  }
}

TEST(Batch, PhoneOutputIsMadePrintable) {
  BatchWorld b;
  b.phones.phones["E\x1b]0;x\x07"].model = "Evil\x1b[2J\rPhone\xff";
  // A refusal whose text carries controls: its failure line, its record and the list of the
  // phones not done show them defused.
  b.phones.phones["F2"].installs = {exited(1, "adb: failed to install: Failure [\x1b[31mINSTALL_FAILED_X\x07]")};
  // A state nobody knows, with an escape in it: named, defused, on screen and on record.
  b.phones.listings = {"E\x1b]0;x\x07\tdevice\nF2\tdevice\nG3\tbootloader\x1b[2J"};
  b.console.type("n");
  b.console.type("n");
  EXPECT_EQ(b.run(), 0);
  EXPECT_NE(b.out().find("    [#3 G3] 手机处于「bootloader?[2J」状态，暂不能配置"), std::string::npos) << b.out();
  EXPECT_NE(b.out().find("    #2 F2  安装失败: adb: failed to install: Failure [?[31mINSTALL_FAILED_X?]"), std::string::npos)
      << b.out();
  EXPECT_EQ(b.out().find('\x1b'), std::string::npos);
  EXPECT_EQ(b.out().find('\r'), std::string::npos);
  // Like the single run's, the line shows the model's first line only.
  EXPECT_NE(b.out().find("    [#1 E?]0;x?] 目标设备: Evil?[2J…, Android 14"), std::string::npos)
      << b.out();
  EXPECT_EQ(b.csv().find('\x1b'), std::string::npos);
}

// A phone configured before refuses a second device owner: ours, it is done, not failed.
TEST(Batch, PhoneWhoseOwnerIsOursAlreadyIsDone) {
  BatchWorld b;
  FakePhone& again = b.phones.phones["R1"];
  again.installedVersion = 215;
  again.isOwner = true;
  again.owner = exited(255);
  again.owner.errorOutput =
      "Exception occurred while executing 'set-device-owner':\njava.lang.IllegalStateException: Trying to set the "
      "device owner (ComponentInfo{com.talvorn.guard/com.talvorn.guard.GuardAdmin}), but device owner "
      "(ComponentInfo{com.talvorn.guard/com.talvorn.guard.GuardAdmin}) is already set.\n";
  b.phones.listings = {"R1\tdevice"};
  b.console.type("y");
  b.console.type("n");
  EXPECT_EQ(b.run(), 0);
  EXPECT_NE(b.out().find("    [#1 R1] 深度模式此前已激活（Talvorn已是这台手机的设备所有者）\n"
                         "    [#1 R1] [1/3] APP 已安装:        ✔\n"
                         "    [#1 R1] [2/3] Device Owner 激活: ✔\n"
                         "    [#1 R1] 完成（用时 0 秒）\n"),
            std::string::npos)
      << b.out();
  EXPECT_EQ(b.out().find("降级提示"), std::string::npos);
  EXPECT_EQ(b.csv(), std::string(kCsvHeader) + "1,\"=\"\"R1\"\"\",Pixel 7,14,已是最新,已激活,0,\r\n");
}

TEST(Batch, TargetLineClipsTheModelLikeTheSingleRun) {
  BatchWorld b;
  b.phones.phones["L1"].model = std::string(5000, 'M');
  b.phones.listings = {"L1\tdevice"};
  EXPECT_EQ(b.run(), 0);
  EXPECT_NE(b.out().find("    [#1 L1] 目标设备: " + std::string(200, 'M') + "…, Android 14 (SDK 34)\n"), std::string::npos)
      << b.out().substr(0, 2000);
  EXPECT_EQ(b.out().find(std::string(201, 'M')), std::string::npos);
}

TEST(Batch, WorkerThatCannotStartIsConfiguredOnTheMainThread) {
  BatchWorld b;
  b.options.parallelPhones = 16;
  int refusals = 0;
  // Drops the work and reports that no thread was started, so the batch has to do the work itself.
  b.options.startThread = [&](std::function<void()>) {
    ++refusals;
    return false;
  };
  b.phones.phones["A1"];
  b.phones.phones["B2"].installs = {exited(1, kRefused)};
  b.phones.listings = {"A1\tdevice\nB2\tdevice"};
  for (const char* answer : {"n", "y", "n"}) b.console.type(answer);
  EXPECT_EQ(b.run(), 0);
  // One attempt for each phone: after the first refusal the batch still tries to start a thread
  // for the second.
  EXPECT_EQ(refusals, 2);
  // The question also works when the phone is configured on the thread that reads the answers. A
  // design in which a worker waits for the main thread would stand still here.
  EXPECT_NE(b.out().find("    [#2 B2] " + std::string(kRetryQuestion) + "    [#2 B2] 安装成功\n"), std::string::npos)
      << b.out();
  EXPECT_TRUE(b.out().ends_with("\n==== 本批结束：2 台全部完成 ====\n"));
}

TEST(Batch, InterruptWhilePhonesWorkRecordsThemAsInterrupted) {
  BatchWorld b;
  b.options.parallelPhones = 16;
  // A1 is done; B2 is installing when the interrupt comes, and stays so until the batch
  // has ended.
  std::mutex m;
  std::condition_variable cv;
  bool batchOver = false;
  b.phones.phones["B2"].onInstall = [&] {
    b.fs.waitForRenames(1);  // A1's record is in
    b.clock.advance(5s);      // B2's time so far stays on record
    b.interrupts->interrupted = true;
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return batchOver; });
  };
  b.phones.phones["A1"];
  b.phones.listings = {"A1\tdevice\nB2\tdevice"};
  b.console.type("n");
  int status = -1;
  try {
    b.run();
  } catch (const FakeExit& e) {
    status = e.status;  // B2's worker is still busy: the process ends with the status
  }
  {
    std::lock_guard<std::mutex> lock(m);
    batchOver = true;
  }
  cv.notify_all();
  b.joinWorkers();
  EXPECT_EQ(status, 130);
  EXPECT_EQ(b.interrupts->arms, 1);
  EXPECT_EQ(b.interrupts->settles, 1);
  const std::string& out = b.out();
  EXPECT_NE(out.find("\n    已收到中断，本批结束：进行中的手机记为「已中断」\n"), std::string::npos) << out;
  // B2 keeps the model and version it had answered.
  EXPECT_NE(out.find("    2     B2      Pixel 7  14            已中断    已中断    5           "
                     "配置中途被中断，请另开一批重新配置这台手机\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("\n==== 本批已中断：完成 1 台，未完成 1 台 ====\n    未完成的手机：\n"
                            "    #2 B2  配置中途被中断，请另开一批重新配置这台手机\n"))
      << out;
  // B2's late lines never reach the screen.
  EXPECT_EQ(out.find("    [#2 B2] 安装成功"), std::string::npos);
  EXPECT_EQ(b.csv(), std::string(kCsvHeader) + "1,\"=\"\"A1\"\"\",Pixel 7,14,成功,标准模式,0,\r\n" +
                         "2,\"=\"\"B2\"\"\",Pixel 7,14,已中断,已中断,5,配置中途被中断，请另开一批重新配置这台手机\r\n");
  EXPECT_EQ(b.filesInWorkDir(), 1u);
}

// The interrupt ends the running phones' adb clients: the one installing comes back, is
// recorded as interrupted with what it had read, and the batch returns on its own.
TEST(Batch, InterruptEndsTheRunningPhonesCommands) {
  BatchWorld b;
  b.phones.phones["B2"].model = "Redmi Note 12";
  b.phones.listings = {"B2\tdevice"};
  std::atomic<bool> ended{false};
  b.w.processes.handler = [&](const ProcessCall& c) {
    if (c.args.size() >= 3 && c.args[2] == "install") {
      b.clock.advance(7s);
      b.interrupts->interrupted = true;
      return runUntilStopped(c, ended);
    }
    return b.phones(c);
  };
  b.console.type("n");
  EXPECT_EQ(b.run(), 130);
  EXPECT_TRUE(ended);
  EXPECT_EQ(b.csv(), std::string(kCsvHeader) +
                         "1,\"=\"\"B2\"\"\",Redmi Note 12,14,已中断,已中断,7,配置中途被中断，请另开一批重新配置这台手机\r\n");
  EXPECT_TRUE(b.out().ends_with("\n==== 本批已中断：完成 0 台，未完成 1 台 ====\n    未完成的手机：\n"
                                "    #1 B2  配置中途被中断，请另开一批重新配置这台手机\n"))
      << b.out();
}

// An interrupt while a phone's question is open and another phone installs: the asking
// phone is answered "no more" so that its worker ends too, and the answer the reader brings
// back meanwhile is let go (it is nobody's now).
TEST(Batch, InterruptWithAPhonesQuestionOpenEndsEveryWorker) {
  BatchWorld b;
  b.options.parallelPhones = 16;
  b.phones.phones["A1"].installs = {exited(1, kRefused)};
  b.phones.phones["B2"];
  b.phones.listings = {"A1\tdevice\nB2\tdevice"};
  std::mutex m;
  std::condition_variable cv;
  bool stopSeen = false, readDone = false;
  std::atomic<bool> ended{false};
  b.w.processes.handler = [&](const ProcessCall& c) {
    if (c.args.size() >= 3 && c.args[1] == "B2" && c.args[2] == "install") {
      b.console.waitFor("    [#1 A1] " + std::string(kRetryQuestion));
      b.interrupts->interrupted = true;
      while (!c.options.stop()) std::this_thread::yield();
      {
        std::unique_lock<std::mutex> lock(m);
        stopSeen = true;
        cv.notify_all();
        cv.wait(lock, [&] { return readDone; });  // the reader's line is on its way meanwhile
      }
      ended = true;
      ProcessResult r = exited(0);
      r.exitCode = -1;
      r.stopped = true;
      return r;
    }
    return b.phones(c);
  };
  b.console.onRead = [&] {
    if (b.console.reads != 1) return;  // A1's question
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return stopSeen; });
  };
  b.console.type("n");
  b.console.type("y");
  // The read returns as soon as the stop is seen; B2 comes back once that read is done, so
  // the reader's line reaches the batch while it waits for B2's record.
  std::thread readWatch([&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return stopSeen; });
    lock.unlock();
    b.console.waitForReads(2);
    lock.lock();
    readDone = true;
    cv.notify_all();
  });
  EXPECT_EQ(b.run(), 130);
  readWatch.join();
  EXPECT_TRUE(ended);
  EXPECT_NE(b.csv().find("1,\"=\"\"A1\"\"\",Pixel 7,14,"), std::string::npos) << b.csv();
  EXPECT_NE(b.csv().find("2,\"=\"\"B2\"\"\",Pixel 7,14,已中断,已中断,"), std::string::npos) << b.csv();
}

TEST(Batch, InterruptAtTheWaitQuestionEndsLikeNo) {
  BatchWorld b;
  b.phones.phones["A1"];
  b.phones.listings = {"A1\tdevice"};
  b.console.type("n");  // standard mode
  // The hook runs before a read is counted, so a count of 1 means that the second question is
  // being read; the first was about deep mode.
  b.console.onRead = [&] {
    if (b.console.reads == 1) b.interrupts->interrupted = true;  // the wait question's read
  };
  b.console.type("y");  // what the read would have given, had nothing come
  // No worker is busy this time, so the status is returned and no exit is thrown. The "y" is read
  // but does not prolong the wait.
  EXPECT_EQ(b.run(), 130);
  EXPECT_TRUE(b.out().ends_with("\n==== 本批已中断：完成 1 台，未完成 0 台 ====\n")) << b.out();
  EXPECT_EQ(b.csv(), std::string(kCsvHeader) + "1,\"=\"\"A1\"\"\",Pixel 7,14,成功,标准模式,0,\r\n");
}

// Explorer comes from the system's Windows folder, whatever SystemRoot says.
TEST(Batch, OwnWindowOnWindowsOffersToShowTheSummaryFile) {
  for (bool ownWindow : {true, false}) {
    BatchWorld b;
    b.ctx.sys.platform = kWindowsPlatform;
    b.w.env.windowsDir = "D:\\WINDOWS";
    b.w.env.vars["SystemRoot"] = "C:\\Users\\Public\\Downloads";
    b.console.ownWindow = ownWindow;
    b.console.inputTerminal = true;
    b.phones.phones["A1"];
    b.phones.listings = {"A1\tdevice"};
    for (const char* answer : {"n", "n", "y"}) b.console.type(answer);
    EXPECT_EQ(b.run(), 0);
    const std::string csv = b.csvPath();
    Lines explorer;
    for (const ProcessCall& c : b.w.processes.calls) {
      if (c.program == "D:\\WINDOWS\\explorer.exe") explorer = c.args;
      EXPECT_EQ(c.program.find("Public"), std::string::npos) << c.program;
    }
    if (ownWindow) {
      EXPECT_TRUE(b.out().ends_with("    汇总表已保存: " + csv + "\n    日志已保存: " + b.logPath() +
                                    "\n\n==== 本批结束：1 台全部完成 ====\n"
                                    "    打开汇总表所在的文件夹？ (y/n): "))
          << b.out();
      EXPECT_EQ(explorer, (Lines{"/select,", csv}));
    } else {
      EXPECT_TRUE(b.out().ends_with("\n==== 本批结束：1 台全部完成 ====\n")) << b.out();
      EXPECT_TRUE(explorer.empty());
    }
  }
  // Not after an interrupt: the window is going, nobody is there to answer.
  BatchWorld b;
  b.ctx.sys.platform = kWindowsPlatform;
  b.w.env.windowsDir = "D:\\WINDOWS";
  b.console.ownWindow = b.console.inputTerminal = true;
  b.phones.phones["A1"];
  b.phones.listings = {"A1\tdevice"};
  b.phones.phones["A1"].onInstall = [&] { b.interrupts->interrupted = true; };
  b.console.type("n");
  EXPECT_EQ(b.run(), 130);
  EXPECT_EQ(b.out().find("打开汇总表所在的文件夹"), std::string::npos) << b.out();
}

// The file system where writing or renaming the summary's temporary file fails.
class FailingCsvFs : public testing::ForwardingFs {
 public:
  // One flag selects which of the two steps fails: true gives a disk with no room, false a rename
  // that is refused.
  FailingCsvFs(Fs& real, bool failWrite) : ForwardingFs(real), full_(real), failWrite_(failWrite) {}
  Status createFile(const std::string& p, unsigned perm, bool rw, CreateMode mode,
                    std::unique_ptr<WritableFile>& out) override {
    if (!failWrite_) return real_.createFile(p, perm, rw, mode, out);
    return full_.createFile(p, perm, rw, mode, out);  // its files count on its room: it must outlive them
  }
  Status rename(const std::string& a, const std::string& b) override {
    // Matches the temporary summary file by its ending, so other renames still work. The summary
    // is first written under this name and then renamed to its final one.
    if (!failWrite_ && a.ends_with(".csv.tmp")) return Error("rename: permission denied");
    return real_.rename(a, b);
  }

 private:
  testing::FullDisk full_;
  bool failWrite_;
};

TEST(Batch, SummaryFileThatCannotBeWrittenLeavesNoTemporaryFile) {
  for (bool failWrite : {true, false}) {
    BatchWorld b;
    FailingCsvFs fs(*b.w.fs, failWrite);
    // Built by hand, because the context inside BatchWorld is already bound to its own file
    // system.
    Context ctx{System{b.console, b.w.processes, b.w.http, fs, b.clock, b.w.env, b.w.elevation, b.w.ports}, Session{}};
    b.phones.phones["A1"];
    b.phones.listings = {"A1\tdevice"};
    std::vector<stepEntry> setup;
    // The phones have been configured by then, so a summary that cannot be saved is reported but
    // does not change the status.
    EXPECT_EQ(runBatch(ctx, setup, b.options), 0);
    EXPECT_NE(b.out().find(failWrite ? "    [失败] 保存汇总表失败: write: no space left on device\n"
                                     : "    [失败] 保存汇总表失败: rename: permission denied\n"),
              std::string::npos)
        << b.out();
    // Zero means that neither the summary nor its temporary file is left, whichever step failed.
    EXPECT_EQ(b.filesInWorkDir(), 0u) << failWrite;
  }
}

TEST(Batch, SetupFollowsThePipelineAndTheRelaunchStaysABatch) {
  {  // A failed setup step asks the pipeline's question; no ends the program normally.
    BatchWorld b;
    std::vector<stepEntry> setup{{"下载学生端 APK", [](Context&) -> Status { return Error("清单中无 APK 条目"); }}};
    // Uses the plain World with its own console and default options, since the batch ends before
    // it looks for a phone. No answer is scripted, and the end of the input counts as no.
    EXPECT_EQ(runBatch(b.w.ctx, setup), 0);
    EXPECT_EQ(b.w.console.out, std::string(kBatchBanner) +
                                   "\n>>> 下载学生端 APK\n    [失败] 清单中无 APK 条目\n是否继续后续步骤？ (y/n): 已中止。\n");
    EXPECT_TRUE(b.w.processes.calls.empty());
  }
  {  // The work directory that cannot be made is still the one fatal error.
    BatchWorld b;
    // A regular file under the work directory's name makes creating that directory fail.
    std::ofstream(b.tmp / "talvorn") << "a file in the way";
    EXPECT_EQ(b.run(), 1);
    EXPECT_TRUE(b.out().starts_with(std::string(kBatchBanner) + "错误: 创建工作目录失败: "));
  }
  {  // Step 1 asks Windows to start the batch again, elevated.
    World w;
    w.elevation.admin = false;
    w.elevation.relaunchAccepted = true;
    std::vector<stepEntry> setup = batchSetupSteps();
    ASSERT_EQ(setup.size(), 3u);
    // The names are joined and compared as one string, which fixes their order as well.
    EXPECT_EQ(setup[0].name + setup[1].name + setup[2].name,
              "检查管理员权限准备 ADB（下载/缓存校验）下载学生端 APK");
    EXPECT_THROW((void)setup[0].run(w.ctx), FakeExit);
    // The batch's own first step passes the batch switch on, or the elevated copy would start as
    // an ordinary run. Calling stepAdmin directly passes nothing, which is right for the ordinary
    // run.
    EXPECT_EQ(w.elevation.relaunchArgs, Lines{"--batch"});
    EXPECT_THROW((void)stepAdmin(w.ctx), FakeExit);
    EXPECT_EQ(w.elevation.relaunchArgs, Lines{});
  }
}

// The file system where the summary's first `failing` renames fail.
class FlakyCsvFs : public testing::ForwardingFs {
 public:
  FlakyCsvFs(Fs& real, int failing) : ForwardingFs(real), failing_(failing) {}
  Status rename(const std::string& a, const std::string& b) override {
    if (a.ends_with(".csv.tmp") && failing_-- > 0) return Error("rename: permission denied");
    return real_.rename(a, b);
  }

 private:
  std::atomic<int> failing_;
};

TEST(Batch, SummaryFileThatCannotBeSavedMidBatchIsSaidOnceAtOnceAndTriedAgain) {
  BatchWorld b;
  FlakyCsvFs fs(*b.w.fs, 2);
  Context ctx{System{b.console, b.w.processes, b.w.http, fs, b.clock, b.w.env, b.w.elevation, b.w.ports}, Session{}};
  for (const char* serial : {"A1", "B2", "C3"}) b.phones.phones[serial];
  b.phones.listings = {"A1\tdevice\nB2\tdevice\nC3\tdevice"};
  std::vector<stepEntry> setup;
  EXPECT_EQ(runBatch(ctx, setup, b.options), 0);
  const std::string said = "    [失败] 汇总表暂未能保存（" + b.csvPath() + "）: rename: permission denied；下一台手机完成后再试\n";
  EXPECT_EQ(b.count("暂未能保存"), 1u) << b.out();
  EXPECT_NE(b.out().find("    [#1 A1] 完成（用时 0 秒）\n" + said), std::string::npos) << b.out();
  EXPECT_NE(b.out().find("    汇总表已保存: " + b.csvPath() + "\n"), std::string::npos);
  EXPECT_EQ(b.csv().substr(0, std::string(kCsvHeader).size()), kCsvHeader);
  EXPECT_EQ(b.filesInWorkDir(), 1u);
}

TEST(Batch, SummaryFileNamesDoNotReplaceEachOther) {
  BatchWorld b;
  std::filesystem::create_directories(b.workDir());
  // Takes the name that this batch would use, as a batch begun in the same second would.
  std::ofstream(b.csvPath()) << "an earlier batch";
  b.phones.listings = {"A1\tdevice"};
  b.phones.phones["A1"];
  EXPECT_EQ(b.run(), 0);
  // The second file of the same second gets "-2"; the first has no number.
  const std::string second = b.workDir() + "/talvorn-batch-20240902-080509-2.csv";
  EXPECT_NE(b.out().find("    汇总表已保存: " + second + "\n"), std::string::npos);
  EXPECT_EQ(b.csv(), "an earlier batch");
  EXPECT_TRUE(std::filesystem::exists(second));
}

// The board never wraps: every line fits the window less one column, at 80 and at 120; the
// phones that need the teacher come first, each with what to do, then the running ones.
TEST(BatchBoard, LinesFitTheWindowAndNameWhatEachPhoneNeeds) {
  const std::string longSerial(60, 'S');
  std::vector<BoardPhone> phones = {
      {"#3 C3", BoardPhone::Need::NotAllowed, "解锁手机，在「允许 USB 调试」弹窗中点「允许」", 0},
      {"#2 B2", BoardPhone::Need::Asking, "安装", 4},
      {"#20 " + longSerial, BoardPhone::Need::Stalled, "安装", 95},
      {"#5 E5", BoardPhone::Need::Failed, "手机上未允许安装：在手机的安装确认弹窗上点「允许」或「继续安装」，然后重新安装", 0},
      {"#1 A1", BoardPhone::Need::Running, "安装", 5},
      {"#4 D4", BoardPhone::Need::Running, "读取手机信息", 1},
  };
  for (size_t columns : {80u, 120u}) {
    SCOPED_TRACE(columns);
    const Lines lines = boardLines(BoardCounts{3, 1, 3, 1}, phones, columns);
    ASSERT_EQ(lines.size(), 6u);
    for (const std::string& line : lines) EXPECT_LT(displayWidth(line), columns) << line;
    EXPECT_TRUE(lines[0].starts_with("  [本批] 完成 3 台，未完成 1 台，进行中 3 台，等待 1 台")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("  #3 C3  未就绪：解锁手机")) << lines[1];
    EXPECT_EQ(lines[2], "  #2 B2  等待回答：见下方问题");
    EXPECT_TRUE(lines[3].starts_with("  #20 SSSS")) << lines[3];
    EXPECT_TRUE(lines[4].starts_with("  #5 E5  ✘ 手机上未允许安装")) << lines[4];
    EXPECT_TRUE(lines[5].starts_with("  进行中：#1 A1 安装 5 秒；#4 D4")) << lines[5];
  }
  // At 120 the stalled phone's advice is there in full.
  EXPECT_NE(boardLines({}, {{"#20 X", BoardPhone::Need::Stalled, "安装", 95}}, 120)[1].find(
                "95 秒无进展（安装）：" + stallAdvice("安装")),
            std::string::npos);
  // More than a screenful of needs is counted, not listed.
  std::vector<BoardPhone> many(kBoardNeeds + 3, BoardPhone{"#9 Z", BoardPhone::Need::Failed, "x", 0});
  const Lines cut = boardLines({}, many, 80);
  EXPECT_EQ(cut.size(), kBoardNeeds + 2);
  EXPECT_EQ(cut.back(), "  另有 3 台需要处理（见上方各行）");
}

// On a terminal that redraws, the board is taken off before each line and drawn again under
// it, in place: the cursor goes back up over exactly the board's lines.
TEST(BatchBoard, RedrawnInPlaceUnderEachLine) {
  FakeConsole term;
  term.outputTerminal = term.ansi = true;
  term.windowColumns = 80;
  testing::FakeClock clock;
  BatchConsole out(term, clock);
  ASSERT_TRUE(out.boardShown());
  out.setBoard({"  [本批] 一", "  进行中：#1 A1 安装 1 秒"}, "");
  EXPECT_EQ(term.out, "  [本批] 一\n  进行中：#1 A1 安装 1 秒");
  term.out.clear();
  out.write("    [#1 A1] ✔ Pixel 7 Android 14 用时 9 秒\n");
  EXPECT_EQ(term.out, "\r\x1b[1A\x1b[J    [#1 A1] ✔ Pixel 7 Android 14 用时 9 秒\n  [本批] 一\n  进行中：#1 A1 安装 1 秒");
  term.out.clear();
  // A question is the board's last line; after the typed answer the board is one line taller.
  term.inputTerminal = true;
  out.setBoard({"  [本批] 二"}, "    [#2 B2] 重新安装？ (y/n): ");
  EXPECT_EQ(term.out, "\r\x1b[1A\x1b[J  [本批] 二\n    [#2 B2] 重新安装？ (y/n): ");
  term.out.clear();
  out.answered();
  out.setBoard({"  [本批] 三"}, "");
  EXPECT_EQ(term.out, "\r\x1b[2A\x1b[J  [本批] 三");
  // A line wider than the window is cut, never wrapped.
  term.out.clear();
  out.setBoard({std::string(200, 'x')}, "");
  EXPECT_EQ(term.out, "\r\x1b[J" + std::string(78, 'x') + "…");
  // On a pipe nothing of it is drawn.
  FakeConsole pipe;
  BatchConsole piped(pipe, clock);
  piped.setBoard({"  [本批] 一"}, "");
  piped.write("line\n");
  EXPECT_EQ(pipe.out, "line\n");
}

// A cell is quoted when it holds a comma, a quote or a line break. One that starts with =, +, - or
// @ gets an apostrophe first, so that a spreadsheet does not run it as a formula; "@x,y" needs
// both. In the serial column a"b,=c first becomes the formula ="a""b,=c", and CSV quoting then
// doubles all four of those quotes.
TEST(BatchReport, CsvCells) {
  struct Case {
    std::string cell, want;
  } cases[] = {
      {"Pixel 7", "Pixel 7"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
      {"+1", "'+1"},
      {"-", "'-"},
      {"@x,y", "\"'@x,y\""},
      {"中文，全角逗号", "中文，全角逗号"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(csvBytes({{c.cell, "7"}}), "\xEF\xBB\xBF" + c.want + ",7\r\n") << c.cell;
  // Serials stay text in a spreadsheet: digits keep their zeros and every digit, whatever
  // the serial holds.
  EXPECT_EQ(csvBytes({{"序号", "序列号"}, {"1", "0123456789012345678"}, {"2", "a\"b,=c"}}, 1),
            "\xEF\xBB\xBF序号,序列号\r\n1,\"=\"\"0123456789012345678\"\"\"\r\n2,\"=\"\"a\"\"\"\"b,=c\"\"\"\r\n");
}

TEST(BatchReport, TableColumnsLineUpWithWideCharacters) {
  // The first column is 8 wide because of ABCDEFGH, plus a gap of 2. 序列号 takes 6 columns, so four
  // blanks follow it. The row with an empty last cell ends right after its text, with no blanks
  // behind it.
  EXPECT_EQ(formatTable({{"序列号", "型号", "说明"}, {"ABCDEFGH", "小米 14", ""}, {"X", "Pixel", "原因"}}),
            "    序列号    型号     说明\n"
            "    ABCDEFGH  小米 14\n"
            "    X         Pixel    原因\n");
  // East Asian characters and full-width brackets count as two columns, symbols such as the tick
  // as one. A byte that is not valid UTF-8 still takes one column.
  struct Case {
    std::string text;
    size_t width;
  } cases[] = {{"abc", 3}, {"序列号", 6}, {"（秒）", 6}, {"「」", 4}, {"✔ ·", 3}, {"한글", 4}, {"\xFF", 1}};
  for (const Case& c : cases) EXPECT_EQ(displayWidth(c.text), c.width) << c.text;
}

TEST(BatchReport, OneLineAndFileName) {
  EXPECT_EQ(shownLine("  Performing Streamed Install\r\n\nadb: failed  \n"), "Performing Streamed Install adb: failed");
  EXPECT_EQ(shownLine("一二三四五", 3), "一二三…");
  EXPECT_EQ(shownLine("一二三", 3), "一二三");
  EXPECT_EQ(shownLine("a\tb\x1b[2J\x07"), "a b?[2J?");
  const std::tm t = testing::FakeClock::calendar(2025, 1, 31, 23, 59, 5);
  EXPECT_EQ(csvFileName(t, 1), "talvorn-batch-20250131-235905.csv");
  EXPECT_EQ(csvFileName(t, 3), "talvorn-batch-20250131-235905-3.csv");
}

TEST(PhoneTagConsole, EveryLineNamesThePhone) {
  FakeConsole inner({"y"});
  PhoneTagConsole tagged(inner, "R1");
  // Four blanks of indent are replaced by the tag with its own four, and what goes beyond them
  // stays: the six before ① leave two after the label.
  tagged.write("    安装成功\n      ① 保持\n");
  // A continuation line without indent still gets the tag, while an empty line stays empty.
  tagged.write("    [失败] 安装失败: first\nsecond\n\n");
  // A question leaves its line open. Reading the answer ends that line for the console, so the
  // next text is tagged again even though no line break was written.
  tagged.write("    重新安装？ (y/n): ");
  EXPECT_EQ(tagged.readLine(), "y");
  tagged.write("    next\n");
  EXPECT_EQ(inner.out,
            "    [R1] 安装成功\n    [R1]   ① 保持\n"
            "    [R1] [失败] 安装失败: first\n    [R1] second\n\n"
            "    [R1] 重新安装？ (y/n):     [R1] next\n");
}

TEST(Devices, NotReadyPhonesByStateAndTheirHints) {
  // The long state of C is cut down to "no permissions", so that the hint can be found by it. D
  // shows that a blank separates serial and state as well as a tab does.
  DeviceScan scan = parseDeviceListing(
      "List of devices attached\nA\tdevice\nB\tunauthorized\nC\tno permissions (user in plugdev group); see "
      "[http://developer.android.com/tools/device.html]\nD offline\nE\trecovery\n");
  EXPECT_EQ(scan.ready, Lines{"A"});
  Lines states;
  for (const NotReadyPhone& p : scan.notReady) states.push_back(p.serial + "=" + p.state);
  EXPECT_EQ(states, (Lines{"B=unauthorized", "C=no permissions", "D=offline", "E=recovery"}));
  EXPECT_EQ(scan.listed, (Lines{"A", "B", "C", "D", "E"}));
  EXPECT_EQ(notReadyHint("unauthorized"), kHintUnauthorized);
  EXPECT_EQ(notReadyHint("no permissions"), kHintNoPermissions);
  EXPECT_EQ(notReadyHint("offline"), kHintOffline);
  // A state without advice of its own is named inside a general sentence.
  EXPECT_EQ(notReadyHint("recovery"), "手机处于「recovery」状态，暂不能配置：请将手机正常开机并解锁");
}

TEST(BatchLimits, EachPhoneCommandHasItsLimitAndAStalledPhoneIsAskedNoMore) {
  testing::FakeProcesses inner;
  inner.handler = [](const ProcessCall& c) {
    return c.options.timeout == Duration(60s) ? testing::timedOut() : exited(0, "ok");
  };
  Lines steps;
  PhoneProcesses p(inner, [&](const RunPurpose& purpose) { steps.push_back(purpose.what); });
  auto stated = [](const RunPurpose& purpose) {
    RunOptions o;
    o.purpose = purpose;
    return o;
  };
  EXPECT_EQ(p.run("adb", {"-s", "S", "install", "-r", "a.apk"}, Capture::Stdout, stated(kInstallApp)).output, "ok");
  EXPECT_EQ(p.run("adb", {"-s", "S", "shell", "dpm set-device-owner x/.A"}, Capture::Stdout, stated(kSetOwner)).output,
            "ok");
  EXPECT_EQ(p.stalled(), "");
  EXPECT_TRUE(
      p.run("adb", {"-s", "S", "shell", "getprop ro.product.model"}, Capture::Stdout, stated(kReadInfo)).timedOut);
  EXPECT_EQ(p.stalled(), "手机无响应：shell getprop ro.product.model 超过 1 分钟未返回");
  ProcessResult after = p.run("adb", {"-s", "S", "shell", "dpm list-owners"}, Capture::Stdout);
  EXPECT_FALSE(after.started);
  EXPECT_EQ(inner.calls.size(), 3u);
  EXPECT_EQ(inner.calls[0].options.timeout, Duration(10min));
  EXPECT_EQ(inner.calls[1].options.timeout, Duration(2min));
  // Told as each starts and as it ends (the phone answered: progress).
  EXPECT_EQ(steps, (Lines{"安装", "安装", "激活设备所有者", "激活设备所有者", "读取手机信息", "读取手机信息"}));
}

// The batch stops a phone: the run in progress is asked to stop at its beats, and none starts
// after.
TEST(BatchLimits, StoppedPhoneHasItsCommandEndedAndNoneStartedAfter) {
  testing::FakeProcesses inner;
  bool stop = false;
  inner.handler = [&](const ProcessCall& c) {
    EXPECT_GT(c.options.beat, Duration::zero());
    EXPECT_FALSE(c.options.stop());
    stop = true;
    EXPECT_TRUE(c.options.stop());
    ProcessResult r = exited(0);
    r.exitCode = -1;
    r.stopped = true;
    return r;
  };
  PhoneProcesses p(inner, nullptr, [&] { return stop; });
  EXPECT_TRUE(p.run("adb", {"-s", "S", "install", "-r", "a.apk"}, Capture::Stdout).stopped);
  EXPECT_TRUE(p.stoppedByBatch());
  EXPECT_FALSE(p.run("adb", {"-s", "S", "shell", "dpm list-owners"}, Capture::Stdout).started);
  EXPECT_EQ(inner.calls.size(), 1u);
}

}  // namespace
}  // namespace talvorn
