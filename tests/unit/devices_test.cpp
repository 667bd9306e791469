#include <gtest/gtest.h>

#include "adb/devices.h"
#include "adb_fakes.h"
#include "fakes.h"
#include "steps.h"

namespace talvorn {
namespace {

using namespace std::chrono_literals;
using testing::argLines;
using testing::exited;
using testing::FakeAdb;
using testing::notStarted;
using testing::World;

using Serials = std::vector<std::string>;

// A hint is given only when no phone is ready, and its rank ignores line order: unauthorized, then
// no permissions, then offline. In the no permissions rows a single space or tab must separate
// serial and state; a second or leading blank makes the line count for nothing. States are matched
// with case, so Device is not ready, and a line that begins with List is skipped even if a state
// follows.
TEST(DeviceListing, ReadyPhonesAndHints) {
  struct Case {
    const char* name;
    std::string listing;
    Serials ready;
    std::string hint;
  } cases[] = {
      {"header only", "List of devices attached\n\n", {}, ""},
      {"empty", "", {}, ""},
      {"ready beside unauthorized", "List of devices attached\nR1\tdevice\nU1\tunauthorized\n\n",
       {"R1"}, ""},
      {"unauthorized beats offline", "List of devices attached\nU1\tunauthorized\nO1\toffline\nU2\tunauthorized\n\n",
       {}, kHintUnauthorized},
      {"unauthorized beats no permissions", "U1 unauthorized\nP1\tno permissions (missing udev rules?)\n",
       {}, kHintUnauthorized},
      {"no permissions beats offline", "O1\toffline\nP1 no permissions; see [http://x]\n",
       {}, kHintNoPermissions},
      {"offline", "O1\toffline\n", {}, kHintOffline},
      {"no permissions after a tab",
       "List of devices attached\n0123456789ABCDEF\tno permissions (missing udev rules? user is in the "
       "plugdev group); see [http://developer.android.com/tools/device.html]\n\n",
       {}, kHintNoPermissions},
      {"no permissions after two spaces", "P1  no permissions\n", {}, ""},
      {"no permissions after a space and a tab", "P1 \tno permissions\n", {}, ""},
      {"no permissions after leading blanks", " P1 no permissions\n", {}, ""},
      {"CRLF line ends", "List of devices attached\r\nR1\tdevice\r\nR2\tdevice\r\n\r\n", {"R1", "R2"}, ""},
      {"CRLF unauthorized", "List of devices attached\r\nU1\tunauthorized\r\n\r\n", {}, kHintUnauthorized},
      {"serial beginning with List", "List of devices attached\nListX\tdevice\nListY\tunauthorized\n",
       {}, ""},
      {"order kept", "C\tdevice\nA\tdevice\nemulator-5554\tdevice\nB device\n",
       {"C", "A", "emulator-5554", "B"}, ""},
      {"daemon start lines", "* daemon not running; starting now at tcp:5037\n"
       "* daemon started successfully\nList of devices attached\nR1\tdevice\n\n", {"R1"}, ""},
      {"unknown states ignored", "R1\trecovery\nR2\tsideload\nR3\tbootloader\nR4\tDevice\n", {}, ""},
  };
  for (const Case& c : cases) {
    DeviceScan scan = parseDeviceListing(c.listing);
    EXPECT_EQ(scan.ready, c.ready) << c.name;
    EXPECT_EQ(scan.hint, c.hint) << c.name;
    EXPECT_FALSE(scan.error) << c.name;
  }
}

// The exit status outranks the output: the second case prints a listing with R1 ready but exits
// with 1, so R1 must not be offered.
TEST(ScanDevices, ListingThatCannotRunIsAnError) {
  struct Case {
    ProcessResult result;
    std::string cause;
  } cases[] = {
      {notStarted("/w/platform-tools/adb: No such file or directory"),
       "/w/platform-tools/adb: No such file or directory"},
      {exited(1, "List of devices attached\nR1\tdevice\n"), "exit status 1"},
  };
  for (const Case& c : cases) {
    World w;
    w.ctx.session.workDir = "/w";
    w.processes.handler = [&](const testing::ProcessCall&) { return c.result; };
    DeviceScan scan = scanDevices(w.ctx);
    ASSERT_TRUE(scan.error);
    EXPECT_EQ(scan.error->message(), "执行 adb devices 失败: " + c.cause);
    // The bare reason stays reachable as the cause, apart from the message that names the failed
    // command in front of it.
    ASSERT_NE(scan.error->cause(), nullptr);
    EXPECT_EQ(scan.error->cause()->message(), c.cause);
    EXPECT_TRUE(scan.ready.empty());
    EXPECT_EQ(scan.hint, "");
    ASSERT_EQ(w.processes.calls.size(), 1u);
    EXPECT_EQ(w.processes.calls[0].program, "/w/platform-tools/adb");
    EXPECT_EQ(w.processes.calls[0].args, Serials{"devices"});
    EXPECT_EQ(w.processes.calls[0].capture, Capture::Apart);
  }
}

// With this handler the clock moves only through the waits, which shows the bare rhythm: scan,
// compare the time with the deadline, then a dot and a 3 s sleep.
TEST(WaitDevices, InstantScansFor45Seconds) {
  World w;
  w.processes.handler = [](const testing::ProcessCall&) { return exited(0, "List of devices attached\n\n"); };
  DeviceScan r = waitDevices(w.ctx, 45s);
  EXPECT_TRUE(r.ready.empty());
  EXPECT_EQ(r.hint, "");
  EXPECT_FALSE(r.error);
  // Scans at 0, 3, ..., 48 s: the one at exactly 45 s is not yet past the deadline.
  EXPECT_EQ(w.processes.calls.size(), 17u);
  // One dot per wait, not per scan, and no line break after the last one.
  EXPECT_EQ(w.console.out, std::string(16, '.'));
  EXPECT_EQ(w.clock.sleeps, std::vector<Duration>(16, 3s));
}

TEST(WaitDevices, SlowScansStillEndSoonAfterTheDeadline) {
  World w;
  w.processes.handler = [&](const testing::ProcessCall&) {
    // The scan itself takes 20 s. The deadline is tested after a scan, not after the sleep: 43 s
    // is within 45, so a third scan still starts at 46 s and runs to 66 s.
    w.clock.advance(20s);
    return exited(0, "");
  };
  (void)waitDevices(w.ctx, 45s);
  // Scans end at 20, 43, 66 s.
  EXPECT_EQ(w.processes.calls.size(), 3u);
  EXPECT_EQ(w.console.out, "..");
}

// A listing that does not answer takes its 20 seconds: the dots go on while it runs, as the
// runner beats, one every 3 seconds; the batch's own scans show none.
TEST(WaitDevices, SilentListingShowsTheDotsWhileItRuns) {
  World w;
  w.processes.handler = [&](const testing::ProcessCall& c) {
    EXPECT_EQ(c.options.beat, Duration(3s));
    // The runner's beats over the 20 seconds: at 3, 6, ... 18.
    for (Duration waited = 3s; waited < c.options.timeout; waited += 3s) {
      if (c.options.onBeat) c.options.onBeat();
    }
    w.clock.advance(c.options.timeout);
    return testing::timedOut();
  };
  DeviceScan r = waitDevices(w.ctx, 45s);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "执行 adb devices 失败: 20 秒内没有应答");
  EXPECT_EQ(w.console.out, "......");

