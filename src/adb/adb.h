#pragma once

#include <string>

#include "core/context.h"

namespace talvorn {

// The adb executable to start, looked up afresh on every call: the search path first, else
// the copy unpacked in the work directory (not checked for existence).
std::string adbPath(Context& ctx);

// Runs `cmd` (one argument) in the shell of phone `serial`: adb -s <serial> shell <cmd>.
// An empty serial is passed all the same. Only standard output is collected.
// The output trimmed of white space at both ends (inner line breaks kept; empty output gives
// ""), or "?" when adb could not start or exited non-zero.
std::string adbShell(Context& ctx, const std::string& serial, const std::string& cmd);

}  // namespace talvorn
