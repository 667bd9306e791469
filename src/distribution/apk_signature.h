#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "sys/system.h"

namespace talvorn {

// What one reading of an APK gives.
struct ApkFacts {
  std::string sha256;                // the whole file, 64 lower-case hex
  std::vector<std::string> signers;  // each signer certificate's SHA-256, lower-case hex, sorted; empty: no v2/v3 signer
  int scheme = 0;                    // 3 or 2 for the block that was verified; 0 without one
  // Beside a v3 block, the v2 block's signers, verified as well (sorted like `signers`): who
  // the app is on phones before Android 9, which read v2 alone. Empty without both blocks.
  std::vector<std::string> olderSigners;
};

// Reads `file` from its start once: the file's SHA-256 and, when it carries a v3 (else v2)
// signature, that signature verified (and a v2 one beside a v3 one). An error when the file
// cannot be read or a signature is present but does not verify.
// The v3 signer is the one for the newest platforms (highest maxSdk); every v2 signer must
// verify. `out` is set on success only. Memory stays flat whatever the file's size; the
// SHA-256 is computed on a worker thread meanwhile (joined before this returns).
Status inspectApk(ReadableFile& file, ApkFacts& out);
// The same, opening `path` through `fs`.
Status inspectApk(Fs& fs, const std::string& path, ApkFacts& out);

}  // namespace talvorn
