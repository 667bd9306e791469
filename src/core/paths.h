#pragma once

#include <string>
#include <string_view>

#include "sys/platform.h"

namespace talvorn {

inline constexpr char kPathSep = kHostPlatform.pathSep;

// Lexical cleaning with separator `sep`: repeated separators become one, "." elements drop
// out, ".." removes the element before it (kept at the start of a relative path, dropped at
// the root), no trailing separator. With '\\', "/" also counts as a separator and a drive
// ("D:") or UNC prefix is kept. An empty result is ".".
std::string cleanPath(std::string_view path, char sep = kPathSep);

// `a` and `b` joined by `sep` as text, then cleaned. An empty side is left out. A `b` that
// starts with a separator still lands under `a`.
std::string joinPath(std::string_view a, std::string_view b, char sep = kPathSep);

}  // namespace talvorn
