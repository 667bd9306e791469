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

// The file in the work directory whose OS lock marks it as in use by one run. It stays after
// the run: removing it would let two later runs each lock a different file.
inline constexpr char kWorkDirLockName[] = "talvorn.lock";

// Takes the lock on the settled work directory into ctx.session.workDirLock. Fails, with the
// line that says why, when another run holds it (naming that run's process id when the file
// tells it) or when something other than a regular file stands in the lock file's place. A
// lock file that cannot be created at all (a read-only folder) does not stop the run.
Status lockWorkDir(Context& ctx);

}  // namespace talvorn
