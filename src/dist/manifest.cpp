// Placeholder until this module is built.
#include "dist/manifest.h"

namespace talvorn {

const std::string& manifestURL() { static const std::string u = std::string("https://") + TALVORN_DIST_HOST + "/assets/manifest.json"; return u; }
const std::string& assetsBaseURL() { static const std::string u = std::string("https://") + TALVORN_DIST_HOST + "/assets"; return u; }
Status decodeManifest(std::string_view, dlManifest&) { return Error("not built yet"); }
Status fetchManifest(Context&, TimePoint, dlManifest&) { return Error("not built yet"); }

}  // namespace talvorn
