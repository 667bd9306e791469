#pragma once

#include <string>

#include "core/context.h"

namespace talvorn {

// The check-list's third item and the settings the operator makes on the phone by hand; no
// phone is asked.
inline constexpr char kManualAdvice[] =
    "    [3/3] 无障碍/电池白名单: 需按手机端向导逐项开启（本助手不代操作）\n"
    "\n"
    "    ★ 自启动权限（手机重启后守护能否自动恢复的关键，务必手动开启）：\n"
    "      荣耀/华为：设置 → 应用 → 应用管理 → Talvorn → 启动管理 → 关闭「自动管理」，\n"
    "                手动允许全部三项（自启动/关联启动/后台活动）\n"
    "      小米：设置 → 应用设置 → 应用管理 → Talvorn → 省电策略 → 无限制，并允许自启动\n"
    "      OPPO/vivo：设置 → 电池 → 应用耗电管理 → Talvorn → 允许完全后台行为\n"
    "\n"
    "    提示：在学生手机上打开「Talvorn·学生端」，按首次启动向导完成剩余设置。\n";

// The check-list's first two items for `serial`: asks whether the app is installed and
// whether it is the device owner, printing each line (✔ or ✘) as its answer comes. A query
// that cannot run shows as ✘.
void printSetupChecks(Context& ctx, const std::string& serial);

}  // namespace talvorn
