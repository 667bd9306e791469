#pragma once

// The APK signing block, read as pure functions over bytes: where it lies (from the end of
// central directory record), the v2/v3 values in it, their signers, the checks of a signer
// that need no more than the block, and the chunked content digest. Every length is checked
// against the bytes there; hostile input gives an error, never a read past the end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/error.h"

namespace talvorn::apk {

constexpr uint32_t kV2BlockId = 0x7109871a;
constexpr uint32_t kV3BlockId = 0xf05368c0;
// How many bytes at the end of a file can hold the end of central directory record: the
// record (22 bytes) and its longest comment.
constexpr size_t kMaxEocdSpan = 22 + 0xFFFF;
// The footer before the central directory: the block's size and its magic.
constexpr size_t kFooterSize = 24;
// A larger block is refused unread (real ones are a few KiB, 1 MiB with generous padding).
constexpr uint64_t kMaxBlockSize = uint64_t{16} << 20;
constexpr size_t kChunkSize = size_t{1} << 20;

// Where a zip's directory lies.
struct ZipLayout {
  uint64_t eocdOffset = 0;  // the end of central directory record, to the end of the file
  uint64_t cdOffset = 0;
  uint64_t cdSize = 0;
};

// Finds the end of central directory record in `tail`, the last bytes of a file of
// `fileSize` bytes (at most kMaxEocdSpan): the last record whose comment reaches exactly to
// the end. False when there is none (not a zip: no signing block either).
bool findEocd(std::string_view tail, uint64_t fileSize, ZipLayout& out);

// From the kFooterSize bytes right before the central directory: the offset where the
// signing block starts, or nullopt when the magic is not there (no block). An error when
// the magic is there but the size cannot be right (too small, before the file's start, over
// kMaxBlockSize) or the central directory does not end where the record begins.
Status locateBlock(std::string_view footer, const ZipLayout& zip, std::optional<uint64_t>& blockStart);

// The values of the v2 and v3 entries of a whole block (from blockStart to the central
// directory), empty when absent; the first of each id counts. An error when the block's
// framing or an entry's length is wrong.
Status schemeValues(std::string_view block, std::string_view& v2, std::string_view& v3);

// An (algorithm id, bytes) record: a digest or a signature.
struct Record {
  uint32_t algorithm = 0;
  std::string_view bytes;
};

// One signer of a v2 or v3 value; every view points into the value.
struct Signer {
  std::string_view signedData;  // what the signatures cover
  std::vector<Record> digests;  // the content digests in the signed data
  std::vector<std::string_view> certificates;  // DER, the signer's own first
  uint32_t minSdk = 0, maxSdk = 0;              // v3: outside the signed data
  uint32_t signedMinSdk = 0, signedMaxSdk = 0;  // v3: inside it
  std::vector<Record> signatures;
  std::string_view publicKey;  // DER SubjectPublicKeyInfo
};

// The signers of a v2 (`scheme` 2) or v3 (3) value; an error on a length that overruns, on
// bytes left over, or when there is no signer.
Status parseSigners(std::string_view value, int scheme, std::vector<Signer>& out);

// What a signature algorithm id means; nullopt for those we do not accept (DSA, verity).
struct Algorithm {
  SignatureAlgorithm signature;
  DigestAlgorithm content;  // the content digest made with it
};
std::optional<Algorithm> algorithmFor(uint32_t id);

// What the content check of one signer needs: which chunked digest, and its expected value.
struct ContentCheck {
  DigestAlgorithm digest = DigestAlgorithm::Sha256;
  std::string_view expected;
};

// The checks that need only the block: the strongest accepted signature verifies over the
// signed data with the signer's key; the digests list the same algorithms as the signatures;
// the first certificate carries the signer's key; for v3 the two SDK ranges agree. On
// success, `check` says what the content must digest to.
Status verifySigner(const Signer& signer, int scheme, ContentCheck& check);

// The content digest of one algorithm, fed the three sections in order, each begun with its
// size: 1 MiB chunks, each H(0xa5 ‖ length ‖ chunk), then H(0x5a ‖ count ‖ chunk digests).
class ChunkedDigest {
 public:
  explicit ChunkedDigest(DigestAlgorithm alg) : chunk_(alg), top_(alg) {}
  // Starts a section of `size` bytes (the previous one must be complete).
  void beginSection(uint64_t size);
  // The section's next bytes; no more than it has left.
  void update(std::string_view data);
  // The top-level digest over every chunk so far.
  std::string finish();

 private:
  void startChunk();
  Digest chunk_, top_;
  uint64_t sectionLeft_ = 0;
  size_t chunkLeft_ = 0;
  std::string chunkDigests_;
  uint32_t chunks_ = 0;
};

}  // namespace talvorn::apk
