#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "adb_fakes.h"
#include "fakes.h"
#include "pipeline/options.h"
#include "steps.h"

namespace talvorn {
namespace {

using testing::FakeExit;
using testing::kBanner;
using testing::TempDir;
using testing::World;

// Starts with a line break, which leaves a blank line after the finished last line, and has none
// at its end because the cursor waits there.
constexpr char kPause[] = "\n按回车键关闭窗口…";

// A refused argument outranks everything, then help, then version, regardless of order. Matching
// is exact: other letter case, joined letters and =1 are all refused. The empty argument is
// refused with an empty name, so callers must look at the command and not at whether unknown is
// empty.
TEST(Options, Parse) {
  struct Case {
    std::vector<std::string> args;
    Command command;
    std::string unknown;
    bool batch = false;
  } cases[] = {
      {{}, Command::Run, ""},
      {{"--help"}, Command::Help, ""},
      {{"-h"}, Command::Help, ""},
      {{"--version"}, Command::Version, ""},
      {{"--version", "--help"}, Command::Help, ""},
      {{"--help", "--version"}, Command::Help, ""},
      {{"--version", "--version"}, Command::Version, ""},
      {{"--batch"}, Command::Run, "", true},
      {{"--batch", "--batch"}, Command::Run, "", true},
      // --help still only prints, even beside --batch.
      {{"--batch", "--help"}, Command::Help, "", true},
      // Anything else is refused, wherever it stands; the first one is named.
      {{"--foo"}, Command::Unknown, "--foo"},
      {{"--help", "x", "y"}, Command::Unknown, "x"},
      {{""}, Command::Unknown, ""},
      {{"-H"}, Command::Unknown, "-H"},
      {{"--HELP"}, Command::Unknown, "--HELP"},
      {{"help"}, Command::Unknown, "help"},
      {{"--help=1"}, Command::Unknown, "--help=1"},
      {{"-hv"}, Command::Unknown, "-hv"},
      {{"--batch", "x"}, Command::Unknown, "x"},
      {{"--Batch"}, Command::Unknown, "--Batch"},
      {{"C:\\Users\\A\\下载\\talvorn.apk"}, Command::Unknown, "C:\\Users\\A\\下载\\talvorn.apk"},
  };
  for (const Case& c : cases) {
    Options o = parseArgs(c.args);
    std::string shown = c.args.empty() ? "<none>" : c.args.front();
    EXPECT_EQ(o.command, c.command) << shown;
    EXPECT_EQ(o.unknown, c.unknown) << shown;
    // For a refused line the batch flag has no promised value, since the program goes no further
    // than the message.
    if (c.command != Command::Unknown) {
      EXPECT_EQ(o.batch, c.batch) << shown;
    }
  }
}

// A world whose work directory would be created under a temp dir.
struct CommandLineWorld {
  TempDir tmp;
  World w;
  // The work directory is talvorn below this variable's folder, so a run touches nothing outside
  // the temporary one.
  CommandLineWorld() { w.env.vars["LOCALAPPDATA"] = tmp.path(); }
  // Tells whether a run got past its arguments: commands that only print must not create the
  // directory.
  bool workDirMade() const { return std::filesystem::exists(tmp / "talvorn"); }
};

TEST(Options, HelpAndVersionOnlyPrint) {
  struct Case {
    std::vector<std::string> args;
    bool help;
  } cases[] = {{{"--help"}, true}, {{"-h"}, true}, {{"--version"}, false}};
  std::string usage;
  for (const Case& c : cases) {
    CommandLineWorld cw;
    EXPECT_EQ(runProgram(cw.w.ctx, c.args, stepList()), 0);
    if (c.help) {
      if (usage.empty()) usage = cw.w.console.out;
      EXPECT_EQ(cw.w.console.out, usage);
    } else {
      EXPECT_EQ(cw.w.console.out, "talvorn 1.0.0\nAPK 签名者：未固定（接受下载清单校验通过的 APK）\n");
    }
    EXPECT_FALSE(cw.workDirMade());
    EXPECT_TRUE(cw.w.processes.calls.empty());
    EXPECT_TRUE(cw.w.http.requests.empty());
    EXPECT_EQ(cw.w.console.reads, 0);
  }
  // What it is, that it runs without arguments, and where the guide is.
  EXPECT_TRUE(usage.starts_with("用法：talvorn\n")) << usage;
  EXPECT_NE(usage.find("学生手机配置助手"), std::string::npos);
  EXPECT_NE(usage.find("不带参数"), std::string::npos);
  EXPECT_NE(usage.find("guide-zh.html"), std::string::npos);
  EXPECT_TRUE(usage.ends_with("\n"));
}

TEST(Options, UnknownArgumentIsNamedWithTheUsage) {
  // A separate world records the plain usage, which the refusals below must repeat in full after
  // their own line.
  CommandLineWorld help;
  runProgram(help.w.ctx, {"--help"}, stepList());
  // Each control character becomes one question mark: the line break and the escape byte are
  // replaced, while the printable [2J behind the escape stays.
  struct Case {
    std::string arg;
    std::string shown;
  } cases[] = {{"--foo", "--foo"},
               {"", ""},
               {"中文 参数", "中文 参数"},
               {"two\nlines\x1b[2J", "two?lines?[2J"}};  // always one line, no terminal codes
  for (const Case& c : cases) {
    CommandLineWorld cw;
    // Status 2 keeps a refused argument apart from a fatal error, which ends with 1.
    EXPECT_EQ(runProgram(cw.w.ctx, {c.arg}, stepList()), 2);
    EXPECT_EQ(cw.w.console.out, "无法识别的参数「" + c.shown + "」\n" + help.w.console.out);
    EXPECT_FALSE(cw.workDirMade());
    EXPECT_TRUE(cw.w.processes.calls.empty());
  }
}

TEST(Options, NoArgumentRunsTheAssistant) {
  CommandLineWorld cw;
  // A single step that succeeds at once keeps the expected output down to banner, heading and
  // closing line.
  std::vector<stepEntry> steps = {{"第一步", [](Context&) -> Status { return std::nullopt; }}};
  EXPECT_EQ(runProgram(cw.w.ctx, {}, steps), 0);
  EXPECT_EQ(cw.w.console.out, std::string(kBanner) + "\n>>> 第一步\n\n==== 全部完成 ====\n");
  EXPECT_TRUE(cw.workDirMade());
}

// The three ways a run ends on its own, each with its exit status and last line.
struct RunEnd {
  const char* what;
  bool blockWorkDir;  // the work directory cannot be created: the fatal error
  bool stepFails;     // and the operator answers "n"
  int status;
  const char* lastLine;
};
// Stopping after a failed step is the operator's choice and still ends with 0; only the fatal
// error gives 1. Its line is the system's wording for a path that leads through a regular file.
constexpr RunEnd kRunEnds[] = {
    {"closing line", false, false, 0, "\n==== 全部完成 ====\n"},
    {"aborted", false, true, 0, "是否继续后续步骤？ (y/n): 已中止。\n"},
    {"fatal", true, false, 1, ": Not a directory\n"},
};

TEST(OwnWindow, PausesOnlyInAWindowOfItsOwnWithSomeoneAtTheKeyboard) {
  // All three conditions must hold together. The rows with one condition missing show that each of
  // them alone is enough to prevent the pause.
  struct Console {
    bool ownWindow, inputTerminal, outputTerminal, pause;
  } consoles[] = {
      {true, true, true, true},     // started from the desktop, or the elevated relaunch
      {false, true, true, false},   // cmd or PowerShell shares the window; Linux terminals
      {true, false, true, false},   // input from a pipe or a file
      {true, true, false, false},   // output to a pipe or a file
      {true, false, false, false},
      {false, false, false, false},
  };
  // Crosses three endings with six consoles, so the rule is checked after success, abort and fatal
  // error alike.
  for (const RunEnd& end : kRunEnds) {
    for (const Console& c : consoles) {
      SCOPED_TRACE(std::string(end.what) + " own=" + std::to_string(c.ownWindow) +
                   " in=" + std::to_string(c.inputTerminal) + " out=" + std::to_string(c.outputTerminal));
      CommandLineWorld cw;
      if (end.blockWorkDir) {
        // Points the variable at a regular file, so creating a directory below it must fail.
        cw.w.env.vars["LOCALAPPDATA"] = cw.tmp / "file";
        FILE* f = fopen((cw.tmp / "file").c_str(), "w");
        fclose(f);
      }
      cw.w.console.ownWindow = c.ownWindow;
      cw.w.console.inputTerminal = c.inputTerminal;
      cw.w.console.outputTerminal = c.outputTerminal;
      // Where no step fails, nothing asks for this answer and the pause reads it instead. That is
      // harmless because the pause accepts any line, and the test counts reads rather than
      // leftovers.
      cw.w.console.type("n");  // the answer to "continue?" where it is asked
      cw.w.console.type("");   // Enter at the pause
      std::vector<stepEntry> steps = {{"唯一一步", [&](Context&) -> Status {
                                         if (end.stepFails) return Error("坏了");
                                         return std::nullopt;
                                       }}};
      EXPECT_EQ(runProgram(cw.w.ctx, {}, steps), end.status);
      const std::string& out = cw.w.console.out;
      int answers = end.stepFails ? 1 : 0;
      if (c.pause) {
        EXPECT_TRUE(out.ends_with(std::string(end.lastLine) + kPause)) << out;
        // One read for the question if the step failed, plus one for the pause.
        EXPECT_EQ(cw.w.console.reads, answers + 1);
      } else {
        EXPECT_TRUE(out.ends_with(end.lastLine)) << out;
        EXPECT_EQ(cw.w.console.reads, answers);
      }
    }
  }
}

TEST(OwnWindow, EndedInputAtThePauseEndsTheProgram) {
  CommandLineWorld cw;
  cw.w.console.ownWindow = cw.w.console.inputTerminal = cw.w.console.outputTerminal = true;
  EXPECT_EQ(runProgram(cw.w.ctx, {"--version"}, stepList()), 0);
  EXPECT_EQ(cw.w.console.out, std::string("talvorn 1.0.0\nAPK 签名者：未固定（接受下载清单校验通过的 APK）\n") + kPause);
  EXPECT_EQ(cw.w.console.reads, 1);
}

TEST(OwnWindow, NoPauseAfterTheRelaunchLines) {
  // The first window's job is done once the elevated one is on its way.
  CommandLineWorld cw;
  cw.w.console.ownWindow = cw.w.console.inputTerminal = cw.w.console.outputTerminal = true;
  cw.w.elevation.admin = false;
  cw.w.elevation.relaunchAccepted = true;
  // In the fake world ending the process is an exception, which carries the exit status out of
  // runProgram; FAIL is reached only if the call returns normally.
  try {
    runProgram(cw.w.ctx, {}, stepList());
    FAIL() << "an accepted relaunch ends the process";
  } catch (const FakeExit& e) {
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_EQ(cw.w.console.out, std::string(kBanner) +
                                  "\n>>> 检查管理员权限\n"
                                  "    当前未以管理员身份运行，正在请求系统提权（UAC）...\n"
                                  "    已以管理员身份重新启动（见新弹出的窗口），本窗口即将退出。\n");
  // Waiting for Enter here would leave a useless second window beside the elevated one.
  EXPECT_EQ(cw.w.console.reads, 0);
}

TEST(OwnWindow, WholeRunEndsWithTheClosingLineThenWaits) {
  // The real steps against a ready phone, the APK from the cache, the server out of reach.
  CommandLineWorld cw;
  cw.w.console.ownWindow = cw.w.console.inputTerminal = cw.w.console.outputTerminal = true;
  std::filesystem::create_directories(cw.tmp / "talvorn");
  // With the server out of reach, this file lets the run get as far as the install.
  std::ofstream(cw.tmp / "talvorn/talvorn.apk") << "cached apk";
  // There is no answer for the version query, so the app counts as not installed and the queued
  // install result is used. The serial in the device list becomes the target, and the shell keys
  // below have to carry the same one.
  testing::FakeAdb adb;
  adb.devices = [] { return testing::exited(0, "List of devices attached\nSER1\tdevice\n\n"); };
  adb.shell[{"SER1", "getprop ro.product.model"}] = testing::exited(0, "Pixel 7\n");
  adb.shell[{"SER1", "getprop ro.build.version.sdk"}] = testing::exited(0, "34\n");
  adb.shell[{"SER1", "getprop ro.build.version.release"}] = testing::exited(0, "14\n");
  adb.installs.push_back(testing::exited(0, "Success\n"));
  adb.shell[{"SER1", "am start -n com.talvorn.guard/com.talvorn.guard.ui.MainActivity"}] =
      testing::exited(0, "Starting: Intent { cmp=com.talvorn.guard/.ui.MainActivity }\n");
  adb.shell[{"SER1", "dpm set-device-owner com.talvorn.guard/.GuardAdmin"}] =
      testing::exited(0, "Success: Device owner set\n");
  adb.shell[{"SER1", "pm list packages com.talvorn.guard"}] =
      testing::exited(0, "package:com.talvorn.guard\n");
  adb.shell[{"SER1", "dpm list-owners"}] =
      testing::exited(0, "User  0: admin=com.talvorn.guard/.GuardAdmin,DeviceOwner\n");
  cw.w.processes.handler = [&](const testing::ProcessCall& c) { return adb(c); };
  cw.w.console.type("y");  // set the device owner
  cw.w.console.type("");   // Enter at the pause
  EXPECT_EQ(runProgram(cw.w.ctx, {}, stepList()), 0);
  const std::string& out = cw.w.console.out;
  EXPECT_TRUE(out.starts_with(std::string(kBanner) + "\n>>> 检查管理员权限\n")) << out;
  EXPECT_NE(out.find("    深度模式已激活（绝对锁定 + 绝对防卸载）\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    [2/3] Device Owner 激活: ✔\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("完成剩余设置。\n\n==== 全部完成 ====\n\n按回车键关闭窗口…")) << out;
  // A failed step can still end with status 0, so the status check above is not enough; this looks
  // for the failure word anywhere in the output.
  EXPECT_EQ(out.find("失败"), std::string::npos) << out;
  EXPECT_EQ(cw.w.console.reads, 2);
}

TEST(OwnWindow, WholeRunThatStopsAfterAFailure) {
  // The real steps with nothing to reach: no adb, no server. The operator stops at the first
  // failure and the window waits for Enter.
  CommandLineWorld cw;
  cw.w.console.ownWindow = cw.w.console.inputTerminal = cw.w.console.outputTerminal = true;
  cw.w.console.type("n");
  cw.w.console.type("");
  // The status is 0 because the operator chose to stop.
  EXPECT_EQ(runProgram(cw.w.ctx, {}, stepList()), 0);
  const std::string work = cw.tmp / "talvorn";
  // The whole output is compared, which also fixes the order of the first two steps and shows that
  // no later step runs. The administrator check prints just its heading, since the world counts as
  // elevated unless a test says otherwise.
  EXPECT_EQ(cw.w.console.out,
            std::string(kBanner) +
                "\n>>> 检查管理员权限\n"
                "\n>>> 准备 ADB（下载/缓存校验）\n"
                "    本地无 adb，从官网下载 platform-tools ...\n"
                "    [失败] 获取下载清单失败: dial tcp: lookup failed: no such host（离线场景：请手动将 "
                "platform-tools 解压到 " + work + " 或放入 PATH）\n"
                "是否继续后续步骤？ (y/n): 已中止。\n" + kPause);
  EXPECT_EQ(cw.w.console.reads, 2);
}

}  // namespace
}  // namespace talvorn
