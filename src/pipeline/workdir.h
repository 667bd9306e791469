#pragma once

#include <string>

#include "core/context.h"

namespace talvorn {

// LOCALAPPDATA/talvorn, else <home>/.talvorn, else the relative ".talvorn".
std::string defaultWorkDir(const Environment& env);
// Where earlier versions kept the same files: the same rule with "talvorne".
std::string legacyWorkDir(const Environment& env);

// Sets ctx.session.workDir, moves a legacy folder into place once, and creates the folder.
// Returns the creation error, the one failure that ends the program.
Status settleWorkDir(Context& ctx);

}  // namespace talvorn