  World quiet;
  quiet.processes.handler = [](const testing::ProcessCall& c) {
    EXPECT_FALSE(c.options.onBeat);
    return exited(0, "");
  };
  (void)scanDevices(quiet.ctx);
  EXPECT_EQ(quiet.console.out, "");
}

TEST(WaitDevices, EarlyHintIsKeptUntilTheDeadline) {
  World w;
  w.processes.handler = [&](const testing::ProcessCall&) {
    // A call is recorded before the handler runs, so size() counts the current one: scans 1 and 2
    // report offline and scans 3 to 17 nothing, which must not wipe the hint.
    return exited(0, w.processes.calls.size() <= 2 ? "O1\toffline\n" : "");
  };
  DeviceScan r = waitDevices(w.ctx, 45s);
  EXPECT_EQ(r.hint, kHintOffline);
  EXPECT_EQ(w.processes.calls.size(), 17u);
}

TEST(WaitDevices, LaterHintReplacesEarlierOne) {
  World w;
  w.processes.handler = [&](const testing::ProcessCall&) {
    return exited(0, w.processes.calls.size() == 1 ? "O1\toffline\n" : "U1\tunauthorized\n");
  };
  EXPECT_EQ(waitDevices(w.ctx, 45s).hint, kHintUnauthorized);
}

// A failure is not waited out like a missing phone, and the hint gathered by scans 1 and 2 is
// dropped in favour of the error.
TEST(WaitDevices, FailingScanEndsTheWaitAtOnce) {
  World w;
  w.processes.handler = [&](const testing::ProcessCall&) {
    return w.processes.calls.size() < 3 ? exited(0, "U1\tunauthorized\n") : exited(1);
  };
  DeviceScan r = waitDevices(w.ctx, 45s);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "执行 adb devices 失败: exit status 1");
  EXPECT_EQ(r.hint, "");
  EXPECT_EQ(w.processes.calls.size(), 3u);
  EXPECT_EQ(w.console.out, "..");
}

