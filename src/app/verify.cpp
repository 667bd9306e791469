// Placeholder until this module is built.
#include "steps.h"

namespace talvorn {

Status stepVerify(Context&) { return Error("not built yet"); }

}  // namespace talvorn
