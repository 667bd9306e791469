#pragma once

#include <string>
#include <vector>

#include "core/context.h"

namespace talvorn {

// Step 1 with the arguments that an elevated relaunch passes on (the default step passes
// none). Silent when the process is elevated; after an accepted relaunch it ends the process
// with status 0; a refused one gives the "提权被取消" error.
Status requireAdmin(Context& ctx, const std::vector<std::string>& relaunchArgs);

}  // namespace talvorn
