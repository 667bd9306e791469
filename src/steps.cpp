#include "steps.h"

namespace talvorn {

std::vector<stepEntry> stepList() {
  return {
      {kAdminStepTitle, stepAdmin, StepId::Admin},
      {kAdbStepTitle, stepAdb, StepId::Adb},
      {kDevicesStepTitle, stepDevices, StepId::Devices},
      {kApkStepTitle, stepApk, StepId::Apk},
      {kInstallStepTitle, stepInstall, StepId::Install},
      {kOwnerStepTitle, stepOwner, StepId::Owner},
      {kVerifyStepTitle, stepVerify, StepId::Verify},
  };
}

}  // namespace talvorn
