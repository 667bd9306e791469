#include "core/der.h"

namespace talvorn::der {

namespace {

constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kObjectId = 0x06;
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kExplicit0 = 0xA0;  // [0] EXPLICIT: the certificate's version

// The next element, which must carry `tag`.
bool expect(std::string_view& in, uint8_t tag, std::string_view& content) {
  uint8_t got = 0;
  std::string_view whole;
  return next(in, got, content, whole) && got == tag;
}

bool skip(std::string_view& in, uint8_t tag) {
  std::string_view content;
  return expect(in, tag, content);
}

// An INTEGER's magnitude: DER puts a zero byte before a value whose top bit is set.
std::string_view unsignedBytes(std::string_view v) {
  while (v.size() > 1 && v.front() == '\0') v.remove_prefix(1);
  return v;
}

// The object identifiers we tell apart, as their DER content bytes.
constexpr std::string_view kRsaEncryption("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 9);
constexpr std::string_view kEcPublicKey("\x2a\x86\x48\xce\x3d\x02\x01", 7);
constexpr std::string_view kP256("\x2a\x86\x48\xce\x3d\x03\x01\x07", 8);
constexpr std::string_view kP384("\x2b\x81\x04\x00\x22", 5);
constexpr std::string_view kP521("\x2b\x81\x04\x00\x23", 5);

}  // namespace

bool next(std::string_view& in, uint8_t& tag, std::string_view& content, std::string_view& whole) {
  if (in.size() < 2) return false;
  tag = static_cast<uint8_t>(in[0]);
  if ((tag & 0x1F) == 0x1F) return false;  // high tag numbers: none in what we read
  size_t pos = 2;
  size_t len = static_cast<uint8_t>(in[1]);
  if (len & 0x80) {
    size_t n = len & 0x7F;
    if (n == 0 || n > 4 || in.size() < 2 + n) return false;  // 0: indefinite (BER only)
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(in[2 + i]);
    pos += n;
  }
  if (len > in.size() - pos) return false;
  content = in.substr(pos, len);
  whole = in.substr(0, pos + len);
  in.remove_prefix(pos + len);
  return true;
}

bool certificatePublicKey(std::string_view certificate, std::string_view& spki) {
  std::string_view cert, tbs;
  if (!expect(certificate, kSequence, cert) || !expect(cert, kSequence, tbs)) return false;
  uint8_t tag = 0;
  std::string_view content, whole;
  std::string_view peek = tbs;
  if (!next(peek, tag, content, whole)) return false;
  if (tag == kExplicit0) tbs = peek;  // the version is optional
  // serialNumber, signature, issuer, validity, subject, then the key.
  if (!skip(tbs, kInteger) || !skip(tbs, kSequence) || !skip(tbs, kSequence) || !skip(tbs, kSequence) ||
      !skip(tbs, kSequence))
    return false;
  if (!next(tbs, tag, content, whole) || tag != kSequence) return false;
  spki = whole;
  return true;
}

bool splitPublicKey(std::string_view spki, PublicKeyParts& out) {
  std::string_view info, alg, oid, bits;
  if (!expect(spki, kSequence, info) || !expect(info, kSequence, alg) || !expect(alg, kObjectId, oid) ||
      !expect(info, kBitString, bits))
    return false;
  // The key's bits are whole bytes: no unused bits.
  if (bits.empty() || bits.front() != '\0') return false;
  bits.remove_prefix(1);
  if (oid == kRsaEncryption) {
    std::string_view key, n, e;
    if (!expect(bits, kSequence, key) || !expect(key, kInteger, n) || !expect(key, kInteger, e)) return false;
    out.type = KeyType::Rsa;
    out.modulus = std::string(unsignedBytes(n));
    out.exponent = std::string(unsignedBytes(e));
    return !n.empty() && !e.empty();
  }
  if (oid == kEcPublicKey) {
    std::string_view curve;
    if (!expect(alg, kObjectId, curve)) return false;
    int curveBits = curve == kP256 ? 256 : curve == kP384 ? 384 : curve == kP521 ? 521 : 0;
    size_t width = (static_cast<size_t>(curveBits) + 7) / 8;
    if (curveBits == 0 || bits.size() != 1 + 2 * width || bits.front() != '\x04') return false;
    out.type = KeyType::Ec;
    out.curveBits = curveBits;
    out.x = std::string(bits.substr(1, width));
    out.y = std::string(bits.substr(1 + width, width));
    return true;
  }
  return false;
}

bool ecdsaSignatureToRaw(std::string_view der, size_t width, std::string& out) {
  std::string_view seq, r, s;
  if (!expect(der, kSequence, seq) || !der.empty() || !expect(seq, kInteger, r) || !expect(seq, kInteger, s) ||
      !seq.empty())
    return false;
  r = unsignedBytes(r);
  s = unsignedBytes(s);
  if (r.empty() || s.empty() || r.size() > width || s.size() > width) return false;
  out.assign(width - r.size(), '\0');
  out.append(r);
  out.append(width - s.size(), '\0');
  out.append(s);
  return true;
}

}  // namespace talvorn::der
