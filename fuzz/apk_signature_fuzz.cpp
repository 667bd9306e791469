// libFuzzer target for the APK signature reader. Each input is read twice: as a whole file
// through inspectApk (an in-memory file), and as a signing block on its own through the pure
// reader (its v2 and v3 signers parsed and checked), with the DER helpers on each signer's
// certificates, key and signatures. Beyond the sanitizers it checks that a success names
// the scheme it verified and that every digest is the right length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/der.h"
#include "distribution/apk_signature.h"
#include "distribution/apk_signing_block.h"
#include "fakes.h"

namespace {

[[noreturn]] void wrong(const char* what) {
  std::fprintf(stderr, "apk_signature_fuzz: %s\n", what);
  std::abort();
}

void readBlock(std::string_view block) {
  using namespace talvorn;
  std::string_view values[2];
  if (apk::schemeValues(block, values[0], values[1])) return;
  for (int scheme : {2, 3}) {
    std::vector<apk::Signer> signers;
    if (apk::parseSigners(values[scheme - 2], scheme, signers)) continue;
    for (const apk::Signer& s : signers) {
      apk::ContentCheck check;
      (void)apk::verifySigner(s, scheme, check);
      std::string_view spki;
      der::PublicKeyParts parts;
      for (std::string_view cert : s.certificates)
        if (der::certificatePublicKey(cert, spki)) (void)der::splitPublicKey(spki, parts);
      (void)der::splitPublicKey(s.publicKey, parts);
      std::string raw;
      for (const apk::Record& sig : s.signatures) (void)der::ecdsaSignatureToRaw(sig.bytes, 66, raw);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  talvorn::testing::MemoryFile file(bytes);
  talvorn::ApkFacts facts;
  if (!talvorn::inspectApk(file, facts)) {
    if (facts.sha256.size() != 64) wrong("file digest of the wrong length");
    if (facts.scheme != 0 && facts.signers.empty()) wrong("a verified scheme without a signer");
    for (const std::string& s : facts.signers)
      if (s.size() != 64) wrong("signer digest of the wrong length");
  }
  readBlock(bytes);
  return 0;
}
