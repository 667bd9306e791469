// Placeholder until this module is built.
#include "dist/zip.h"

namespace talvorn {

Status extractZip(Fs&, const std::string&, const std::string&) { return Error("not built yet"); }

}  // namespace talvorn
