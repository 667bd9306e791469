/*
 * Turns the bytes just before a zip's central directory into signers that have been checked, doing
 * no file reading of its own. Each step needs the result of the one before: findEocd gives the
 * layout, locateBlock the block's start, schemeValues the raw values, parseSigners the signers,
 * and verifySigner the digest the content must have. ChunkedDigest then computes that digest from
 * bytes the caller feeds it. Signers, records and content checks hold views rather than copies, so
 * the block's bytes must outlive them.
 */
#include "distribution/apk_signing_block.h"

#include "core/der.h"

namespace talvorn::apk {

namespace {

constexpr std::string_view kMagic = "APK Sig Block 42";
constexpr uint32_t kEocdSignature = 0x06054b50;

const char kOverrun[] = "APK 签名块格式错误：长度越界";

// The caller must have made sure that `n` bytes are there. The cast to uint8_t keeps a byte of
// 0x80 or more from being sign-extended over the higher ones.
uint64_t le(std::string_view b, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}

// Takes little-endian integers and length-prefixed parts off the front of some bytes; every
// call fails, taking nothing, when the bytes are too few.
struct Reader {
  std::string_view in;
  bool u32(uint32_t& v) {
    if (in.size() < 4) return false;
    v = static_cast<uint32_t>(le(in, 4));
    in.remove_prefix(4);
    return true;
  }
  bool prefixed(std::string_view& out) {
    uint32_t n = 0;
    // Works on a copy, so a length that overruns leaves `in` before its prefix. Bytes 03 00 00 00
    // 61 62 63 64 give "abc" and leave "d".
    Reader r{in};
    if (!r.u32(n) || n > r.in.size()) return false;
    out = r.in.substr(0, n);
    in = r.in.substr(n);
    return true;
  }
};

std::string suffix(int scheme) { return scheme == 3 ? "（v3）" : "（v2）"; }

Error invalid(const char* what, int scheme) { return Error(std::string("APK 签名无效：") + what + suffix(scheme)); }

// A sequence of length-prefixed (id, length-prefixed bytes) records.
bool records(std::string_view seq, std::vector<Record>& out) {
  Reader r{seq};
  while (!r.in.empty()) {
    std::string_view item;
    Record rec;
    if (!r.prefixed(item)) return false;
    Reader ir{item};
    if (!ir.u32(rec.algorithm) || !ir.prefixed(rec.bytes)) return false;
    // Android ignores bytes after the record's value; so do we.
    out.push_back(rec);
  }
  return true;
}

// Fields are taken strictly in stored order; v3 puts an SDK pair after the signed data and another
// after the certificates, so reading either value as the other scheme would misplace every later
// field.
Status parseSigner(std::string_view bytes, int scheme, Signer& s) {
  Reader r{bytes};
  std::string_view signatures;
  if (!r.prefixed(s.signedData)) return Error(kOverrun);
  if (scheme == 3 && (!r.u32(s.minSdk) || !r.u32(s.maxSdk))) return Error(kOverrun);
  if (!r.prefixed(signatures) || !r.prefixed(s.publicKey) || !records(signatures, s.signatures))
    return Error(kOverrun);

  Reader d{s.signedData};
  std::string_view digests, certs, attributes;
  if (!d.prefixed(digests) || !d.prefixed(certs)) return Error(kOverrun);
  if (scheme == 3 && (!d.u32(s.signedMinSdk) || !d.u32(s.signedMaxSdk))) return Error(kOverrun);
  if (!d.prefixed(attributes) || !records(digests, s.digests)) return Error(kOverrun);
  Reader c{certs};
  while (!c.in.empty()) {
    std::string_view cert;
    if (!c.prefixed(cert)) return Error(kOverrun);
    s.certificates.push_back(cert);
  }
  return std::nullopt;
}

// Stronger content digests win; between equals the first listed.
int strength(DigestAlgorithm d) { return d == DigestAlgorithm::Sha512 ? 2 : 1; }

}  // namespace

bool findEocd(std::string_view tail, uint64_t fileSize, ZipLayout& out) {
  if (tail.size() < 22 || tail.size() > fileSize) return false;
  // Goes backwards from the shortest possible record. With a 5-byte comment the match comes at
  // tail.size() - 27, where the length field, 5, equals rec.size() - 22; signature bytes inside a
  // comment fail that test unless their own length fits too.
  for (size_t pos = tail.size() - 22;; --pos) {
    std::string_view rec = tail.substr(pos);
    if (le(rec, 4) == kEocdSignature && le(rec.substr(20), 2) == rec.size() - 22) {
      out.eocdOffset = fileSize - rec.size();
      out.cdSize = le(rec.substr(12), 4);
      out.cdOffset = le(rec.substr(16), 4);
      return true;
    }
    if (pos == 0) return false;
  }
}

Status locateBlock(std::string_view footer, const ZipLayout& zip, std::optional<uint64_t>& blockStart) {
  blockStart.reset();
  if (footer.size() != kFooterSize || footer.substr(8) != kMagic) return std::nullopt;
  // The order is tested first because the unsigned subtraction would wrap.
  if (zip.cdOffset > zip.eocdOffset || zip.eocdOffset - zip.cdOffset != zip.cdSize)
    return Error("APK 签名块格式错误：中央目录没有紧接结尾记录");
  // The size counts the whole block but its own leading copy of the size (8 bytes).
  uint64_t size = le(footer, 8);
  if (size < kFooterSize || size > kMaxBlockSize) return Error("APK 签名块格式错误：签名块大小无效");
  // Keeps the subtraction below from wrapping. With cdOffset 5000 and size 4088 the block starts
  // at 904 and is 4096 bytes long.
  if (size + 8 > zip.cdOffset) return Error(kOverrun);
  blockStart = zip.cdOffset - size - 8;
  return std::nullopt;
}

Status schemeValues(std::string_view block, std::string_view& v2, std::string_view& v3) {
  v2 = v3 = {};
  if (block.size() < 8 + kFooterSize || le(block, 8) != block.size() - 8)
    return Error("APK 签名块格式错误：首尾大小不一致");
  std::string_view pairs = block.substr(8, block.size() - 8 - kFooterSize);
  bool haveV2 = false, haveV3 = false;
  while (!pairs.empty()) {
    if (pairs.size() < 8) return Error(kOverrun);
    uint64_t len = le(pairs, 8);
    pairs.remove_prefix(8);
    // An entry's length includes its 4-byte id, so 4 means an empty value and anything less could
    // not hold the id.
    if (len < 4 || len > pairs.size()) return Error(kOverrun);
    uint32_t id = static_cast<uint32_t>(le(pairs, 4));
    std::string_view value = pairs.substr(4, len - 4);
    // The flag, not the view, records that the id was seen: an empty first value still shuts out a
    // later duplicate.
    if (id == kV2BlockId && !haveV2) v2 = value, haveV2 = true;
    if (id == kV3BlockId && !haveV3) v3 = value, haveV3 = true;
    pairs.remove_prefix(len);
  }
  return std::nullopt;
}

Status parseSigners(std::string_view value, int scheme, std::vector<Signer>& out) {
  out.clear();
  Reader r{value};
  std::string_view seq;
  if (!r.prefixed(seq) || !r.in.empty()) return Error(kOverrun);
  Reader s{seq};
  while (!s.in.empty()) {
    std::string_view bytes;
    if (!s.prefixed(bytes)) return Error(kOverrun);
    Signer signer;
    if (Status err = parseSigner(bytes, scheme, signer)) return err;
    out.push_back(std::move(signer));
  }
  if (out.empty()) return invalid("没有签名者", scheme);
  return std::nullopt;
}

std::optional<Algorithm> algorithmFor(uint32_t id) {
  using S = SignatureAlgorithm;
  using D = DigestAlgorithm;
  switch (id) {
    case 0x0101: return Algorithm{S::RsaPssSha256, D::Sha256};
    case 0x0102: return Algorithm{S::RsaPssSha512, D::Sha512};
    case 0x0103: return Algorithm{S::RsaPkcs1Sha256, D::Sha256};
    case 0x0104: return Algorithm{S::RsaPkcs1Sha512, D::Sha512};
    case 0x0201: return Algorithm{S::EcdsaSha256, D::Sha256};
    case 0x0202: return Algorithm{S::EcdsaSha512, D::Sha512};
    default: return std::nullopt;
  }
}

Status verifySigner(const Signer& signer, int scheme, ContentCheck& check) {
  const Record* best = nullptr;
  std::optional<Algorithm> bestAlg;
  for (const Record& sig : signer.signatures) {
    std::optional<Algorithm> alg = algorithmFor(sig.algorithm);
    // The strict comparison keeps the first of equals, and unknown ids are passed over. Ids
    // 0x0103, 0x0104, 0x0202 select 0x0104, the first with SHA-512.
    if (alg && (!bestAlg || strength(alg->content) > strength(bestAlg->content))) {
      best = &sig;
      bestAlg = alg;
    }
  }
  if (best == nullptr) return invalid("没有支持的签名算法", scheme);
  if (!verifySignature(bestAlg->signature, signer.publicKey, signer.signedData, best->bytes))
    return invalid("签名不符", scheme);
  // Only now is the signed data trusted: the rest is read from it.
  if (signer.digests.size() != signer.signatures.size()) return invalid("摘要与签名的算法列表不一致", scheme);
  // Compared by position, so the same ids in another order are refused. The signature list lies
  // outside the signed data; this ties it to the digest list inside, so a signature cannot be
  // dropped unnoticed.
  for (size_t i = 0; i < signer.digests.size(); ++i)
    if (signer.digests[i].algorithm != signer.signatures[i].algorithm)
      return invalid("摘要与签名的算法列表不一致", scheme);
  if (signer.certificates.empty()) return invalid("没有证书", scheme);
  std::string_view certKey;
  if (!der::certificatePublicKey(signer.certificates.front(), certKey)) return invalid("证书格式错误", scheme);
  // The key that verified the signature came from outside the signed data; byte equality binds it
  // to the certificate, which is inside.
  if (certKey != signer.publicKey) return invalid("证书与公钥不符", scheme);
  if (scheme == 3 && (signer.minSdk != signer.signedMinSdk || signer.maxSdk != signer.signedMaxSdk))
    return invalid("SDK 范围不符", scheme);
  for (const Record& d : signer.digests)
    if (d.algorithm == best->algorithm) {
      check.digest = bestAlg->content;
      check.expected = d.bytes;
      return std::nullopt;
    }
  return invalid("缺少内容摘要", scheme);  // unreachable: the lists agree
}

// Clearing chunkLeft_ makes the next update open a new chunk, so no chunk spans two sections. A
// 2.5 MiB section gives chunks of 1, 1 and 0.5 MiB; an empty one gives none.
void ChunkedDigest::beginSection(uint64_t size) {
  sectionLeft_ = size;
  chunkLeft_ = 0;
}

// The length is hashed ahead of the chunk's data, which is why a section's size must be known
// before its bytes arrive.
void ChunkedDigest::startChunk() {
  chunkLeft_ = sectionLeft_ < kChunkSize ? static_cast<size_t>(sectionLeft_) : kChunkSize;
  char head[5] = {'\xa5', static_cast<char>(chunkLeft_), static_cast<char>(chunkLeft_ >> 8),
                  static_cast<char>(chunkLeft_ >> 16), static_cast<char>(chunkLeft_ >> 24)};
  chunk_.update(std::string_view(head, sizeof head));
  ++chunks_;
}

void ChunkedDigest::update(std::string_view data) {
  while (!data.empty() && sectionLeft_ > 0) {
    if (chunkLeft_ == 0) startChunk();
    size_t n = data.size() < chunkLeft_ ? data.size() : chunkLeft_;
    chunk_.update(data.substr(0, n));
    data.remove_prefix(n);
    chunkLeft_ -= n;
    sectionLeft_ -= n;
    // chunk_ serves the next chunk as well, so this relies on finish() leaving it ready to start
    // afresh. Only the digests are kept: 100 chunks with SHA-256 take 3200 bytes.
    if (chunkLeft_ == 0) chunkDigests_ += chunk_.finish();
  }
}

// The chunk count goes first in the top-level hash and is known only now, hence the digests held
// back until here. Three SHA-256 chunks make 5 + 96 bytes of input.
std::string ChunkedDigest::finish() {
  char head[5] = {'\x5a', static_cast<char>(chunks_), static_cast<char>(chunks_ >> 8),
                  static_cast<char>(chunks_ >> 16), static_cast<char>(chunks_ >> 24)};
  top_.update(std::string_view(head, sizeof head));
  top_.update(chunkDigests_);
  return top_.finish();
}

}  // namespace talvorn::apk
