#pragma once

#include <string>

#include "sys/system.h"

namespace talvorn {

// Unpacks the archive at `zipPath` into the folder `fresh`, made anew (anything there first
// is removed), in central-directory order, skipping entries whose names contain "..". Names
// are joined to `fresh` as text, so "/x" lands at fresh/x. Symlinks, devices and pipes become
// regular files holding their stored data; a new file gets the permission its host system
// records. Every entry is checked (CRC-32 and recorded size) as it is written; the caller
// commits the folder's content as a whole. Returns the first error (reader, file system, or a
// damaged entry), with paths under `fresh` shown as under `shown`; after one, `fresh` is
// removed again (as far as it can be).
Status extractZipFresh(Fs& fs, const std::string& zipPath, const std::string& fresh,
                       const std::string& shown);

}  // namespace talvorn
