#include "pipeline/pipeline.h"

#include "pipeline/prompts.h"
#include "pipeline/workdir.h"
#include "steps.h"

namespace talvorn {

namespace {

constexpr char kOwnerStepTitle[] = "激活设备所有者（深度模式）";

constexpr char kBanner[] =
    "========================================\n"
    "  Talvorn · 学生手机配置助手 v0.1\n"
    "========================================\n";

}  // namespace

std::vector<stepEntry> stepList() {
  return {
      {"检查管理员权限", stepAdmin},
      {"准备 ADB（下载/缓存校验）", stepAdb},
      {"检测已连接设备", stepDevices},
      {"下载学生端 APK", stepApk},
      {"安装 APK", stepInstall},
      {kOwnerStepTitle, stepOwner},
      {"配置校验", stepVerify},
  };
}

int runSteps(Context& ctx, const std::vector<stepEntry>& steps) {
  Console& console = ctx.sys.console;
  for (const stepEntry& step : steps) {
    console.write("\n>>> " + step.name + "\n");
    Status err = step.run(ctx);
    if (!err) continue;
    console.write("    [失败] " + err->message() + "\n");
    if (step.name == kOwnerStepTitle) {
      console.write(
          "    降级提示：可继续使用「标准模式」（无绝对锁定/绝对防卸载），\n"
          "    常见原因：①手机已登录账户（需退出或恢复出厂）②设备管理员已手动启用（需在系统设置中先解除）\n");
    }
    if (!confirm(console, "是否继续后续步骤？")) {
      console.write("已中止。\n");
      return 0;
    }
  }
  console.write("\n==== 全部完成 ====\n");
  return 0;
}

int runAssistant(Context& ctx, const std::vector<stepEntry>& steps) {
  ctx.sys.console.write(kBanner);
  if (Status err = settleWorkDir(ctx)) {
    // The only fatal error of the program.
    ctx.sys.console.write("错误: 创建工作目录失败: " + err->message() + "\n");
    return 1;
  }
  return runSteps(ctx, steps);
}

}  // namespace talvorn
