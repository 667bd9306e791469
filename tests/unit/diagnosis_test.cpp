// The refusal diagnosis as the steps use it: which extra (read-only) phone queries run, which
// lines follow the failure line, what stays byte for byte.
#include <gtest/gtest.h>

#include <chrono>

#include "adb/adb.h"
#include "adb/devices.h"
#include "adb_fakes.h"
#include "app/install.h"
#include "app/owner.h"
#include "fakes.h"
#include "pipeline/batch.h"
#include "pipeline/pipeline.h"
#include "steps.h"

namespace talvorn {
namespace {

using namespace std::chrono_literals;
using testing::argLines;
using testing::exited;
using testing::FakeAdb;
using testing::FakePhones;
using testing::World;

using Lines = std::vector<std::string>;

// Serves both as the key under which the fake finds its answer and as the expected call, so it
// must equal the command setDeviceOwner sends, character for character.
constexpr char kSetOwner[] = "dpm set-device-owner com.talvorn.guard/.GuardAdmin";

// What adb hands back for a dpm refusal: nothing on standard output, the exception on
// standard error, exit 255.
ProcessResult refusedOnStderr(std::string errorOutput) {
  ProcessResult r = exited(255);
  r.errorOutput = std::move(errorOutput);
  return r;
}

// The exception sits between a heading and a stack line, so a diagnosis that read just the first
// line would miss it.
std::string android12(const std::string& exception) {
  return "Exception occurred while executing 'set-device-owner':\n" + exception +
         "\n\tat com.android.server.devicepolicy.DevicePolicyManagerService.setDeviceOwner(DevicePolicyManagerService.java:8702)\n";
}

// Plain values that outlive the World, which is gone once runOwner returns.
struct OwnerRun {
  Status err;
  Lines calls;
};

// Runs one activation on R1. queries holds answers to follow-up commands, and the returned calls
// show whether such a command was sent at all.
OwnerRun runOwner(const ProcessResult& answer, const std::map<std::string, ProcessResult>& queries = {}) {
  World w;
  FakeAdb adb;
  adb.shell[{"R1", kSetOwner}] = answer;
  for (const auto& [cmd, r] : queries) adb.shell[{"R1", cmd}] = r;
  w.processes.handler = std::ref(adb);
  // Braced initialisers are evaluated from left to right, so the activation has finished before
  // its calls are read. Arguments in parentheses would give no such guarantee for a function call.
  OwnerRun run{setDeviceOwner(w.ctx, "R1"), argLines(w.processes.calls)};
  if (!w.processes.calls.empty()) {
    EXPECT_EQ(w.processes.calls[0].capture, Capture::Apart);
  }
  EXPECT_EQ(w.console.out, "");
  return run;
}

// The message shows ? for the failed command and takes in nothing of the diagnosis, which goes
// into the brief and the notes alone.
TEST(OwnerDiagnosis, RefusalOnStandardErrorIsNamedAndTheVerdictStays) {
  struct Case {
    std::string exception;
    std::string causeHas;
    std::string brief;
  } cases[] = {
      {"java.lang.IllegalStateException: Unexpected @ProvisioningPreCondition 99.", "ColorOS", "此机型不允许深度模式"},
      {"java.lang.SecurityException: Calling identity is not authorized", "「USB 调试（安全设置）」",
       "需打开「USB 调试（安全设置）」"},
      {"java.lang.IllegalStateException: Trying to set the device owner, but the user already has a profile owner.",
       "资料所有者", "手机已有资料所有者"},
      {"java.lang.IllegalArgumentException: Unknown admin: ComponentInfo{com.talvorn.guard/com.talvorn.guard.GuardAdmin}",
       "没有安装Talvorn", "Talvorn 未安装"},
  };
  for (const Case& c : cases) {
    OwnerRun run = runOwner(refusedOnStderr(android12(c.exception)));
    ASSERT_TRUE(run.err);
    EXPECT_EQ(run.err->message(), "激活失败: ?");
    EXPECT_EQ(run.err->brief(), c.brief);
    ASSERT_EQ(run.err->notes().size(), 2u);
    EXPECT_TRUE(run.err->notes()[0].starts_with("原因：")) << run.err->notes()[0];
    EXPECT_NE(run.err->notes()[0].find(c.causeHas), std::string::npos) << run.err->notes()[0];
    // The phone's own words, first exception line only.
    EXPECT_NE(run.err->notes()[0].find(c.exception.substr(c.exception.find(": ") + 2, 30)), std::string::npos);
    EXPECT_EQ(run.err->notes()[0].find("\tat "), std::string::npos);
    EXPECT_TRUE(run.err->notes()[1].starts_with("处理：")) << run.err->notes()[1];
    // These refusals explain themselves, so the phone is asked nothing more.
    EXPECT_EQ(run.calls, Lines{std::string("-s R1 shell ") + kSetOwner});
  }
}

TEST(OwnerDiagnosis, AccountsListedByTheirNamesOnThePhoneNeverByTheAccountNames) {
  const std::string accounts =
      "User UserInfo{0:机主:c13}:\n  Accounts: 3\n    Account {name=student@qq.com, type=com.tencent.mm}\n"
      "    Account {name=13800138000, type=com.xiaomi}\n    Account {name=x, type=org.example.sync}\n";
  for (const std::string& refusal :
       {android12("java.lang.IllegalStateException: Not allowed to set the device owner because there are already "
                  "some accounts on the device."),
        std::string("java.lang.IllegalStateException: Not allowed to set the device owner because there are already "
                    "some accounts on the device\n\tat android.os.Parcel.readException(Parcel.java:1693)\n")}) {
    OwnerRun run = runOwner(refusedOnStderr(refusal), {{"dumpsys account", exited(0, accounts)}});
    ASSERT_TRUE(run.err);
    EXPECT_EQ(run.err->message(), "激活失败: ?");
    EXPECT_EQ(run.err->brief(), "手机已登录账户（微信、小米账号、org.example.sync）");
    ASSERT_EQ(run.err->notes().size(), 2u);
    const std::string& cause = run.err->notes()[0];
    EXPECT_NE(cause.find("；手机上的账户：微信、小米账号、org.example.sync（"), std::string::npos) << cause;
    EXPECT_EQ(run.err->action(), "在 设置 →「帐号与同步」（华为：「用户和帐户」；其他手机：「账户」）中删除所有账户（包括应用的账户），然后重试");
    EXPECT_EQ(cause.find("student@qq.com"), std::string::npos);
    EXPECT_EQ(cause.find("13800138000"), std::string::npos);
    EXPECT_EQ(run.calls, (Lines{std::string("-s R1 shell ") + kSetOwner, "-s R1 shell dumpsys account"}));
  }
}

// User 0 is left out of the note; of the two users listed, just XSpace with id 999 is named as
// another one.
TEST(OwnerDiagnosis, ExtraUsersListed) {
  OwnerRun run = runOwner(
      refusedOnStderr(android12("java.lang.IllegalStateException: Not allowed to set the device owner because there "
                                "are already several users on the device.")),
      {{"pm list users", exited(0, "Users:\n\tUserInfo{0:机主:c13} running\n\tUserInfo{999:XSpace:801010}\n")}});
  ASSERT_TRUE(run.err);
  EXPECT_EQ(run.err->message(), "激活失败: ?");
  // at() throws when there are no notes, which fails the test where [] would be undefined
  // behaviour.
  EXPECT_NE(run.err->notes().at(0).find("其他用户：XSpace (999)"), std::string::npos) << run.err->notes()[0];
  EXPECT_EQ(run.calls, (Lines{std::string("-s R1 shell ") + kSetOwner, "-s R1 shell pm list users"}));
}

// A phone configured before: dpm refuses to set the owner again. Ours (whose copy passes the
// signer check: here there is no signer to compare with) is success with one line; another
// app is the refusal it is.
TEST(OwnerDiagnosis, OwnerAlreadyOursIsDeepModeAlreadyOn) {
  const std::string ours12 = android12(
      "java.lang.IllegalStateException: Trying to set the device owner (ComponentInfo{com.talvorn.guard/"
      "com.talvorn.guard.GuardAdmin}), but device owner (ComponentInfo{com.talvorn.guard/com.talvorn.guard.GuardAdmin}) "
      "is already set.");
  const std::string old = "java.lang.IllegalStateException: Trying to set the device owner, but device owner is already set\n";
  const std::string other12 = android12(
      "java.lang.IllegalStateException: Trying to set the device owner (ComponentInfo{com.talvorn.guard/"
      "com.talvorn.guard.GuardAdmin}), but device owner (ComponentInfo{com.example.mdm/com.example.mdm.Admin}) is already set.");
  const std::string listOurs = "User  0: admin=com.talvorn.guard/.GuardAdmin,DeviceOwner,Affiliated\n";
  struct Case {
    std::string refusal;
    std::optional<std::string> owners;  // what dpm list-owners answers, when asked
    bool ours;
    std::string causeHas;
  } cases[] = {
      {ours12, std::nullopt, true, ""},
      {old, listOurs, true, ""},
      {other12, std::nullopt, false, "com.example.mdm/com.example.mdm.Admin"},
      {old, std::string("User  0: admin=com.example.mdm/.Admin,DeviceOwner\n"), false, "其他应用是设备所有者"},
  };
  for (const Case& c : cases) {
    World w;
    FakeAdb adb;
    adb.shell[{"R1", kSetOwner}] = refusedOnStderr(c.refusal);
    if (c.owners) adb.shell[{"R1", "dpm list-owners"}] = exited(0, *c.owners);
    w.processes.handler = std::ref(adb);
    Status err = setDeviceOwner(w.ctx, "R1");
    Lines want{std::string("-s R1 shell ") + kSetOwner};
    if (c.owners) want.push_back("-s R1 shell dpm list-owners");
    EXPECT_EQ(argLines(w.processes.calls), want);
    if (c.ours) {
      EXPECT_FALSE(err) << err->message();
      EXPECT_EQ(w.console.out, kAlreadyOwnerLine);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "激活失败: ?");
    EXPECT_EQ(err->brief(), "已有设备所有者");
    EXPECT_NE(err->notes().at(0).find(c.causeHas), std::string::npos) << err->notes()[0];
    EXPECT_EQ(err->notes().at(1), "处理：需由该应用自行解除，或将手机恢复出厂设置后重试");
  }
}

TEST(OwnerDiagnosis, EmptyAnswerAndUnknownRefusal) {
  // A connection that dropped: adb ends without a word.
  OwnerRun empty = runOwner(exited(0, ""));
  ASSERT_TRUE(empty.err);
  // Exit status 0 with no output leaves nothing after the colon, unlike the ? that a refusal with
  // status 255 gives.
  EXPECT_EQ(empty.err->message(), "激活失败: ");
  EXPECT_EQ(empty.err->brief(), "手机无应答");
  EXPECT_EQ(empty.err->notes().size(), 2u);
  // A text nobody knows adds nothing, and asks the phone nothing more.
  OwnerRun unknown = runOwner(refusedOnStderr("java.lang.NullPointerException: something new\n"));
  ASSERT_TRUE(unknown.err);
  EXPECT_EQ(unknown.err->message(), "激活失败: ?");
  EXPECT_TRUE(unknown.err->notes().empty());
  EXPECT_EQ(unknown.err->brief(), "");
  EXPECT_EQ(unknown.calls, Lines{std::string("-s R1 shell ") + kSetOwner});
}

// Holds no line end, so the tests can add LF or CRLF and expect the same trimmed text in the
// message. The Failure part stands after adb's own words, so the code has to be searched for
// within the line.
constexpr char kRestricted[] =
    "adb: failed to install /w/talvorn.apk: Failure [INSTALL_FAILED_USER_RESTRICTED: Install canceled by user]";
constexpr char kRetryQuestion[] = "    已在手机上完成上述设置，重新安装？ (y/n): ";

TEST(InstallDiagnosis, UserRestrictedGetsTheAdviceAndRetry) {
  World w;
  w.console.type("y");
  FakeAdb adb;
  // One answer is used up per install command: the first is refused, and the y leads to the
  // second, which succeeds.
  adb.installs = {exited(1, std::string(kRestricted) + "\n"), exited(0, "Performing Streamed Install\nSuccess\n")};
  w.processes.handler = std::ref(adb);
  EXPECT_FALSE(installApk(w.ctx, "R1", "/w/talvorn.apk"));
  EXPECT_TRUE(w.console.out.starts_with("    手机端拒绝了本次安装")) << w.console.out;
  EXPECT_NE(w.console.out.find(kRetryQuestion), std::string::npos);
  EXPECT_NE(w.console.out.find("    安装成功\n"), std::string::npos);

  // Declined: the usual failure line, with the cause and the fix on the phone.
  World no;
  no.console.type("n");
  FakeAdb refused;
  refused.installs = {exited(1, std::string(kRestricted) + "\r\n")};
  no.processes.handler = std::ref(refused);
  Status err = installApk(no.ctx, "R1", "/w/talvorn.apk");
  ASSERT_TRUE(err);
  // The line is passed on whole with just its CRLF removed; the reading of it goes into the brief
  // and the notes.
  EXPECT_EQ(err->message(), std::string("安装失败: ") + kRestricted);
  EXPECT_EQ(err->brief(), "手机禁止 USB 安装");
  ASSERT_EQ(err->notes().size(), 2u);
  EXPECT_NE(err->notes()[1].find("「USB 安装」"), std::string::npos);
}

TEST(InstallDiagnosis, OtherKnownCodesFailAtOnceWithTheirCause) {
  World w;
  FakeAdb adb;
  const std::string raw = "adb.exe: failed to install C:\\w\\talvorn.apk: Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]";
  adb.installs = {exited(1, raw + "\r\n")};
  w.processes.handler = std::ref(adb);
  Status err = installApk(w.ctx, "R1", "/w/talvorn.apk");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "安装失败: " + raw);
  EXPECT_EQ(err->brief(), "手机存储空间不足");
  EXPECT_EQ(w.console.out, "");  // no advice, no question
  // Empty because the one answer was used. This needs the handler to hold a reference, since a
  // copy would use up its own list and leave this one full.
  EXPECT_EQ(adb.installs.size(), 0u);
}

TEST(InstallDiagnosis, ChildThatCouldNotBeWaitedForIsNotInstalled) {
  // Exit status -1: the runner lost the child. adb's refusal line does not start with
  // "Failure [", so only the exit status tells that nothing was installed.
  World w;
  FakeAdb adb;
  const std::string raw = "adb: failed to install /w/talvorn.apk: Failure [INSTALL_FAILED_OLDER_SDK]";
  adb.installs = {exited(-1, raw + "\n")};
  w.processes.handler = std::ref(adb);
  Status err = installApk(w.ctx, "R1", "/w/talvorn.apk");
  ASSERT_TRUE(err);
  // adb's line still serves as the message, although the exit status did not come from adb.
  EXPECT_EQ(err->message(), "安装失败: " + raw);
  EXPECT_EQ(w.console.out.find("安装成功"), std::string::npos);
  EXPECT_EQ(argLines(w.processes.calls), Lines{"-s R1 install -r /w/talvorn.apk"});
}

ProcessResult listingFailed(int code, std::string errorOutput) {
  ProcessResult r = exited(code);
  r.errorOutput = std::move(errorOutput);
  return r;
}

TEST(ListingDiagnosis, AdbsOwnWordsAndThePortHolder) {
  struct Case {
    ProcessResult result;
    std::map<std::string, std::string> env;
    uint16_t port;
    std::string message;
  } cases[] = {
      {listingFailed(1, "adb server version (32) doesn't match this client (41); killing...\r\n* failed to start "
                        "daemon\r\nadb: cannot connect to daemon\r\n"),
       {}, 5037, "执行 adb devices 失败: adb server version (32) doesn't match this client (41); killing..."},
      {listingFailed(1, "* daemon not running; starting now at tcp:5038\nadb: could not install *smartsocket* "
                        "listener: cannot bind to 127.0.0.1:5038: Address already in use (98)\n"),
       {{"ANDROID_ADB_SERVER_PORT", "5038"}}, 5038,
       "执行 adb devices 失败: adb: could not install *smartsocket* listener: cannot bind to 127.0.0.1:5038: Address "
       "already in use (98)"},
      {testing::timedOut(), {}, 5037, "执行 adb devices 失败: 20 秒内没有应答"},
  };
  for (const Case& c : cases) {
    for (bool known : {true, false}) {
      World w;
      w.env.vars = c.env;
      if (known) w.ports.holders[c.port] = PortHolder{4242, "HD-Player.exe", "C:\\Program Files\\BlueStacks\\HD-Player.exe"};
      w.processes.handler = [&](const testing::ProcessCall&) { return c.result; };
      DeviceScan scan = scanDevices(w.ctx);
      ASSERT_TRUE(scan.error);
      EXPECT_EQ(scan.error->message(), c.message);
      ASSERT_EQ(w.processes.calls.size(), 1u);
      EXPECT_EQ(w.processes.calls[0].capture, Capture::Apart);
      EXPECT_EQ(w.processes.calls[0].options.timeout, Duration(20s));
      EXPECT_EQ(w.ports.asked, std::vector<uint16_t>{c.port});
      ASSERT_EQ(scan.error->notes().size(), 2u);
      const std::string& cause = scan.error->notes()[0];
      EXPECT_NE(cause.find("adb 端口 " + std::to_string(c.port)), std::string::npos) << cause;
      if (known) {
        EXPECT_NE(cause.find("HD-Player.exe（进程号 4242，C:\\Program Files\\BlueStacks\\HD-Player.exe）"),
                  std::string::npos) << cause;
        EXPECT_EQ(scan.error->notes()[1], "处理：请退出 HD-Player.exe（包括任务栏托盘中的图标）后重试");
      } else {
        EXPECT_EQ(cause.find("进程号"), std::string::npos) << cause;
      }
    }
  }
}

// A text the table does not know adds nothing, unless a program other than adb holds the
// port: then that program leads the diagnosis.
TEST(ListingDiagnosis, UnknownTextNamesOnlyAProgramThatIsNotAdb) {
  struct Case {
    std::optional<PortHolder> holder;
    std::vector<std::string> notes;
  } cases[] = {
      {std::nullopt, {}},
      {PortHolder{77, "adb", "/usr/lib/android-sdk/platform-tools/adb"}, {}},
      {PortHolder{78, "ADB.EXE", ""}, {}},
      {PortHolder{4242, "HD-Player.exe", "C:\\BlueStacks\\HD-Player.exe"},
       {"原因：HD-Player.exe（进程号 4242，C:\\BlueStacks\\HD-Player.exe）占用了 adb 端口 5037，本助手的 adb 无法使用该端口",
        "处理：请退出 HD-Player.exe（包括任务栏托盘中的图标）后重试"}},
  };
  for (const Case& c : cases) {
    World w;
    if (c.holder) w.ports.holders[5037] = *c.holder;
    w.processes.handler = [](const testing::ProcessCall&) { return listingFailed(1, "something new\n"); };
    DeviceScan scan = scanDevices(w.ctx);
    ASSERT_TRUE(scan.error);
    EXPECT_EQ(scan.error->message(), "执行 adb devices 失败: something new");
    EXPECT_EQ(scan.error->notes(), c.notes);
  }
}

// adb reads ANDROID_ADB_SERVER_PORT with strtol in base 0 and refuses what is not a whole
// number from 1 to 65535; refused, it refuses every command, "version" included.
TEST(AdbPort, SettingAsAdbReadsIt) {
  struct Case {
    std::optional<std::string> value;
    std::optional<uint16_t> port;
  } cases[] = {
      {std::nullopt, 5037}, {"", 5037},          {"5038", 5038},       {" 5038", 5038},     {"+5038", 5038},
      {"0x13AD", 5037},     {"010", 8},          {"65535", 65535},     {"1", 1},            {"abc", std::nullopt},
      {"0", std::nullopt},  {"65536", std::nullopt}, {"70000", std::nullopt}, {"-1", std::nullopt},
      {"5038 ", std::nullopt}, {"5038abc", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> value;
    if (c.value) value = *c.value;
    EXPECT_EQ(adbPortSetting(value), c.port) << c.value.value_or("(unset)");
  }
}

TEST(AdbPort, RefusedSettingIsNamedInsteadOfADownloadOrAPortConflict) {
  for (const char* value : {"abc", "0", "70000"}) {
    World w;
    testing::TempDir tmp;
    w.ctx.session.workDir = tmp.path();
    w.env.vars["ANDROID_ADB_SERVER_PORT"] = value;
    const std::string complaint =
        std::string("adb: $ANDROID_ADB_SERVER_PORT must be a positive number less than 65535: got \"") + value + "\"\n";
    w.processes.handler = [&](const testing::ProcessCall&) { return listingFailed(1, complaint); };
    Status err = stepAdb(w.ctx);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), std::string("环境变量 ANDROID_ADB_SERVER_PORT 的值「") + value +
                                  "」不是 adb 接受的端口号，adb 拒绝执行任何命令");
    EXPECT_EQ(err->brief(), "adb 端口设置无效");
    ASSERT_EQ(err->notes().size(), 2u);
    EXPECT_TRUE(err->notes()[1].starts_with("处理：删除环境变量 ANDROID_ADB_SERVER_PORT")) << err->notes()[1];
    EXPECT_EQ(w.console.out, "");  // not "本地无 adb"
    EXPECT_TRUE(w.http.requests.empty());
    DeviceScan scan = scanDevices(w.ctx);
    ASSERT_TRUE(scan.error);
    EXPECT_EQ(scan.error->message(), "执行 adb devices 失败: " + err->message());
    EXPECT_TRUE(w.ports.asked.empty());
  }
  // A value this adb takes but another refuses (65535 is past some versions' limit): adb's own
  // complaint names it.
  World w;
  testing::TempDir tmp;
  w.ctx.session.workDir = tmp.path();
  w.env.vars["ANDROID_ADB_SERVER_PORT"] = "65535";
  w.processes.handler = [](const testing::ProcessCall&) {
    return listingFailed(1, "adb: $ANDROID_ADB_SERVER_PORT must be a positive number less than 65535: got \"65535\"\n");
  };
  Status err = stepAdb(w.ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->brief(), "adb 端口设置无效");
}

