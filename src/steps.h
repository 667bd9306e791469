#pragma once

// The seven steps of the assistant, in pipeline order. Each talks to the operator itself and
// returns an error value (empty on success) for the pipeline to report.

#include "core/context.h"

namespace talvorn {

Status stepAdmin(Context& ctx);    // src/pipeline/admin.cpp
Status stepAdb(Context& ctx);      // src/adb/provision.cpp
Status stepDevices(Context& ctx);  // src/adb/devices_step.cpp
Status stepApk(Context& ctx);      // src/app/apk_step.cpp
Status stepInstall(Context& ctx);  // src/app/install.cpp
Status stepOwner(Context& ctx);    // src/app/owner.cpp
Status stepVerify(Context& ctx);   // src/app/verify.cpp

}  // namespace talvorn
