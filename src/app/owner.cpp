#include "app/owner.h"

#include "adb/adb.h"
#include "app/app_ids.h"
#include "core/text.h"
#include "pipeline/prompts.h"
#include "steps.h"

namespace talvorn {

Status setDeviceOwner(Context& ctx, const std::string& serial) {
  // One command, one verdict: dpm itself refuses a phone that cannot take an owner.
  std::string result = adbShell(ctx, serial, std::string("dpm set-device-owner ") + kOwnerComponent);
  if (contains(result, "Success") || contains(result, "success")) {
    ctx.sys.console.write("    深度模式已激活（绝对锁定 + 绝对防卸载）\n");
    return std::nullopt;
  }
  return Error("激活失败: " + result);
}

Status stepOwner(Context& ctx) {
  Console& console = ctx.sys.console;
  console.write(kOwnerReminders);
  if (!confirm(console, "    确认执行 set-device-owner？"))
    return Error("用户取消，可稍后以标准模式使用");
  return setDeviceOwner(ctx, ctx.session.target);
}

}  // namespace talvorn
