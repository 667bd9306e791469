#include <gtest/gtest.h>

#include "adb_fakes.h"
#include "app/install.h"
#include "fakes.h"
#include "steps.h"

namespace talvorn {
namespace {

using testing::argLines;
using testing::exited;
using testing::FakeAdb;
using testing::notStarted;
using testing::World;

using Lines = std::vector<std::string>;

// The fake looks answers up by this exact text together with the serial. A command without an
// entry fails, which is how tests below play a phone that does not have the app.
constexpr char kDumpsys[] = "dumpsys package com.talvorn.guard";
constexpr char kStart[] = "am start -n com.talvorn.guard/com.talvorn.guard.ui.MainActivity";
constexpr char kMonkey[] = "monkey -p com.talvorn.guard -c android.intent.category.LAUNCHER 1";

// A line counts when, after indentation, it starts with versionCode= in this letter case and the
// word that follows is wholly a number that fits int64. Lines that miss are passed over: in the
// second row the empty value, abc and 12x are skipped and 300 is returned, its carriage return
// ignored. The twenty-digit value overflows, so the next line gives 8. Without a usable line the
// result is 0.
TEST(VersionCode, FirstParsableLineWins) {
  struct Case {
    std::string dumpsys;
    int64_t want;
  } cases[] = {
      {"Packages:\n  Package [com.talvorn.guard] (1a2b):\n    versionCode=215 minSdk=24 targetSdk=34\n"
       "    versionName=2.1.5\n", 215},
      {"versionCode=\nversionCode=abc\n  versionCode=12x 9\n\tversionCode=300\r\nversionCode=400", 300},
      {"versionCode=-5 minSdk=24", -5},
      {"versionCode=+7", 7},
      {"versionCode=   42   ", 42},
      {"  lastVersionCode=5\n  VersionCode=6\n  x versionCode=7\n", 0},
      {"versionCode=99999999999999999999\nversionCode=8", 8},
      {"Unable to find package: com.talvorn.guard", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parseVersionCode(c.dumpsys), c.want) << c.dumpsys;
}

TEST(VersionCode, QueriesThePhoneAndFoldsFailureIntoZero) {
  World w;
  FakeAdb adb;
  w.processes.handler = std::ref(adb);
  EXPECT_EQ(installedVersionCode(w.ctx, "R1"), 0);  // exit 1
  adb.shell[{"R1", kDumpsys}] = exited(0, "    versionCode=215 minSdk=24\n");
  EXPECT_EQ(installedVersionCode(w.ctx, "R1"), 215);
  EXPECT_EQ(argLines(w.processes.calls),
            (Lines{std::string("-s R1 shell ") + kDumpsys, std::string("-s R1 shell ") + kDumpsys}));
}

// Printed once per step, before the first install run; a retry does not repeat it.
constexpr char kCommandAndHint[] =
    "    adb -s R1 install -r /w/talvorn.apk\n"
    "    提示：安装过程中手机会弹出「是否允许安装」确认框，请留意手机屏幕并点「允许/继续安装」\n";
constexpr char kRestartLines[] = "    正在重启Talvorn...\n    Talvorn已重启（守护服务自动常驻）\n";
constexpr char kAdvice[] =
    "    手机端拒绝了本次安装（未点「允许」或系统拦截 USB 安装）。请在手机上操作：\n"
    "      ① 保持 USB 连接，留意屏幕弹窗，出现「是否允许安装/继续安装」时点「允许」\n"
    "      ② 开发者选项中打开「USB 安装」（部分品牌需保持亮屏、或需登录系统账户才能打开）\n"
    "      ③ 若手机弹出「安全守护/风险提示」，选择「仍要安装/信任此应用」\n";
// Has no line break at its end, and the typed answer is not part of the recorded output, so
// whatever is printed next follows directly on it in the expected strings.
constexpr char kQuestion[] = "    已在手机上完成上述设置，重新安装？ (y/n): ";
// As adb 29 leaves it in one pipe: the error line at once, its held-back standard output at exit.
constexpr char kRefused[] =
    "adb: failed to install /w/talvorn.apk: Failure [INSTALL_FAILED_ABORTED: User rejected permissions]\n"
    "Performing Streamed Install\n";
// Errors quote adb's output with white space removed at both ends, while the line break in the
// middle stays.
constexpr char kRefusedTrimmed[] =
    "adb: failed to install /w/talvorn.apk: Failure [INSTALL_FAILED_ABORTED: User rejected permissions]\n"
    "Performing Streamed Install";
constexpr char kSuccess[] = "Performing Streamed Install\nSuccess\n";

// Starts as a phone whose version query fails and whose app launches normally, so a plain run
// installs and restarts. The handler refers to the adb member, so a copied or moved object would
// still call the old one; build it in place.
struct InstallWorld {
  InstallWorld() {
    w.ctx.session.target = "R1";
    w.ctx.session.apkPath = "/w/talvorn.apk";
    adb.shell[{"R1", kStart}] = exited(0, "Starting: Intent { cmp=com.talvorn.guard/.ui.MainActivity }");
    w.processes.handler = std::ref(adb);
  }
  void installed(int64_t versionCode) {
    adb.shell[{"R1", kDumpsys}] = exited(0, "    versionCode=" + std::to_string(versionCode) + " minSdk=24\n");
  }
  // Install runs have the form -s, serial, install, so the word sits at index 2; the size check
  // keeps shorter calls from being indexed past their end.
  int installRuns() const {
    int n = 0;
    for (const auto& c : w.processes.calls) n += c.args.size() > 2 && c.args[2] == "install";
    return n;
  }
  World w;
  FakeAdb adb;
};

// An installed code of 0 or below is treated like no app: install without a version line. With an
// app present, an APK code of 0 or below cannot be compared and the app is overwritten. Otherwise
// only a higher APK code installs: 5 against 6 updates, 5 against 5 and 6 against 5 skip. The
// restart follows in each row, skipped installs included.
TEST(StepInstall, VersionDecision) {
  struct Case {
    std::optional<int64_t> installed;  // nullopt: the query fails
    int64_t apkVer;
    std::string versionLine;
    bool installs;
  } cases[] = {
      {std::nullopt, 5, "", true},
      {0, 5, "", true},
      {-3, 5, "", true},
      {5, 0, "    手机已安装Talvorn，将覆盖更新（保留原有数据）\n", true},
      {5, -1, "    手机已安装Talvorn，将覆盖更新（保留原有数据）\n", true},
      {5, 6, "    检测到旧版Talvorn（versionCode=5 → 6），自动更新（保留原有数据）\n", true},
      {5, 5, "    手机已安装Talvorn（versionCode=5），已是最新版，跳过安装\n", false},
      {6, 5, "    手机已安装Talvorn（versionCode=6），已是最新版，跳过安装\n", false},
  };
  for (const Case& c : cases) {
    InstallWorld iw;
    if (c.installed) iw.installed(*c.installed);
    iw.w.ctx.session.apkVer = c.apkVer;
    // Queued for the skipping rows too, so an unwanted install would succeed and be exposed by the
    // text and the run count.
    iw.adb.installs = {exited(0, kSuccess)};
    EXPECT_FALSE(stepInstall(iw.w.ctx));
    std::string expected = c.versionLine;
    if (c.installs) expected += std::string(kCommandAndHint) + "    安装成功\n";
    expected += kRestartLines;
    // In the failure text -99 marks the row whose query fails, since no row uses it as a version.
    EXPECT_EQ(iw.w.console.out, expected) << c.installed.value_or(-99) << " vs " << c.apkVer;
    EXPECT_EQ(iw.installRuns(), c.installs ? 1 : 0);
  }
}

// The failure text here stands behind an "adb:" prefix, not at the start of its line, so exit
// status 0 still means success.
TEST(StepInstall, InstallRunArgumentsAndSuccessByExitStatusAlone) {
  InstallWorld iw;
  iw.adb.installs = {exited(0, "adb: failed to install: Failure [INSTALL_FAILED_ABORTED]")};
  EXPECT_FALSE(stepInstall(iw.w.ctx));
  EXPECT_EQ(iw.w.console.out, std::string(kCommandAndHint) + "    安装成功\n" + kRestartLines);
  // Call 0 is the version query, so the install is call 1. Both streams are captured because the
  // error text and the progress text can arrive on different ones.
  const testing::ProcessCall& run = iw.w.processes.calls[1];
  EXPECT_EQ(run.args, (Lines{"-s", "R1", "install", "-r", "/w/talvorn.apk"}));
  EXPECT_EQ(run.capture, Capture::StdoutAndStderr);
}

// A refusal prints the advice and asks; "y" runs the install again, and a success then goes on to
// the restart as if nothing had happened.
TEST(StepInstall, RefusedThenAllowed) {
  InstallWorld iw;
  iw.w.console.type("y");
  iw.adb.installs = {exited(1, kRefused), exited(0, kSuccess)};
  EXPECT_FALSE(stepInstall(iw.w.ctx));
  EXPECT_EQ(iw.w.console.out, std::string(kCommandAndHint) + kAdvice + kQuestion + "    安装成功\n" +
                                  kRestartLines);
  EXPECT_EQ(iw.installRuns(), 2);
}

// Three runs are the limit. Advice follows each refusal, but the question is asked only while a
// run is left, hence two reads. The three outputs differ so that the error can be seen to quote
// the last.
TEST(StepInstall, ThreeRefusalsEndWithTheLastOutput) {
  InstallWorld iw;
  iw.w.console.type("y");
  iw.w.console.type("yes");
  iw.w.console.type("y");  // never asked for
  iw.adb.installs = {exited(1, "first INSTALL_FAILED_ABORTED"), exited(1, "second INSTALL_FAILED_ABORTED"),
                     exited(1, kRefused)};
  Status err = stepInstall(iw.w.ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), std::string("安装失败: ") + kRefusedTrimmed);
  EXPECT_EQ(iw.w.console.out, std::string(kCommandAndHint) + kAdvice + kQuestion + kAdvice + kQuestion + kAdvice);
  EXPECT_EQ(iw.installRuns(), 3);
  EXPECT_EQ(iw.w.console.reads, 2);
}

// Ended input counts as "n". The queued success must stay unused, and the error quotes the
// refusal.
TEST(StepInstall, RefusedAndNoStops) {
  for (bool inputEnded : {false, true}) {
    InstallWorld iw;
    if (!inputEnded) iw.w.console.type("n");
    iw.adb.installs = {exited(1, kRefused), exited(0, kSuccess)};
    Status err = stepInstall(iw.w.ctx);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), std::string("安装失败: ") + kRefusedTrimmed);
    EXPECT_EQ(iw.w.console.out, std::string(kCommandAndHint) + kAdvice + kQuestion);
    EXPECT_EQ(iw.installRuns(), 1);
  }
}

