#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "distribution/apk_signature.h"

namespace talvorn {

// The signer digests of a comma-separated list (as the build passes them), empty items
// skipped.
std::vector<std::string> signerList(std::string_view list);

// Whether an APK with these facts may be handed to adb under `pinned` (the build's signers;
// empty: every APK may). With pins, the APK must have a signer and every one of its signers
// must be pinned, the older phones' (olderSigners) too. The error says why it is refused.
Status acceptSigners(const ApkFacts& facts, const std::vector<std::string>& pinned);

// Reads the APK at `path` once and checks it: its SHA-256 is `wantSha` (lower-case hex; empty:
// not compared), a signature it carries verifies, and its signers are accepted under
// ctx.session.pinnedSigners. `facts` is filled once the file was read. `hold`, when given,
// receives the open file: on Windows, no other process can change or delete the file while it
// is held, so what adb reads meanwhile is what was checked.
Status checkApk(Context& ctx, const std::string& path, const std::string& wantSha, ApkFacts& facts,
                std::unique_ptr<ReadableFile>* hold = nullptr);

}  // namespace talvorn