// Three scans without a phone leave three dots; the fourth finds R1 and returns at once. The hint
// gathered so far is cleared, since a ready phone leaves nothing to explain.
TEST(WaitDevices, PhoneFoundEndsTheWaitOnTheSameLine) {
  World w;
  w.processes.handler = [&](const testing::ProcessCall&) {
    return exited(0, w.processes.calls.size() < 4 ? "U1\tunauthorized\n" : "U1\tunauthorized\nR1\tdevice\n");
  };
  DeviceScan r = waitDevices(w.ctx, 45s);
  EXPECT_EQ(r.ready, Serials{"R1"});
  EXPECT_EQ(r.hint, "");
  EXPECT_EQ(w.console.out, "...");
}

constexpr char kOpening[] = "    请用 USB 线连接手机（需已开启「开发者模式 + USB 调试」）\n";

// One Android phone per serial, answering its three properties.
void addPhone(FakeAdb& adb, const std::string& serial, const std::string& model,
              const std::string& sdk = "34", const std::string& release = "14") {
  // A value of ? makes the query fail with exit status 1. Other values end in CRLF, which the step
  // has to strip, so an empty value is a successful query with a blank answer.
  auto answer = [](const std::string& v) { return v == "?" ? exited(1) : exited(0, v + "\r\n"); };
  adb.shell[{serial, "getprop ro.product.model"}] = answer(model);
  adb.shell[{serial, "getprop ro.build.version.sdk"}] = answer(sdk);
  adb.shell[{serial, "getprop ro.build.version.release"}] = answer(release);
}

TEST(StepDevices, OnePhoneIsTakenWithoutAQuestion) {
  World w;
  FakeAdb adb;
  adb.devices = [] { return exited(0, "List of devices attached\nU1\tunauthorized\nR1\tdevice\n\n"); };
  addPhone(adb, "R1", "Pixel 7");
  // The handler refers to this very adb instead of a copy, so both see the same scripted answers
  // during the run.
  w.processes.handler = std::ref(adb);
  // A Status is true when it holds an error, so false means success.
  EXPECT_FALSE(stepDevices(w.ctx));
  EXPECT_EQ(w.ctx.session.target, "R1");
  EXPECT_EQ(w.console.out, std::string(kOpening) + "    目标设备: R1 [Pixel 7, Android 14 (SDK 34)]\n");
  EXPECT_EQ(w.console.reads, 0);
  EXPECT_EQ(argLines(w.processes.calls),
            (Serials{"devices", "-s R1 shell getprop ro.product.model",
                     "-s R1 shell getprop ro.build.version.sdk",
                     "-s R1 shell getprop ro.build.version.release"}));
}

// The number is asked for until one in range comes. Only the leading number of an answer counts,
// so +2, 02 and 2 abc all pick B2.
TEST(StepDevices, SeveralPhonesAreListedAndChosen) {
  const std::string listing =
      std::string(kOpening) +
      "    检测到多台设备（激活设备所有者是高危操作，请明确选择目标）：\n"
      "      1. A1 (Pixel 7)\n"
      "      2. B2 (Mi 11)\n"
      "      3. C3 (?)\n";
  const std::string prompt = "    请输入设备序号 (1-3): ";
  struct Case {
    std::vector<std::string> answers;
    // One prompt per answer read: the last case has five refused answers, the empty one among
    // them, and then 2, which makes six.
    int prompts;
  } cases[] = {
      {{"+2"}, 1},
      {{"02"}, 1},
      {{"2 abc"}, 1},
      {{"0", "4", "-1", "abc", "", "2"}, 6},
  };
  for (const Case& c : cases) {
    World w;
    for (const std::string& a : c.answers) w.console.type(a);
    FakeAdb adb;
    adb.devices = [] { return exited(0, "List of devices attached\nA1\tdevice\nB2\tdevice\nC3\tdevice\n\n"); };
    addPhone(adb, "A1", "Pixel 7");
    addPhone(adb, "B2", "Mi 11", "30", "11");
    addPhone(adb, "C3", "?");
    w.processes.handler = std::ref(adb);
    EXPECT_FALSE(stepDevices(w.ctx));
    EXPECT_EQ(w.ctx.session.target, "B2");
    // Typed input is not part of console.out, so repeated prompts follow each other directly, with
    // no complaint between them.
    std::string prompts;
    for (int i = 0; i < c.prompts; ++i) prompts += prompt;
    EXPECT_EQ(w.console.out, listing + prompts + "    目标设备: B2 [Mi 11, Android 11 (SDK 30)]\n");
    // The chosen phone's model is read again for the checks.
    EXPECT_EQ(argLines(w.processes.calls),
              (Serials{"devices", "-s A1 shell getprop ro.product.model",
                       "-s B2 shell getprop ro.product.model", "-s C3 shell getprop ro.product.model",
                       "-s B2 shell getprop ro.product.model", "-s B2 shell getprop ro.build.version.sdk",
                       "-s B2 shell getprop ro.build.version.release"}));
  }
}

