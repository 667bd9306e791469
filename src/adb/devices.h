#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace talvorn {

// The device step's opening line (a batch's too).
inline constexpr char kConnectPhoneLine[] = "    请用 USB 线连接手机（需已开启「开发者模式 + USB 调试」）\n";

// Why no phone is ready, one sentence each; chosen in this order of priority.
inline constexpr char kHintUnauthorized[] =
    "手机尚未授权本电脑调试：请查看手机屏幕上的弹窗，勾选「始终允许使用这台计算机进行调试」后点「允许」；若弹窗未出现，请拔插 USB 线重试";
inline constexpr char kHintNoPermissions[] =
    "无 USB 访问权限（Linux 常见）：请将用户加入 plugdev 组（sudo usermod -aG plugdev $USER）并重新登录后重插，或临时以 sudo 运行本助手";
inline constexpr char kHintOffline[] =
    "设备处于 offline 状态：请更换 USB 线/接口重试，或在手机上关闭再重新开启「USB 调试」";

// A phone that is listed but cannot be used yet, with its state as adb words it
// ("unauthorized", "offline", "no permissions", or any other state but "device").
struct NotReadyPhone {
  std::string serial;
  std::string state;
};

// What one scan or one wait found. On an error `ready`, `notReady` and `hint` are empty; when
// `ready` is not empty `hint` is empty.
struct DeviceScan {
  std::vector<std::string> ready;      // serials in the state "device", in listing order
  std::vector<NotReadyPhone> notReady; // the other listed phones, in listing order
  std::vector<std::string> listed;     // every listed serial, in listing order
  std::string hint;                    // why none is ready; "" when there is nothing to say
  Status error;
};

// The one-line hint for a phone in `state` (as NotReadyPhone words it): one of the hints
// above, or for another state a line that names it.
std::string notReadyHint(std::string_view state);

// Reads the standard output of "adb devices" (never fails; `error` stays empty).
DeviceScan parseDeviceListing(std::string_view listing);

// Runs "adb devices" once, ended after 20 seconds. A listing that cannot start or exits
// non-zero gives the error "执行 adb devices 失败: <cause>". With `dots`, a "." every 3
// seconds while the listing runs.
DeviceScan scanDevices(Context& ctx, bool dots = false);

// Scans until a phone is ready, a scan fails (its error at once), or `timeout` has passed
// (no serials and the last non-empty hint seen). Prints a "." and sleeps 3 seconds between
// scans, and a "." every 3 seconds of a listing that is slow to answer; never ends the line
// of dots.
DeviceScan waitDevices(Context& ctx, Duration timeout);

// Waits 45 seconds at a time until a phone is ready. After a fruitless wait it ends the line
// of dots (with the hint, when there is one), prints the phone guide and asks `again`; a no
// stops. The ready serials; none when the operator stopped; the listing's error when it failed.
DeviceScan waitForPhones(Context& ctx, std::string_view again);

// The operator's guide to enabling USB debugging on the phone (30 lines).
void printPhoneGuide(Console& console);

// A phone as the compatibility gate reads it: each text as adbShell returned it ("?" when
// its query failed).
struct PhoneInfo {
  std::string model;
  std::string sdk;
  std::string release;
};

// Reads the model, SDK level and release of `serial` (all three, in that order) and refuses
// a phone that gives no model or SDK level, or whose release's major number is below 7. The
// refusal is the gate's error; `info` holds what was read either way.
Status checkCompatibility(Context& ctx, const std::string& serial, PhoneInfo& info);

}  // namespace talvorn
