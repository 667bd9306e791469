#include <gtest/gtest.h>

#include "core/prompts.h"
#include "fakes.h"
#include "pipeline/pipeline.h"
#include "steps.h"

namespace talvorn {
namespace {

using testing::FakeConsole;
using testing::FakeExit;
using testing::World;

// The failing number counts from 1, so 0 makes no step fail; sevenSteps(6) makes the sixth return
// "坏了 6". When ran is given, each stub notes its number there before it decides to fail, so the
// list includes the failing step.
std::vector<stepEntry> sevenSteps(int failing, std::vector<std::string>* ran = nullptr) {
  std::vector<stepEntry> steps = stepList();
  for (size_t i = 0; i < steps.size(); ++i) {
    // Captured by value because the stubs run after this function has returned; the vector behind
    // ran must live until then.
    steps[i].run = [i, failing, ran](Context&) -> Status {
      if (ran) ran->push_back(std::to_string(i + 1));
      if (static_cast<int>(i + 1) == failing) return Error("坏了 " + std::to_string(i + 1));
      return std::nullopt;
    };
  }
  return steps;
}

std::string headers() {
  std::string out;
  for (const stepEntry& s : stepList()) out += "\n>>> " + s.name + "\n";
  return out;
}

TEST(Pipeline, AllStepsSucceed) {
  World w;
  EXPECT_EQ(runSteps(w.ctx, sevenSteps(0)), 0);
  EXPECT_EQ(w.console.out, headers() + "\n==== 全部完成 ====\n");
}

// The advice belongs to the sixth step and must stand between the failure line and the question.
// The text is searched for, not compared whole, because five earlier headers come first.
TEST(Pipeline, OwnerStepFailureGetsAdviceBeforeQuestion) {
  World w;
  w.console.type("y");
  EXPECT_EQ(runSteps(w.ctx, sevenSteps(6)), 0);
  const std::string expected =
      "\n>>> 激活设备所有者（深度模式）\n"
      "    [失败] 坏了 6\n"
      "    降级提示：可继续使用「标准模式」（无绝对锁定/绝对防卸载），\n"
      "    常见原因：①手机已登录账户（需退出或恢复出厂）②设备管理员已手动启用（需在系统设置中先解除）\n"
      "是否继续后续步骤？ (y/n): \n>>> 配置校验\n\n==== 全部完成 ====\n";
  EXPECT_NE(w.console.out.find(expected), std::string::npos) << w.console.out;
}

// The advice follows the device-owner step by what it is, not by its title: a list that
// words the title differently (the batch's question) still gets it, another step never does.
TEST(Pipeline, OwnerAdviceFollowsTheOwnerStepById) {
  auto failing = [](Context&) -> Status { return Error("坏了"); };
  const std::string advice = "    降级提示：";
  struct Case {
    stepEntry step;
    bool advised;
  } cases[] = {
      {{"另一个标题", failing, StepId::Owner}, true},
      {{kOwnerStepTitle, failing, StepId::Other}, false},
      {{kOwnerStepTitle, failing, StepId::Install}, false},
  };
  for (const Case& c : cases) {
    World w;
    w.console.type("y");
    EXPECT_EQ(runSteps(w.ctx, {c.step}), 0);
    EXPECT_EQ(w.console.out.find(advice) != std::string::npos, c.advised) << c.step.name << w.console.out;
  }
}

TEST(Pipeline, OtherFailureAsksDirectlyAndNoStops) {
  // n, empty, Y and ended input all stop the run with status 0.
  for (std::optional<std::string> answer : {std::optional<std::string>("n"), std::optional<std::string>(""),
                                            std::optional<std::string>("Y"), std::optional<std::string>()}) {
    World w;
    if (answer) w.console.type(*answer);
    std::vector<std::string> ran;
    EXPECT_EQ(runSteps(w.ctx, sevenSteps(3, &ran)), 0);
    // Steps 4 to 7 must not have run after the refusal.
    EXPECT_EQ(ran, (std::vector<std::string>{"1", "2", "3"}));
    const std::string tail = "\n>>> 检测已连接设备\n    [失败] 坏了 3\n是否继续后续步骤？ (y/n): 已中止。\n";
    // Without this guard a shorter output would wrap the unsigned subtraction below, and substr
    // would throw instead of giving a readable failure.
    ASSERT_GE(w.console.out.size(), tail.size());
    EXPECT_EQ(w.console.out.substr(w.console.out.size() - tail.size()), tail);
  }
}

// The question is asked even when no step is left, and a yes still leads to the closing line.
TEST(Pipeline, LastStepFailsAndYesStillCloses) {
  World w;
  w.console.type("yes");
  EXPECT_EQ(runSteps(w.ctx, sevenSteps(7)), 0);
  EXPECT_TRUE(w.console.out.ends_with(
      "    [失败] 坏了 7\n是否继续后续步骤？ (y/n): \n==== 全部完成 ====\n"));
}

TEST(Pipeline, FailureLineShowsWhatThePhoneSaidSafely) {
  // An install or owner error quotes adb's output as it came.
  World w;
  std::vector<stepEntry> steps{{"x", [](Context&) -> Status {
    // The length 38 is needed because the text holds a NUL, where a plain literal would be cut. It
    // counts bytes: the four Chinese characters take 12.
    return Error(std::string("激活失败: \x1b]0;owned\x07\x1b[2J\rok\0\xff\tend\n", 38));
  }}};
  EXPECT_EQ(runSteps(w.ctx, steps), 0);
  // Each control character becomes "?", the invalid byte \xff becomes U+FFFD, and tab and newline
  // stay. The blank line comes from the message's own newline followed by that of the failure
  // line.
  EXPECT_EQ(w.console.out, "\n>>> x\n    [失败] 激活失败: ?]0;owned??[2J?ok?\xEF\xBF\xBD\tend\n\n"
                           "是否继续后续步骤？ (y/n): 已中止。\n");
  // CR LF line ends, as adb writes them on Windows, stay as they came.
  World crlf;
  std::vector<stepEntry> windows{{"x", [](Context&) -> Status {
    return Error("安装失败: error: device unauthorized.\r\nPerforming Push Install\r\x1b\r\n");
  }}};
  EXPECT_EQ(runSteps(crlf.ctx, windows), 0);
  EXPECT_EQ(crlf.console.out, "\n>>> x\n    [失败] 安装失败: error: device unauthorized.\r\nPerforming Push "
                              "Install??\r\n\n是否继续后续步骤？ (y/n): 已中止。\n");
}

TEST(Admin, ElevationOutcomes) {
  {
    World w;
    EXPECT_FALSE(stepAdmin(w.ctx));
    EXPECT_EQ(w.console.out, "");
  }
  {
    World w;
    w.elevation.admin = false;
    Status err = stepAdmin(w.ctx);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "提权被取消：请右键 talvorn →「以管理员身份运行」后重试");
    EXPECT_EQ(w.console.out, "    当前未以管理员身份运行，正在请求系统提权（UAC）...\n");
  }
  {
    World w;
    w.elevation.admin = false;
    w.elevation.relaunchAccepted = true;
    // Ending the process shows up here as a thrown FakeExit, so the test can read the status and
    // go on.
    try {
      (void)stepAdmin(w.ctx);
      FAIL() << "an accepted relaunch must end the process";
    } catch (const FakeExit& e) {
      EXPECT_EQ(e.status, 0);
    }
    EXPECT_EQ(w.console.out,
              "    当前未以管理员身份运行，正在请求系统提权（UAC）...\n"
              "    已以管理员身份重新启动（见新弹出的窗口），本窗口即将退出。\n");
  }
}

TEST(Prompts, Confirm) {
  // Leading blanks are skipped, including the ideographic space U+3000, and then the first
  // character must be a lower-case y. That is why "yN" agrees and "Y" does not.
  struct Case {
    std::optional<std::string> line;
    bool want;
  } cases[] = {{"y", true},  {" yes \r", true}, {"yN", true},           {"\xE3\x80\x80y", true},
               {"Y", false}, {"n", false},      {"", false},            {std::nullopt, false},
               {"是", false}, {std::string(5000, 'y'), true}};
  for (const Case& c : cases) {
    FakeConsole console;
    if (c.line) console.type(*c.line);
    EXPECT_EQ(confirm(console, "    确认？"), c.want) << c.line.value_or("<eof>");
    EXPECT_EQ(console.out, "    确认？ (y/n): ");
  }
}

TEST(Prompts, AskIndex) {
  // The operator counts from 1, the result from 0: "2" gives 1. A bad line brings the prompt
  // again, so the row with eight bad lines before "2" expects nine prompts. Among the bad ones are
  // a full-width digit and a number too large for int64_t.
  struct Case {
    int64_t n;
    std::vector<std::string> lines;
    std::optional<int64_t> want;
    int prompts;
  } cases[] = {
      {3, {"2"}, 1, 1},
      {3, {"3"}, 2, 1},
      {3, {"1"}, 0, 1},
      {3, {"+2"}, 1, 1},
      {3, {"02"}, 1, 1},
      {3, {"2 abc"}, 1, 1},
      {3, {"0", "4", "-1", "abc", "", "\xEF\xBC\x92", "0x5", "99999999999999999999", "2"}, 1, 9},
      {1, {"2", "1"}, 0, 2},
      {3, {"0"}, std::nullopt, 2},  // input ends: no endless asking
      {3, {}, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    FakeConsole console(c.lines);
    EXPECT_EQ(askIndex(console, c.n), c.want);
    std::string prompt = "    请输入设备序号 (1-" + std::to_string(c.n) + "): ";
    std::string expected;
    for (int i = 0; i < c.prompts; ++i) expected += prompt;
    EXPECT_EQ(console.out, expected);
  }
}

}  // namespace
}  // namespace talvorn
