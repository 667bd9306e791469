#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/context.h"

namespace talvorn {

struct dlEntry {
  std::string URL;
  std::string Sha256;
  int64_t Size = 0;
  int64_t VersionCode = 0;
};

struct dlManifest {
  std::map<std::string, dlEntry> Files;
};

// "https://<host>/assets/manifest.json" and "https://<host>/assets", the host fixed at build time.
const std::string& manifestURL();
const std::string& assetsBaseURL();

// Decodes the manifest document (first JSON value of `body`). On error `out` is untouched
// and the JSON reader's complaint is returned.
Status decodeManifest(std::string_view body, dlManifest& out);

// GET manifestURL under `deadline` and decode it. Transport failures come back unchanged;
// a status other than 200 and a bad body have their own messages.
Status fetchManifest(Context& ctx, TimePoint deadline, dlManifest& out);

}  // namespace talvorn
