#pragma once

#include <zip.h>

#include <string>

#include "sys/system.h"

namespace talvorn {

// Opens the archive at `path` for reading through `fs`. The file is read through a window of
// a few hundred KiB kept in memory, so that an archive of thousands of small entries costs a
// read per window rather than a seek and a read per entry (libzip's own file reader seeks
// for every local header). Returns nullptr with `error` set ("No such file", "Can't open
// file: <the system's words>", "Not a zip archive", …) when the archive cannot be opened.
// A read that fails later, while the archive is open, leaves the file system's own message in
// `readError` (which must outlive the archive); libzip then reports a read error.
zip_t* openZipForReading(Fs& fs, const std::string& path, std::string& error, std::string& readError);

}  // namespace talvorn
