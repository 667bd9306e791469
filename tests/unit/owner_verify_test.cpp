/*
 * Runs the device-owner step and the closing check list against a fake console and a scripted
 * process handler. Each test builds a fresh World, queues the typed answer or the adb replies,
 * calls the step with w.ctx, then reads back w.console.out and, in several tests,
 * w.processes.calls. An empty Status means success. The printed text is compared whole, so a
 * wording change in a step has to be repeated here.
 */
#include <gtest/gtest.h>

#include "adb_fakes.h"
#include "fakes.h"
#include "steps.h"

namespace talvorn {
namespace {

using testing::argLines;
using testing::exited;
using testing::FakeAdb;
using testing::notStarted;
using testing::World;

// Ends without a newline because the answer is typed on the same line; typed text does not show up
// in console.out.
constexpr char kReminder[] =
    "    前提提醒：手机需未登录任何账户（建议恢复出厂后操作）；\n"
    "    若设备管理员已手动启用，需先在系统设置中解除后再试。\n"
    "    确认执行 set-device-owner？ (y/n): ";
constexpr char kSetOwner[] = "dpm set-device-owner com.talvorn.guard/.GuardAdmin";

TEST(StepOwner, DeclinedSendsNothing) {
  // Two ways to refuse: the answer "n", and input that ends before anything is typed.
  for (bool inputEnded : {false, true}) {
    World w;
    if (!inputEnded) w.console.type("n");
    Status err = stepOwner(w.ctx);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "用户取消，可稍后以标准模式使用");
    EXPECT_EQ(w.console.out, kReminder);
    EXPECT_TRUE(w.processes.calls.empty());
  }
}

TEST(StepOwner, VerdictFromTheResultText) {
  // The exit status is 0 wherever there is a result, so the verdict rests on the text: "active
  // admin set, success" passes, while "SUCCESS" fails because case counts. The error quotes the
  // reply without its final newline.
  struct Case {
    std::optional<ProcessResult> result;  // nullopt: the command fails
    std::string error;                    // "" = activated
  } cases[] = {
      {exited(0, "Success: Device owner set to package ComponentInfo{com.talvorn.guard/.GuardAdmin}\n"), ""},
      {exited(0, "active admin set, success\n"), ""},
      {exited(0, "java.lang.IllegalStateException: Not allowed to set the device owner because there "
                 "are already some accounts on the device\n"),
       "激活失败: java.lang.IllegalStateException: Not allowed to set the device owner because there "
       "are already some accounts on the device"},
      {exited(0, "SUCCESS"), "激活失败: SUCCESS"},
      {std::nullopt, "激活失败: ?"},
  };
  for (const Case& c : cases) {
    World w;
    w.console.type("y");
    w.ctx.session.target = "R1";
    FakeAdb adb;
    // With nullopt no reply is registered, and the step has to report "?" in place of a text.
    if (c.result) adb.shell[{"R1", kSetOwner}] = *c.result;
    // std::ref makes the handler use this very object, so adb has to outlive the step's run.
    w.processes.handler = std::ref(adb);
    Status err = stepOwner(w.ctx);
    EXPECT_EQ(err ? err->message() : "", c.error);
    EXPECT_EQ(w.console.out,
              std::string(kReminder) + (c.error.empty() ? "    深度模式已激活（绝对锁定 + 绝对防卸载）\n" : ""));
    std::vector<std::string> calls{std::string("-s R1 shell ") + kSetOwner};
    // A known refusal: the phone is asked which accounts (by type) stand in the way.
    if (c.error.find("accounts") != std::string::npos) calls.push_back("-s R1 shell dumpsys account");
    EXPECT_EQ(argLines(w.processes.calls), calls);
  }
}

std::string checkList(const char* app, const char* owner) {
  return std::string("    [1/3] APP 已安装:        ") + app + "\n" +
         "    [2/3] Device Owner 激活: " + owner + "\n" +
         "    [3/3] 无障碍/电池白名单: 需按手机端向导逐项开启（本助手不代操作）\n"
         "\n"
         "    ★ 自启动权限（手机重启后守护能否自动恢复的关键，务必手动开启）：\n"
         "      荣耀/华为：设置 → 应用 → 应用管理 → Talvorn → 启动管理 → 关闭「自动管理」，\n"
         "                手动允许全部三项（自启动/关联启动/后台活动）\n"
         "      小米：设置 → 应用设置 → 应用管理 → Talvorn → 省电策略 → 无限制，并允许自启动\n"
         "      OPPO/vivo：设置 → 电池 → 应用耗电管理 → Talvorn → 允许完全后台行为\n"
         "\n"
         "    提示：在学生手机上打开「Talvorn·学生端」，按首次启动向导完成剩余设置。\n";
}

// No target is set here, so the serial after -s is empty and the joined line shows two spaces. A
// check list full of crosses is still a finished step, not an error.
TEST(StepVerify, AdbMissingGivesTwoCrossesAndSucceeds) {
  World w;
  w.processes.handler = [](const testing::ProcessCall&) { return notStarted(); };
  EXPECT_FALSE(stepVerify(w.ctx));
  EXPECT_EQ(w.console.out, checkList("✘", "✘"));
  EXPECT_EQ(argLines(w.processes.calls),
            (std::vector<std::string>{"-s  shell pm list packages com.talvorn.guard", "-s  shell dpm list-owners"}));
}

TEST(StepVerify, MarksFollowSubstringSearches) {
  // A longer name containing the searched one counts as a hit ("com.talvorn.guard.beta"), a
  // shortened one does not ("com.talvorn.guar"). The two marks are independent of each other.
  struct Case {
    std::string packages, owners;
    const char *app, *owner;
  } cases[] = {
      {"package:com.talvorn.guard", "Device Owner: admin=ComponentInfo{com.talvorn.guard/.GuardAdmin}", "✔", "✔"},
      {"package:com.talvorn.guard.beta", "", "✔", "✘"},
      {"package:com.talvorn.guar", "com.talvorn.guard/.GuardAdminX", "✘", "✔"},
      {"", "no owners", "✘", "✘"},
  };
  for (const Case& c : cases) {
    World w;
    w.ctx.session.target = "R1";
    FakeAdb adb;
    adb.shell[{"R1", "pm list packages com.talvorn.guard"}] = exited(0, c.packages);
    adb.shell[{"R1", "dpm list-owners"}] = exited(0, c.owners);
    w.processes.handler = std::ref(adb);
    EXPECT_FALSE(stepVerify(w.ctx));
    EXPECT_EQ(w.console.out, checkList(c.app, c.owner)) << c.packages << " / " << c.owners;
  }
}

}  // namespace
}  // namespace talvorn
