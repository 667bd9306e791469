// Placeholder until this module is built.
#include "dist/download.h"

namespace talvorn {

Status downloadWithVerify(Context&, TimePoint, const std::string&, const std::string&, const std::string&) { return Error("not built yet"); }
std::optional<std::string> fileSha256(Fs&, const std::string&) { return std::nullopt; }

}  // namespace talvorn
