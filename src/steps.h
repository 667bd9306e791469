#pragma once

// The seven steps of the assistant, in pipeline order. Each talks to the operator itself and
// returns an error value (empty on success) for the pipeline to report. Above each: the
// Session fields it reads and writes, and when it fails.

#include <functional>
#include <string>
#include <vector>

#include "core/context.h"

namespace talvorn {

// Which step an entry is, for the code that treats one apart (the device-owner advice, the
// batch's once-per-sitting steps). Other: a step of no such concern (tests' steps).
enum class StepId { Admin, Adb, Devices, Apk, Install, Owner, Verify, Other };

// A step as the pipeline runs it: under its console title, the step itself.
struct stepEntry {
  std::string name;                      // console title
  std::function<Status(Context&)> run;   // empty Status = success
  StepId id = StepId::Other;
};

// The steps' console titles.
inline constexpr char kAdminStepTitle[] = "检查管理员权限";
inline constexpr char kAdbStepTitle[] = "准备 ADB（下载/缓存校验）";
inline constexpr char kDevicesStepTitle[] = "检测已连接设备";
inline constexpr char kApkStepTitle[] = "下载学生端 APK";
inline constexpr char kInstallStepTitle[] = "安装 APK";
inline constexpr char kOwnerStepTitle[] = "激活设备所有者（深度模式）";
inline constexpr char kVerifyStepTitle[] = "配置校验";

// Reads no session field. Fails when the process is not administrator and the elevated
// relaunch is refused; when the relaunch starts, this process ends instead of returning.
Status stepAdmin(Context& ctx);    // src/pipeline/admin.cpp
// Reads workDir. Fails when no adb runs and the manifest, the download or the extraction into
// workDir fails.
Status stepAdb(Context& ctx);      // src/adb/provision.cpp
// Writes target (before the compatibility checks, so it is set even when they refuse the
// phone). Fails when the scan fails, no phone is ready, none is chosen or the phone is refused.
Status stepDevices(Context& ctx);  // src/adb/devices_step.cpp
// Reads workDir; writes apkPath on success and apkVer once the manifest is read. Fails when
// the manifest cannot be read and no copy is at hand, when it has no APK, or the download fails.
Status stepApk(Context& ctx);      // src/app/apk_step.cpp
// Reads target, apkPath and apkVer. Fails only when an install was needed and failed (an
// up-to-date app is restarted instead).
Status stepInstall(Context& ctx);  // src/app/install.cpp
// Reads target. Fails when the operator declines or the phone refuses the device owner.
Status stepOwner(Context& ctx);    // src/app/owner.cpp
// Reads target. Never fails: a query that cannot run shows as ✘.
Status stepVerify(Context& ctx);   // src/app/verify.cpp

// The seven steps above under their console titles, in order.
std::vector<stepEntry> stepList();

}  // namespace talvorn