// 9 is out of range for two phones, so the prompt comes again and that read meets the end of
// input. The step stops there instead of picking a phone or asking forever.
TEST(StepDevices, EndOfInputAtTheChoiceStops) {
  World w;
  w.console.type("9");
  FakeAdb adb;
  adb.devices = [] { return exited(0, "A1\tdevice\nB2\tdevice\n"); };
  w.processes.handler = std::ref(adb);
  Status err = stepDevices(w.ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "未选择设备，已中止");
  EXPECT_EQ(w.ctx.session.target, "");
  EXPECT_EQ(w.processes.calls.size(), 3u);  // the listing and the two models
  EXPECT_TRUE(w.console.out.ends_with("    请输入设备序号 (1-2):     请输入设备序号 (1-2): "));
}

// Compared byte for byte, so a change of wording in the step needs the same change here.
const std::string kGuide =
      "    未检测到手机，请按以下步骤在【手机】上操作：\n"
      "\n"
      "    ① 开启开发者模式\n"
      "       设置 → 关于手机 → 连续快速点击「版本号」7 次\n"
      "       · 不同品牌的点击入口：\n"
      "         小米/Redmi：「OS 版本」或「MIUI 版本」\n"
      "         华为/荣耀(含鸿蒙兼容版)：「版本号」\n"
      "         OPPO/vivo/三星：「版本号」或「软件信息」\n"
      "         部分机型需先进入「全部参数与信息」页\n"
      "       · 提示「您已处于开发者模式」即成功（可能要求输入锁屏密码确认）\n"
      "\n"
      "    ② 开启 USB 调试\n"
      "       设置 → 开发人员选项 → 打开「USB 调试」开关\n"
      "       · 不同品牌的入口位置：\n"
      "         小米：设置 → 更多设置 → 开发者选项\n"
      "         华为/荣耀：设置 → 系统和更新 → 开发人员选项\n"
      "         OPPO：设置 → 其他设置 → 开发者选项\n"
      "         vivo：设置 → 系统管理 → 开发者选项\n"
      "       · 弹出「允许 USB 调试？」警告时选择「允许/确定」\n"
      "\n"
      "    ③ 连接电脑并授权\n"
      "       a. 用 USB 数据线连接手机与电脑（部分线材仅供电不传数据，请用原装线）\n"
      "       b. 手机下拉通知栏，将 USB 用途选为「文件传输 / MTP」（仅充电模式无法调试）\n"
      "       c. 手机弹出「是否允许 USB 调试？」→ 勾选「始终允许使用这台计算机进行调试」→ 点「允许」\n"
      "       d. 若无弹窗，拔掉 USB 线重新插入即可再次触发\n"
      "\n"
      "    ④ 电脑侧检查（仍检测不到时）\n"
      "       · Windows：设备管理器中查看是否有带黄色感叹号的手机设备，有则需安装厂商 USB 驱动\n"
      "       · Linux：将当前用户加入 plugdev 组后重新登录再重插\n"
      "\n";

TEST(StepDevices, GuidesWhileNoPhoneIsReadyAndRetriesOnYes) {
  World w;
  w.console.type("y");
  FakeAdb adb;
  // The phone is authorised once the operator has answered.
  adb.devices = [&] {
    // reads stays 0 through the whole first wait, so all its scans see an unauthorized phone.
    // After the y, the first scan of the second wait finds R1 and adds no dots.
    return exited(0, w.console.reads == 0 ? "List of devices attached\nR1\tunauthorized\n\n"
                                          : "List of devices attached\nR1\tdevice\n\n");
  };
  addPhone(adb, "R1", "Pixel 7", "24", "7.0");
  w.processes.handler = std::ref(adb);
  EXPECT_FALSE(stepDevices(w.ctx));
  EXPECT_EQ(w.console.out,
            std::string(kOpening) + std::string(16, '.') +
                "\n    手机尚未授权本电脑调试：请查看手机屏幕上的弹窗，勾选「始终允许使用这台计算机进行调试」后点「允许」；若弹窗未出现，请拔插 USB 线重试\n" +
                kGuide + "    已按指引在手机上完成操作，重新检测？ (y/n): " +
                "    目标设备: R1 [Pixel 7, Android 7.0 (SDK 24)]\n");
  EXPECT_EQ(w.ctx.session.target, "R1");
}

