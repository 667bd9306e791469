#pragma once

// Administrator rights through the shell services of shell32.dll, which is loaded at the
// first call of either function and stays loaded.

#include <string>
#include <vector>

namespace talvorn {

// True when the process runs with administrator rights (IsUserAnAdmin). False when the
// library or the procedure cannot be found.
bool isAdmin();

// Asks Windows to start this program again elevated ("runas": the consent prompt), with
// `args` as its arguments (quoted as the C runtime splits them), in the executable's folder.
// True when the request was accepted; false when the executable's path is unknown, the
// operator declined, or the shell refused.
bool relaunchElevated(const std::vector<std::string>& args);

}  // namespace talvorn