// The signature mismatch outranks a refusal even when the refusal comes first in the output. Codes
// are matched in capitals only, so the lower-case row gets no retry. Empty output and an adb that
// did not start both leave nothing after the colon.
TEST(StepInstall, FailuresWithoutRetry) {
  const std::string signature =
      "签名不一致无法覆盖更新（当前 APK 与手机上版本签名不同）：需先在手机上卸载Talvorn后重跑本助手（注意：原有绑定数据会丢失）";
  struct Case {
    ProcessResult run;
    std::string error;
  } cases[] = {
      {exited(1, "Failure [INSTALL_FAILED_ABORTED]\nFailure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: "
                 "Package com.talvorn.guard signatures do not match]\n"),
       signature},
      {exited(1, "adb: failed to install /w/talvorn.apk: Failure [INSTALL_FAILED_OLDER_SDK]\n"),
       "安装失败: adb: failed to install /w/talvorn.apk: Failure [INSTALL_FAILED_OLDER_SDK]"},
      {exited(1, "install_failed_aborted\n"), "安装失败: install_failed_aborted"},
      {exited(1, ""), "安装失败: "},
      {notStarted(), "安装失败: "},
  };
  for (const Case& c : cases) {
    InstallWorld iw;
    // A waiting "y" would let a wrongly asked question lead to a second run, which the count below
    // would catch.
    iw.w.console.type("y");
    iw.adb.installs = {c.run, exited(0, kSuccess)};
    Status err = stepInstall(iw.w.ctx);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), c.error);
    EXPECT_EQ(iw.w.console.out, kCommandAndHint);  // no advice, no question
    EXPECT_EQ(iw.installRuns(), 1);
  }
}

