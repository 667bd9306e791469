#include "steps.h"

namespace talvorn {

std::vector<stepEntry> stepList() {
  return {
      {kAdminStepTitle, stepAdmin},
      {kAdbStepTitle, stepAdb},
      {kDevicesStepTitle, stepDevices},
      {kApkStepTitle, stepApk},
      {kInstallStepTitle, stepInstall},
      {kOwnerStepTitle, stepOwner},
      {kVerifyStepTitle, stepVerify},
  };
}

}  // namespace talvorn
