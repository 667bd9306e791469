#pragma once

#include <zip.h>

#include <string>

namespace talvorn {

// Opens the archive at `path` (UTF-8) for reading. The file is read through a window of a
// few hundred KiB kept in memory, so that an archive of thousands of small entries costs a
// read per window rather than a seek and a read per entry (libzip's own file reader seeks
// for every local header). Returns nullptr with `error` set ("Can't open file: …", "Not a zip
// archive", …) when the archive cannot be opened.
zip_t* openZipForReading(const std::string& path, std::string& error);

}  // namespace talvorn
