#pragma once

// The work directory's platform-tools bundle, replaced as a whole (the adb step uses these).

#include <string>

#include "sys/system.h"

namespace talvorn {

// Brings the bundle in `workDir` back to one complete state after a run killed while
// replacing it: an old bundle moved aside whose successor never arrived goes back, and
// anything else a replacement left is removed. Failures are not reported.
void recoverBundle(Fs& fs, const std::string& workDir);

// Unpacks the archive at `zipPath` and puts its platform-tools folder in place of the one in
// `workDir` by one rename. After an error the old bundle is where it was: on Windows that is
// also the case when a running adb.exe from it keeps the old folder from being moved aside.
Status installBundle(Fs& fs, const std::string& zipPath, const std::string& workDir);

}  // namespace talvorn
