#include "adb/adb.h"
#include "app/app_ids.h"
#include "core/text.h"
#include "pipeline/prompts.h"
#include "steps.h"

namespace talvorn {

Status stepOwner(Context& ctx) {
  Console& console = ctx.sys.console;
  console.write(
      "    前提提醒：手机需未登录任何账户（建议恢复出厂后操作）；\n"
      "    若设备管理员已手动启用，需先在系统设置中解除后再试。\n");
  if (!confirm(console, "    确认执行 set-device-owner？"))
    return Error("用户取消，可稍后以标准模式使用");

  // One command, one verdict: dpm itself refuses a phone that cannot take an owner.
  std::string result =
      adbShell(ctx, ctx.session.target, std::string("dpm set-device-owner ") + kOwnerComponent);
  if (contains(result, "Success") || contains(result, "success")) {
    console.write("    深度模式已激活（绝对锁定 + 绝对防卸载）\n");
    return std::nullopt;
  }
  return Error("激活失败: " + result);
}

}  // namespace talvorn