// adb never ran, so the port cannot be to blame: there is no lookup and the error carries no
// notes.
TEST(ListingDiagnosis, AdbThatCannotStartNamesNoPort) {
  World w;
  w.processes.handler = [](const testing::ProcessCall&) { return testing::notStarted("no such file"); };
  DeviceScan scan = scanDevices(w.ctx);
  ASSERT_TRUE(scan.error);
  EXPECT_EQ(scan.error->message(), "执行 adb devices 失败: no such file");
  EXPECT_TRUE(scan.error->notes().empty());
  EXPECT_TRUE(w.ports.asked.empty());
}

// The message stays the general one, while the brief is read from standard error: phone gone,
// unauthorized or offline. The prefix may be adb: or error:, and more lines may follow.
TEST(StateDiagnosis, PhoneGoneOrLockedDuringACommand) {
  struct Case {
    std::string errorOutput;
    std::string brief;
  } cases[] = {
      {"adb: device 'R1' not found\n", "手机已断开"},
      {"adb: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n", "手机未授权调试"},
      {"error: device offline\r\n", "手机连接失效"},
  };
  for (const Case& c : cases) {
    World w;
    w.processes.handler = [&](const testing::ProcessCall&) { return listingFailed(1, c.errorOutput); };
    PhoneInfo info;
    Status err = checkCompatibility(w.ctx, "R1", info);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "设备 R1 未返回 Android 系统信息，可能不是安卓设备或连接异常，请更换 USB 线/接口重试");
    EXPECT_EQ(err->brief(), c.brief);
    EXPECT_EQ(err->notes().size(), 2u);
    // The info is filled in although the check failed: a query that fails leaves ? as its value.
    EXPECT_EQ(info.model, "?");
  }
}

