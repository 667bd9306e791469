#include "app/install.h"

#include "adb/adb.h"
#include "app/apk_trust.h"
#include "app/app_ids.h"
#include "core/prompts.h"
#include "core/text.h"
#include "steps.h"

namespace talvorn {

namespace {

constexpr int kMaxInstallRuns = 3;

constexpr char kSignatureMarker[] = "INSTALL_FAILED_UPDATE_INCOMPATIBLE";

constexpr char kRefusedAdvice[] =
    "    手机端拒绝了本次安装（未点「允许」或系统拦截 USB 安装）。请在手机上操作：\n"
    "      ① 保持 USB 连接，留意屏幕弹窗，出现「是否允许安装/继续安装」时点「允许」\n"
    "      ② 开发者选项中打开「USB 安装」（部分品牌需保持亮屏、或需登录系统账户才能打开）\n"
    "      ③ 若手机弹出「安全守护/风险提示」，选择「仍要安装/信任此应用」\n";

// Without the shell protocol (phones before Android 7) adb installs by pushing the file and
// running pm, whose exit status never reaches adb: there, only pm's own status line shows that
// the install was refused.
bool reportsFailure(std::string_view output) {
  for (std::string_view line : splitLines(output))
    if (trimSpace(line).starts_with("Failure [")) return true;
  return false;
}

}  // namespace

int64_t parseVersionCode(std::string_view dumpsys) {
  constexpr std::string_view kPrefix = "versionCode=";
  for (std::string_view line : splitLines(dumpsys)) {
    line = trimSpace(line);
    if (!line.starts_with(kPrefix)) continue;
    std::vector<std::string_view> fields = splitFields(line.substr(kPrefix.size()));
    if (fields.empty()) continue;
    if (std::optional<int64_t> v = parseInt64(fields[0])) return *v;
  }
  return 0;
}

int64_t installedVersionCode(Context& ctx, const std::string& serial) {
  std::string out = adbShell(ctx, serial, std::string("dumpsys package ") + kAppPackage, kCheckVersion);
  if (out == "?" || out.empty()) return 0;
  return parseVersionCode(out);
}

void restartApp(Context& ctx, const std::string& serial) {
  Console& console = ctx.sys.console;
  console.write("    正在重启Talvorn...\n");
  // Stopping first makes the start below a real restart; whether it worked does not matter.
  RunOptions restart;
  restart.purpose = kRestartApp;
  (void)ctx.sys.processes.run(adbPath(ctx), {"-s", serial, "shell", "am", "force-stop", kAppPackage},
                              Capture::Stdout, restart);
  std::string started = adbShell(ctx, serial, std::string("am start -n ") + kLauncherActivity, kRestartApp);
  if (!contains(started, "Starting:")) {
    (void)adbShell(ctx, serial,
                   std::string("monkey -p ") + kAppPackage + " -c android.intent.category.LAUNCHER 1",
                   kRestartApp);
  }
  console.write("    Talvorn已重启（守护服务自动常驻）\n");
}

bool installNeeded(Context& ctx, const std::string& serial, int64_t apkVer) {
  Console& console = ctx.sys.console;
  const int64_t installed = installedVersionCode(ctx, serial);
  if (installed <= 0) return true;
  if (apkVer <= 0) {
    console.write("    手机已安装Talvorn，将覆盖更新（保留原有数据）\n");
  } else if (apkVer > installed) {
    console.write("    检测到旧版Talvorn（versionCode=" + std::to_string(installed) + " → " +
                  std::to_string(apkVer) + "），自动更新（保留原有数据）\n");
  } else {
    console.write("    手机已安装Talvorn（versionCode=" + std::to_string(installed) +
                  "），已是最新版，跳过安装\n");
    return false;
  }
  return true;
}

Status installApk(Context& ctx, const std::string& serial, const std::string& apkPath) {
  Console& console = ctx.sys.console;
  for (int attempt = 1;; ++attempt) {
    // The bytes adb is about to read are checked first, and the file is held meanwhile (on
    // Windows nobody can change or delete it then); afterwards it is read again by name, so
    // that a copy swapped in while adb ran (where holding cannot prevent it) is not passed.
    // A session without an accepted digest (a caller that checked nothing) has nothing to
    // hold the file to.
    const bool checked = !ctx.session.apkSha256.empty() || !ctx.session.pinnedSigners.empty();
    std::unique_ptr<ReadableFile> held;
    ApkFacts facts;
    if (checked) {
      if (Status err = checkApk(ctx, apkPath, ctx.session.apkSha256, facts, &held))
        return Error::wrap("安装前校验 APK 失败: ", std::move(*err)).explained({}, "APK 校验失败");
    }
    RunOptions install;
    install.purpose = kInstallApp;
    ProcessResult r = ctx.sys.processes.run(adbPath(ctx), {"-s", serial, "install", "-r", apkPath},
                                            Capture::StdoutAndStderr, install);
    ApkFacts after;
    Status changed = checked ? checkApk(ctx, apkPath, facts.sha256, after) : std::nullopt;
    held.reset();
    if (changed)
      return Error::wrap("安装期间 APK 文件被改动，安装结果不可信，已停止: ", std::move(*changed))
          .explained({"原因：有其他程序在安装过程中改写或替换了 APK 文件",
                      "处理：在手机上卸载Talvorn，检查电脑安全后重新运行本助手"},
                     "APK 被改动");
    // The exit status decides (adb's wording differs between versions), unless pm's status line
    // says otherwise.
    if (r.started && r.exitCode == 0 && !reportsFailure(r.output)) {
      console.write("    安装成功\n");
      restartApp(ctx, serial);
      return std::nullopt;
    }
    const std::string message(trimSpace(r.output));
    // Checked first: no amount of retrying fixes a signature mismatch. Its message already
    // says why and what to do; only the short cause is added.
    if (contains(message, kSignatureMarker))
      return Error(
                 "签名不一致无法覆盖更新（当前 APK 与手机上版本签名不同）：需先在手机上卸载Talvorn后重跑本助手（注意：原有绑定数据会丢失）")
          .explained({}, "签名不一致");
    std::optional<Diagnosis> why = diagnoseRun(ctx, r);
    // Refusals whose fix is on the phone: the operator acts there, then we try again.
    const bool fixOnPhone = why && (why->kind == Refusal::InstallAborted ||
                                    why->kind == Refusal::InstallUserRestricted);
    if (!fixOnPhone) return explain(Error("安装失败: " + message), why);
    console.write(kRefusedAdvice);
    if (attempt >= kMaxInstallRuns || !confirm(console, "    已在手机上完成上述设置，重新安装？"))
      return explain(Error("安装失败: " + message), why);
  }
}

Status stepInstall(Context& ctx) {
  Session& s = ctx.session;
  s.appKept = !installNeeded(ctx, s.target, s.apkVer);
  if (s.appKept) {
    restartApp(ctx, s.target);
    return std::nullopt;
  }
  ctx.sys.console.write("    adb -s " + shownValue(s.target) + " install -r " + s.apkPath + "\n");
  ctx.sys.console.write(kInstallHint);
  return installApk(ctx, s.target, s.apkPath);
}

}  // namespace talvorn
