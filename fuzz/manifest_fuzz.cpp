// libFuzzer target for the manifest decoder. Beyond the sanitizers it checks two properties:
// a rejected document leaves the caller's manifest as it was, and an accepted one survives a
// round trip through a canonical re-encoding unchanged.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "distribution/manifest.h"

using talvorn::dlEntry;
using talvorn::dlManifest;

namespace {

bool same(const dlManifest& a, const dlManifest& b) {
  if (a.Files.size() != b.Files.size()) return false;
  for (auto ia = a.Files.begin(), ib = b.Files.begin(); ia != a.Files.end(); ++ia, ++ib) {
    const dlEntry& x = ia->second;
    const dlEntry& y = ib->second;
    if (ia->first != ib->first || x.URL != y.URL || x.Sha256 != y.Sha256 || x.Size != y.Size ||
        x.VersionCode != y.VersionCode)
      return false;
  }
  return true;
}

// The manifest written back as a plain document in the lower-case member names. Keys and
// texts are raw bytes; the decoder passes them through as the JSON reader hands them over,
// so invalid UTF-8 cannot occur here (the reader rejects it on the way in).
std::string encode(const dlManifest& m) {
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [key, e] : m.Files)
    files[key] = {{"url", e.URL}, {"sha256", e.Sha256}, {"size", e.Size}, {"versionCode", e.VersionCode}};
  return nlohmann::json{{"files", files}}.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  dlManifest out;
  out.Files["sentinel"] = dlEntry{"u", "s", 1, 2};
  const dlManifest before = out;
  if (talvorn::decodeManifest(body, out)) {
    if (!same(out, before)) std::abort();  // a failed decode must not touch the result
    return 0;
  }

  dlManifest again;
  if (talvorn::decodeManifest(encode(out), again) || !same(out, again)) std::abort();
  return 0;
}
