#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/context.h"

namespace talvorn {

// How long a step may take to fetch the manifest and then its one download, together.
constexpr std::chrono::seconds kDownloadBudget{600};

// Prints "    下载 <url>" (the URL made printable), streams the body into dst + ".tmp" (whatever stood under that name
// removed first, the file then created anew) while hashing it, and renames it onto `dst`
// only when lower(wantSha) equals the digest; an empty wantSha never matches.
// Errors: the client's own (no file touched), "HTTP <status>", the file system's, or the
// digest mismatch; a broken body or a mismatch deletes the .tmp, a failed rename leaves it.
// A positive `size` (the manifest's) bounds the disk the download may use: past
// downloadLimit(size) bytes the transfer stops and fails like a mismatch, naming both sizes.
// On an interactive terminal a live progress line is drawn meanwhile and erased at the end.
Status downloadWithVerify(Context& ctx, TimePoint deadline, const std::string& url,
                          const std::string& wantSha, const std::string& dst, int64_t size = 0);

// The most a download announced at `size` bytes may write: twice the size plus 1 MiB, since
// the distribution's sizes may be a little stale (no client ever checked them). 0: no bound.
int64_t downloadLimit(int64_t size);

}  // namespace talvorn
