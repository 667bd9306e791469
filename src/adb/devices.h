#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace talvorn {

// Why no phone is ready, one sentence each; chosen in this order of priority.
inline constexpr char kHintUnauthorized[] =
    "手机尚未授权本电脑调试：请查看手机屏幕上的弹窗，勾选「始终允许使用这台计算机进行调试」后点「允许」；若弹窗未出现，请拔插 USB 线重试";
inline constexpr char kHintNoPermissions[] =
    "无 USB 访问权限（Linux 常见）：请将用户加入 plugdev 组（sudo usermod -aG plugdev $USER）并重新登录后重插，或临时以 sudo 运行本助手";
inline constexpr char kHintOffline[] =
    "设备处于 offline 状态：请更换 USB 线/接口重试，或在手机上关闭再重新开启「USB 调试」";

// What one scan or one wait found. On an error `ready` and `hint` are empty; when `ready`
// is not empty `hint` is empty.
struct DeviceScan {
  std::vector<std::string> ready;  // serials in the state "device", in listing order
  std::string hint;                // why none is ready; "" when there is nothing to say
  Status error;
};

// Reads the standard output of "adb devices" (never fails; `error` stays empty).
DeviceScan parseDeviceListing(std::string_view listing);

// Runs "adb devices" once. A listing that cannot start or exits non-zero gives the error
// "执行 adb devices 失败: <cause>".
DeviceScan scanDevices(Context& ctx);

// Scans until a phone is ready, a scan fails (its error at once), or `timeout` has passed
// (no serials and the last non-empty hint seen). Prints a "." and sleeps 3 seconds between
// scans; never ends the line of dots.
DeviceScan waitDevices(Context& ctx, Duration timeout);

// The operator's guide to enabling USB debugging on the phone (30 lines).
void printPhoneGuide(Console& console);

}  // namespace talvorn