// End of input counts as a no, so a run without an operator stops after one round instead of
// looping.
TEST(StepDevices, NoPhoneAndNoMeansStop) {
  for (bool inputEnded : {false, true}) {
    World w;
    if (!inputEnded) w.console.type("n");
    w.processes.handler = [](const testing::ProcessCall&) { return exited(0, "List of devices attached\n\n"); };
    Status err = stepDevices(w.ctx);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "未检测到设备，已中止");
    // No hint: a bare line break ends the dots.
    EXPECT_EQ(w.console.out, std::string(kOpening) + std::string(16, '.') + "\n" + kGuide +
                                 "    已按指引在手机上完成操作，重新检测？ (y/n): ");
    EXPECT_EQ(w.ctx.session.target, "");
  }
}

// A failing adb brings neither dots nor the guide, and the target keeps its earlier value because
// no phone was picked.
TEST(StepDevices, ListingFailureIsPassedOnUnchanged) {
  World w;
  w.ctx.session.target = "earlier";
  Status err = stepDevices(w.ctx);  // adb cannot start
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->message().starts_with("执行 adb devices 失败: ")) << err->message();
  EXPECT_NE(err->cause(), nullptr);
  EXPECT_EQ(w.ctx.session.target, "earlier");
  EXPECT_EQ(w.console.out, kOpening);
}

// Two tests in a fixed order: a failed or blank model or SDK query means not Android, and only
// then is the release judged by its leading number, which must be at least 7. So a blank model
// with release 4.4 is reported as not Android. The release decides rather than the SDK: -1 is
// refused despite SDK 34. A release without a usable number, such as ? or Baklava, is let through.
TEST(StepDevices, AndroidTestAndVersionGate) {
  const std::string notAndroid =
      "设备 R1 未返回 Android 系统信息，可能不是安卓设备或连接异常，请更换 USB 线/接口重试";
  auto tooOld = [](const std::string& v) {
    return "手机系统版本过低：Android " + v + "（本应用要求 Android 7.0 及以上）";
  };
  struct Case {
    std::string model, sdk, release;
    std::string error;  // "" = passes
  } cases[] = {
      {"M", "23", "6.0.1", tooOld("6.0.1")},
      {"M", "19", "4.4W", tooOld("4.4W")},
      {"M", "34", "-1", tooOld("-1")},
      {"M", "24", "7.0", ""},
      {"M", "24", "7", ""},
      {"M", "25", "7.1.2", ""},
      {"M", "29", "10", ""},
      {"M", "34", "", ""},
      {"M", "34", "?", ""},
      {"M", "34", "Baklava", ""},
      {"M", "34", "99999999999999999999", ""},
      {"?", "34", "14", notAndroid},
      {"", "34", "4.4", notAndroid},
      {"M", "?", "14", notAndroid},
      {"M", "", "14", notAndroid},
  };
  for (const Case& c : cases) {
    World w;
    FakeAdb adb;
    adb.devices = [] { return exited(0, "R1\tdevice\n"); };
    addPhone(adb, "R1", c.model, c.sdk, c.release);
    w.processes.handler = std::ref(adb);
    Status err = stepDevices(w.ctx);
    EXPECT_EQ(err ? err->message() : "", c.error) << c.model << "/" << c.sdk << "/" << c.release;
    EXPECT_EQ(w.ctx.session.target, "R1");  // kept even for a refused phone
    EXPECT_EQ(w.processes.calls.size(), 4u);  // all three read before any test
    // The target line repeats the release as read: a failed query prints Android ?, and an empty
    // one leaves two spaces before (SDK 34). A refused phone gets no such line.
    if (c.error.empty())
      EXPECT_TRUE(w.console.out.ends_with("    目标设备: R1 [M, Android " + c.release + " (SDK " +
                                          c.sdk + ")]\n"))
          << w.console.out;
    else
      EXPECT_EQ(w.console.out, kOpening);
  }
}

}  // namespace
}  // namespace talvorn
