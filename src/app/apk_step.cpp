// Placeholder until this module is built.
#include "steps.h"

namespace talvorn {

Status stepApk(Context&) { return Error("not built yet"); }

}  // namespace talvorn
