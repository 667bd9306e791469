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

// Decodes the manifest document: the first JSON value of `body`, whatever follows it unread.
// The document is an object whose "files" member maps file keys to entries with "url" and
// "sha256" (strings) and "size" and "versionCode" (64-bit integers). Member names match
// whatever their letter case; unknown members are skipped whatever they hold, and null is the
// same as a missing member (a null entry is present with every field empty). A known member
// holding the wrong kind of value, a size or version that is not a 64-bit integer and a leading
// byte-order mark are errors starting "json: "; a syntax error comes back in the JSON reader's
// words, its quote of the offending text clipped. On error `out` is untouched.
Status decodeManifest(std::string_view body, dlManifest& out);

// GET manifestURL under `deadline` and decode it. Transport failures come back unchanged;
// a status other than 200 and a bad body have their own messages.
Status fetchManifest(Context& ctx, TimePoint deadline, dlManifest& out);

}  // namespace talvorn