// A pushed install (phones before Android 7) ends with status 0 whatever pm says; pm's own
// "Failure [" line, alone on its line, is what fails it, with the usual texts.
TEST(StepInstall, PmFailureLineDespiteExitStatusZero) {
  constexpr char kPushed[] = "\tpkg: /data/local/tmp/talvorn.apk\r\n";
  // The leading tab is trimmed away, but the carriage return and line break before the failure
  // line remain inside the message.
  const std::string pushedTrimmed = "pkg: /data/local/tmp/talvorn.apk\r\n";
  struct Case {
    std::string output;
    std::string error;
    std::string advice;  // printed before the error
  } cases[] = {
      {std::string(kPushed) + "Failure [INSTALL_FAILED_OLDER_SDK]\r\n",
       "安装失败: " + pushedTrimmed + "Failure [INSTALL_FAILED_OLDER_SDK]", ""},
      {std::string(kPushed) + "Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: signatures do not match]\r\n",
       "签名不一致无法覆盖更新（当前 APK 与手机上版本签名不同）：需先在手机上卸载Talvorn后重跑本助手（注意：原有绑定数据会丢失）",
       ""},
      {std::string(kPushed) + "Failure [INSTALL_FAILED_ABORTED: User rejected permissions]\r\n",
       "安装失败: " + pushedTrimmed + "Failure [INSTALL_FAILED_ABORTED: User rejected permissions]",
       std::string(kAdvice) + kQuestion},
      {"  Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]", "安装失败: Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]", ""},
  };
  for (const Case& c : cases) {
    InstallWorld iw;
    iw.w.console.type("n");
    iw.adb.installs = {exited(0, c.output), exited(0, kSuccess)};
    Status err = stepInstall(iw.w.ctx);
    ASSERT_TRUE(err) << c.output;
    EXPECT_EQ(err->message(), c.error);
    EXPECT_EQ(iw.w.console.out, kCommandAndHint + c.advice);
    EXPECT_EQ(iw.installRuns(), 1);
  }
}

