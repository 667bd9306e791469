// Placeholder until this module is built.
#include "adb/adb.h"

namespace talvorn {

std::string adbPath(Context&) { return "adb"; }
std::string adbShell(Context&, const std::string&, const std::string&) { return "?"; }

}  // namespace talvorn
