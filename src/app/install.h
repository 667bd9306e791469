#pragma once

#include <cstdint>
#include <string_view>

#include "core/context.h"

namespace talvorn {

// The version code in the output of "dumpsys package": the first trimmed line that begins
// "versionCode=" and whose first word after it is a signed decimal int64 decides; lines
// without a number are passed over. 0 when no line gives one.
int64_t parseVersionCode(std::string_view dumpsys);

// The version code of the app on `target`; 0 when it is not installed or cannot be read.
int64_t installedVersionCode(Context& ctx);

// Stops and starts the app on `target` (launcher fallback when the start is not confirmed).
// Never fails; prints its two progress lines whatever happens.
void restartApp(Context& ctx);

}  // namespace talvorn
