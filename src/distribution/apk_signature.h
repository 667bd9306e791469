#pragma once

#include <string>
#include <vector>

#include "core/context.h"

namespace talvorn {

// What one reading of an APK gives.
struct ApkFacts {
  std::string sha256;                // the whole file, 64 lower-case hex
  std::vector<std::string> signers;  // each signer certificate's SHA-256, sorted; empty: none
  int scheme = 0;                    // 3 or 2 for the block that was verified; 0 without one
};

// Reads `file` from its start once: the file's SHA-256 and, when it carries a v3 (else v2)
// signature, that signature verified.
Status inspectApk(ReadableFile& file, ApkFacts& out);
// The same, opening `path` through `fs`.
Status inspectApk(Fs& fs, const std::string& path, ApkFacts& out);

}  // namespace talvorn
