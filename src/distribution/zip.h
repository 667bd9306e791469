#pragma once

#include <string>

#include "sys/system.h"

namespace talvorn {

// Unpacks the archive at `zipPath` under `dest`, in central-directory order, skipping entries
// whose names contain "..". Names are joined to `dest` as text, so "/x" lands at dest/x.
// Symlinks, devices and pipes become regular files holding their stored data; a new file
// gets the permission its host system records. All or nothing: the entries are unpacked into
// a staging folder in `dest` ("..unpacking") and moved into place only when every one came
// out whole (CRC-32 and recorded size checked), replacing files of the same name; anything
// else under `dest` is left alone, and no link standing in the way is written through.
// Returns the first error (reader, file system, or a damaged entry); after one, none of the
// archive's files are in `dest`, unless a rename fails while they are being moved (the
// checks made before the first move leave only the unforeseeable to that).
Status extractZip(Fs& fs, const std::string& zipPath, const std::string& dest);

// Unpacks the archive into the folder `fresh`, made anew (anything there first is removed),
// with the same entry rules and checks as extractZip but no second move: the caller commits
// the folder's content as a whole. Errors show paths under `fresh` as under `shown`. After
// an error, `fresh` is removed again (as far as it can be).
Status extractZipFresh(Fs& fs, const std::string& zipPath, const std::string& fresh,
                       const std::string& shown);

}  // namespace talvorn
