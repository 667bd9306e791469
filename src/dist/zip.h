#pragma once

#include <string>

#include "sys/system.h"

namespace talvorn {

// Unpacks the archive at `zipPath` under `dest`, in central-directory order, skipping entries
// whose names contain "..". Names are joined to `dest` as text, so "/x" lands at dest/x.
// Symlinks, devices and pipes become regular files holding their stored data; a new file
// gets the permission its host system records. Stops at and returns the first error
// (reader, file system, or a damaged entry); what was written stays, partial file included.
Status extractZip(Fs& fs, const std::string& zipPath, const std::string& dest);

}  // namespace talvorn
