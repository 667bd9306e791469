#include "adb/adb.h"
#include "app/app_ids.h"
#include "core/text.h"
#include "steps.h"

namespace talvorn {

namespace {

const char* yesNo(bool ok) { return ok ? "✔" : "✘"; }

constexpr char kManualAdvice[] =
    "    [3/3] 无障碍/电池白名单: 需按手机端向导逐项开启（本助手不代操作）\n"
    "\n"
    "    ★ 自启动权限（手机重启后守护能否自动恢复的关键，务必手动开启）：\n"
    "      荣耀/华为：设置 → 应用 → 应用管理 → Talvorn → 启动管理 → 关闭「自动管理」，\n"
    "                手动允许全部三项（自启动/关联启动/后台活动）\n"
    "      小米：设置 → 应用设置 → 应用管理 → Talvorn → 省电策略 → 无限制，并允许自启动\n"
    "      OPPO/vivo：设置 → 电池 → 应用耗电管理 → Talvorn → 允许完全后台行为\n"
    "\n"
    "    提示：在学生手机上打开「Talvorn·学生端」，按首次启动向导完成剩余设置。\n";

}  // namespace

// Never fails: a query that cannot run shows as ✘.
Status stepVerify(Context& ctx) {
  Console& console = ctx.sys.console;
  const std::string& target = ctx.session.target;

  // Each query runs just before its line, so the marks appear as the answers come.
  bool installed =
      contains(adbShell(ctx, target, std::string("pm list packages ") + kAppPackage), kAppPackage);
  // Eight blanks against one below: the marks line up under two-column Chinese characters.
  console.write(std::string("    [1/3] APP 已安装:        ") + yesNo(installed) + "\n");
  bool owner = contains(adbShell(ctx, target, "dpm list-owners"), kOwnerComponent);
  console.write(std::string("    [2/3] Device Owner 激活: ") + yesNo(owner) + "\n");
  console.write(kManualAdvice);
  return std::nullopt;
}

}  // namespace talvorn
