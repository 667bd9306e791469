#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"

namespace talvorn {

// Printed before the first install run, once per run of the assistant (once per batch).
inline constexpr char kInstallHint[] =
    "    提示：安装过程中手机会弹出「是否允许安装」确认框，请留意手机屏幕并点「允许/继续安装」\n";

// The version code in the output of "dumpsys package": the first trimmed line that begins
// "versionCode=" and whose first word after it is a signed decimal int64 decides; lines
// without a number are passed over. 0 when no line gives one.
int64_t parseVersionCode(std::string_view dumpsys);

// The version code of the app on `serial`; 0 when it is not installed or cannot be read.
int64_t installedVersionCode(Context& ctx, const std::string& serial);

// Stops and starts the app on `serial` (launcher fallback when the start is not confirmed).
// Never fails; prints its two progress lines whatever happens.
void restartApp(Context& ctx, const std::string& serial);

// Compares the version on `serial` with `apkVer` (0 or less: unknown) and prints the
// decision line; nothing is printed for a phone without the app. False when the phone's
// copy is as new or newer, so nothing is to be installed.
bool installNeeded(Context& ctx, const std::string& serial, int64_t apkVer);

// Installs `apkPath` on `serial` ("install -r"): at most three runs; after a refused run the
// advice, then (after runs 1 and 2) the retry question. A run succeeds when adb exits with 0
// and no line of its output begins "Failure [" (pm's refusal, which a pushed install leaves
// with status 0). On success "安装成功" and a restart.
// A signature mismatch fails at once with its own message; every other failure is
// "安装失败: <adb's output, trimmed>".
Status installApk(Context& ctx, const std::string& serial, const std::string& apkPath);

}  // namespace talvorn
