/*
 * Lists the steps in running order: stepDevices sets the target that later steps read.
 */
#include "steps.h"

namespace talvorn {

std::vector<stepEntry> stepList() {
  return {
      {"检查管理员权限", stepAdmin},
      {"准备 ADB（下载/缓存校验）", stepAdb},
      {"检测已连接设备", stepDevices},
      {"下载学生端 APK", stepApk},
      {"安装 APK", stepInstall},
      {kOwnerStepTitle, stepOwner},
      {"配置校验", stepVerify},
  };
}

}  // namespace talvorn