TEST(FailureLine, NotesFollowIndentedInTheRunAndTheBatch) {
  World w;
  w.console.type("n");
  std::vector<stepEntry> steps{{"某一步", [](Context&) -> Status {
                                  return Error("激活失败: ?").explained({"原因：甲", "处理：乙"}, "短");
                                }}};
  EXPECT_FALSE(runStepSequence(w.ctx, steps));
  EXPECT_EQ(w.console.out, "\n>>> 某一步\n    [失败] 激活失败: ?\n    原因：甲\n    处理：乙\n是否继续后续步骤？ (y/n): 已中止。\n");

  World b;
  FakePhones phones;
  phones.phones["P1"].owner = refusedOnStderr(
      android12("java.lang.IllegalStateException: Unexpected @ProvisioningPreCondition 99."));
  b.processes.handler = std::ref(phones);
  PhoneRecord rec = configurePhone(b.ctx, "P1", BatchPlan{"/w/talvorn.apk", 0, true});
  // The record says what to do, not the failure line's "?".
  EXPECT_EQ(rec.reason, "此机型不允许深度模式：无法通过 USB 解决：这台手机保持标准模式");
  const std::string& out = b.console.out;
  size_t failed = out.find("    [失败] 激活失败: ?\n    原因：这个手机型号");
  ASSERT_NE(failed, std::string::npos) << out;
  EXPECT_NE(out.find("\n    处理：无法通过 USB 解决：这台手机保持标准模式\n    降级提示", failed), std::string::npos) << out;
}

}  // namespace
}  // namespace talvorn
