#pragma once

#include <string>

#include "core/context.h"

namespace talvorn {

// Shown before the operator decides on deep mode.
inline constexpr char kOwnerReminders[] =
    "    前提提醒：手机需未登录任何账户（建议恢复出厂后操作）；\n"
    "    若设备管理员已手动启用，需先在系统设置中解除后再试。\n";

// Shown after deep mode was declined or failed: the app still works in standard mode.
inline constexpr char kOwnerFallbackAdvice[] =
    "    降级提示：可继续使用「标准模式」（无绝对锁定/绝对防卸载），\n"
    "    常见原因：①手机已登录账户（需退出或恢复出厂）②设备管理员已手动启用（需在系统设置中先解除）\n";

// The line of a phone whose device owner is our app already (configured before).
inline constexpr char kAlreadyOwnerLine[] = "    深度模式此前已激活（Talvorn已是这台手机的设备所有者）\n";

// Makes the app the device owner of `serial` with one dpm command. When the install kept the
// phone's own copy (session.appKept), that copy's signer is checked first and, if it is not
// ours, the command is not sent. Success, with its line,
// when the phone's answer contains "Success" or "success"; success too, with
// kAlreadyOwnerLine, when dpm refuses because our app is the owner already and the phone's
// copy passes the signer check; else "激活失败: <answer>" ("?" when the command could not
// run).
Status setDeviceOwner(Context& ctx, const std::string& serial);

}  // namespace talvorn
