#pragma once

#include <string>

#include "sys/system.h"

namespace talvorn {

// Unpacks the archive at `zipPath` under `dest`, in central-directory order, skipping entries
// whose names contain "..". Stops at and returns the first error; what was written stays.
Status extractZip(Fs& fs, const std::string& zipPath, const std::string& dest);

}  // namespace talvorn
