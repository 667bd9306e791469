#include <chrono>

#include "adb/adb.h"
#include "adb/devices.h"
#include "core/text.h"
#include "pipeline/prompts.h"
#include "steps.h"

namespace talvorn {

namespace {

constexpr auto kWaitTimeout = std::chrono::seconds(45);
constexpr int64_t kMinAndroidMajor = 7;

constexpr char kModelCmd[] = "getprop ro.product.model";
constexpr char kSdkCmd[] = "getprop ro.build.version.sdk";
constexpr char kReleaseCmd[] = "getprop ro.build.version.release";

bool missing(const std::string& answer) { return answer.empty() || answer == "?"; }

// Waits (and guides the operator) until at least one phone is ready.
Status waitForPhones(Context& ctx, std::vector<std::string>& serials) {
  Console& console = ctx.sys.console;
  for (;;) {
    DeviceScan wait = waitDevices(ctx, kWaitTimeout);
    if (wait.error) return wait.error;
    if (!wait.ready.empty()) {
      serials = std::move(wait.ready);
      return std::nullopt;
    }
    // The leading line break ends the line of progress dots.
    console.write(wait.hint.empty() ? std::string("\n") : "\n    " + wait.hint + "\n");
    printPhoneGuide(console);
    if (!confirm(console, "    已按指引在手机上完成操作，重新检测？"))
      return Error("未检测到设备，已中止");
  }
}

}  // namespace

Status stepDevices(Context& ctx) {
  Console& console = ctx.sys.console;
  console.write("    请用 USB 线连接手机（需已开启「开发者模式 + USB 调试」）\n");

  std::vector<std::string> serials;
  if (Status err = waitForPhones(ctx, serials)) return err;

  size_t chosen = 0;
  if (serials.size() > 1) {
    console.write("    检测到多台设备（激活设备所有者是高危操作，请明确选择目标）：\n");
    for (size_t i = 0; i < serials.size(); ++i) {
      std::string model = adbShell(ctx, serials[i], kModelCmd);
      console.write("      " + std::to_string(i + 1) + ". " + serials[i] + " (" + model + ")\n");
    }
    std::optional<int64_t> index = askIndex(console, static_cast<int64_t>(serials.size()));
    if (!index) return Error("未选择设备，已中止");
    chosen = static_cast<size_t>(*index);
  }
  // Set before the checks: later steps act on this phone even when the gate refuses it.
  std::string& target = ctx.session.target;
  target = serials[chosen];

  const std::string model = adbShell(ctx, target, kModelCmd);
  const std::string sdk = adbShell(ctx, target, kSdkCmd);
  const std::string ver = adbShell(ctx, target, kReleaseCmd);

  if (missing(model) || missing(sdk))
    return Error("设备 " + target +
                 " 未返回 Android 系统信息，可能不是安卓设备或连接异常，请更换 USB 线/接口重试");

  // Only the major number counts; a release we cannot read (a code name, "?") passes.
  std::string_view major = std::string_view(ver).substr(0, ver.find('.'));
  std::optional<int64_t> v = parseInt64(major);
  if (v && *v < kMinAndroidMajor)
    return Error("手机系统版本过低：Android " + ver + "（本应用要求 Android 7.0 及以上）");

  console.write("    目标设备: " + target + " [" + model + ", Android " + ver + " (SDK " + sdk +
                ")]\n");
  return std::nullopt;
}

}  // namespace talvorn
