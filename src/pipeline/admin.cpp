/*
 * Lets the steps go on only in an elevated process, otherwise tries an elevated relaunch.
 */
#include "pipeline/admin.h"

#include "steps.h"

namespace talvorn {

Status requireAdmin(Context& ctx, const std::vector<std::string>& relaunchArgs) {
  Elevation& elevation = ctx.sys.elevation;
  if (elevation.isAdmin()) return std::nullopt;
  ctx.sys.console.write("    当前未以管理员身份运行，正在请求系统提权（UAC）...\n");
  if (elevation.relaunchElevated(relaunchArgs)) {
    ctx.sys.console.write("    已以管理员身份重新启动（见新弹出的窗口），本窗口即将退出。\n");
    // Must not return: falling through would report a refusal although the relaunch succeeded.
    elevation.exitProcess(0);
  }
  return Error("提权被取消：请右键 talvorn →「以管理员身份运行」后重试");
}

Status stepAdmin(Context& ctx) { return requireAdmin(ctx, {}); }

}  // namespace talvorn