TEST(RestartApp, FallsBackToTheLauncherWhenNotStarted) {
  struct Case {
    std::optional<ProcessResult> start;  // nullopt: the command fails
    bool monkey;
  } cases[] = {
      {exited(0, "Starting: Intent { cmp=com.talvorn.guard/.ui.MainActivity }"), false},
      {exited(0, "Error: Activity class {com.talvorn.guard/...} does not exist."), true},
      {exited(0, "starting: lower case"), true},
      {std::nullopt, true},
  };
  for (const Case& c : cases) {
    World w;
    FakeAdb adb;
    if (c.start) adb.shell[{"R1", kStart}] = *c.start;
    w.processes.handler = std::ref(adb);
    restartApp(w.ctx, "R1");
    EXPECT_EQ(w.console.out, kRestartLines);
    Lines expected{"-s R1 shell am force-stop com.talvorn.guard", std::string("-s R1 shell ") + kStart};
    if (c.monkey) expected.push_back(std::string("-s R1 shell ") + kMonkey);
    EXPECT_EQ(argLines(w.processes.calls), expected);
    EXPECT_EQ(w.processes.calls[0].args,
              (Lines{"-s", "R1", "shell", "am", "force-stop", "com.talvorn.guard"}));
  }
}

TEST(RestartApp, NothingStartsAndTheClosingLineStillComes) {
  World w;  // adb cannot start at all, no serial
  restartApp(w.ctx, "");
  EXPECT_EQ(w.console.out, kRestartLines);
  EXPECT_EQ(w.processes.calls.size(), 3u);
  EXPECT_EQ(w.processes.calls[0].args[1], "");
}

}  // namespace
}  // namespace talvorn
