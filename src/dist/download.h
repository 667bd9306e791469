#pragma once

#include <optional>
#include <string>

#include "core/context.h"

namespace talvorn {

// Prints "    下载 <url>", streams the body into dst + ".tmp" while hashing it, and renames it
// onto `dst` only when lower(wantSha) equals the digest. Never touches `dst` otherwise.
Status downloadWithVerify(Context& ctx, TimePoint deadline, const std::string& url,
                          const std::string& wantSha, const std::string& dst);

// The file's SHA-256 as 64 lower-case hex characters; nullopt when it cannot be opened or read.
std::optional<std::string> fileSha256(Fs& fs, const std::string& path);

}  // namespace talvorn
