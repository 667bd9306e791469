#include <chrono>

#include "adb/adb.h"
#include "adb/devices.h"
#include "core/prompts.h"
#include "core/text.h"
#include "steps.h"

namespace talvorn {

namespace {

constexpr auto kWaitTimeout = std::chrono::seconds(45);
constexpr int64_t kMinAndroidMajor = 7;

constexpr char kModelCmd[] = "getprop ro.product.model";
constexpr char kSdkCmd[] = "getprop ro.build.version.sdk";
constexpr char kReleaseCmd[] = "getprop ro.build.version.release";

bool missing(const std::string& answer) { return answer.empty() || answer == "?"; }

}  // namespace

DeviceScan waitForPhones(Context& ctx, std::string_view again) {
  Console& console = ctx.sys.console;
  for (;;) {
    DeviceScan wait = waitDevices(ctx, kWaitTimeout);
    if (wait.error || !wait.ready.empty()) return wait;
    // The leading line break ends the line of progress dots.
    console.write(wait.hint.empty() ? std::string("\n") : "\n    " + wait.hint + "\n");
    printPhoneGuide(console);
    if (!confirm(console, again)) return DeviceScan{};
  }
}

Status checkCompatibility(Context& ctx, const std::string& serial, PhoneInfo& info) {
  ShellAnswer model = adbShellWhy(ctx, serial, kModelCmd, kReadInfo);
  info.model = model.text;
  ShellAnswer sdk = adbShellWhy(ctx, serial, kSdkCmd, kReadInfo);
  info.sdk = sdk.text;
  info.release = adbShell(ctx, serial, kReleaseCmd, kReadInfo);

  // A phone unplugged, unauthorized or offline since the scan says so on adb's standard error.
  if (missing(info.model) || missing(info.sdk))
    return explain(Error("设备 " + shownValue(serial) +
                         " 未返回 Android 系统信息，可能不是安卓设备或连接异常，请更换 USB 线/接口重试"),
                   model.why ? model.why : sdk.why);

  // Only the major number counts; a release we cannot read (a code name, "?") passes.
  const std::string& ver = info.release;
  std::string_view major = std::string_view(ver).substr(0, ver.find('.'));
  std::optional<int64_t> v = parseInt64(major);
  if (v && *v < kMinAndroidMajor)
    return Error("手机系统版本过低：Android " + shownValue(ver) + "（本应用要求 Android 7.0 及以上）");
  return std::nullopt;
}

Status stepDevices(Context& ctx) {
  Console& console = ctx.sys.console;
  console.write(kConnectPhoneLine);

  DeviceScan found = waitForPhones(ctx, "    已按指引在手机上完成操作，重新检测？");
  if (found.error) return found.error;
  if (found.ready.empty()) return Error("未检测到设备，已中止");
  const std::vector<std::string>& serials = found.ready;

  size_t chosen = 0;
  if (serials.size() > 1) {
    console.write("    检测到多台设备（激活设备所有者是高危操作，请明确选择目标）：\n");
    for (size_t i = 0; i < serials.size(); ++i) {
      std::string model = adbShell(ctx, serials[i], kModelCmd, kReadInfo);
      console.write("      " + std::to_string(i + 1) + ". " + shownValue(serials[i]) + " (" + shownValue(model) + ")\n");
    }
    std::optional<int64_t> index = askIndex(console, static_cast<int64_t>(serials.size()));
    if (!index) return Error("未选择设备，已中止");
    chosen = static_cast<size_t>(*index);
  }
  // Set before the checks: later steps act on this phone even when the gate refuses it.
  std::string& target = ctx.session.target;
  target = serials[chosen];

  PhoneInfo info;
  if (Status err = checkCompatibility(ctx, target, info)) return err;
  console.write("    目标设备: " + shownValue(target) + " [" + shownValue(info.model) + ", Android " +
                shownValue(info.release) + " (SDK " + shownValue(info.sdk) + ")]\n");
  return std::nullopt;
}

}  // namespace talvorn
