#include "distribution/apk_signature.h"

#include "core/sha256.h"

namespace talvorn {

// Placeholder until the signing block reader lands: the digest only.
Status inspectApk(ReadableFile& file, ApkFacts& out) {
  Sha256 sha;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    size_t got = 0;
    if (Status err = file.read(buf.data(), buf.size(), got)) return err;
    if (got == 0) break;
    sha.update(std::string_view(buf.data(), got));
  }
  out = ApkFacts{};
  out.sha256 = sha.hexDigest();
  return std::nullopt;
}

Status inspectApk(Fs& fs, const std::string& path, ApkFacts& out) {
  std::unique_ptr<ReadableFile> file;
  if (Status err = fs.openRead(path, file)) return err;
  return inspectApk(*file, out);
}

}  // namespace talvorn
