// Digests and signature checks through Windows CNG. The public key is taken apart with the
// portable DER helpers (core/der.h) and imported as a key blob: no certificate API.
#include <windows.h>
#include <bcrypt.h>

#include <vector>

#include "core/crypto.h"
#include "core/der.h"

namespace talvorn {

namespace {

// One provider per algorithm for the process; opening one is the slow part.
BCRYPT_ALG_HANDLE provider(LPCWSTR name) {
  BCRYPT_ALG_HANDLE h = nullptr;
  if (BCryptOpenAlgorithmProvider(&h, name, nullptr, 0) < 0) return nullptr;
  return h;
}

BCRYPT_ALG_HANDLE hashProvider(DigestAlgorithm alg) {
  static BCRYPT_ALG_HANDLE sha256 = provider(BCRYPT_SHA256_ALGORITHM);
  static BCRYPT_ALG_HANDLE sha512 = provider(BCRYPT_SHA512_ALGORITHM);
  return alg == DigestAlgorithm::Sha512 ? sha512 : sha256;
}

BCRYPT_ALG_HANDLE rsaProvider() {
  static BCRYPT_ALG_HANDLE h = provider(BCRYPT_RSA_ALGORITHM);
  return h;
}

BCRYPT_ALG_HANDLE ecdsaProvider(int curveBits) {
  static BCRYPT_ALG_HANDLE p256 = provider(BCRYPT_ECDSA_P256_ALGORITHM);
  static BCRYPT_ALG_HANDLE p384 = provider(BCRYPT_ECDSA_P384_ALGORITHM);
  static BCRYPT_ALG_HANDLE p521 = provider(BCRYPT_ECDSA_P521_ALGORITHM);
  return curveBits == 256 ? p256 : curveBits == 384 ? p384 : p521;
}

// The whole digest of `data` at once.
std::string hashOf(DigestAlgorithm alg, std::string_view data) {
  Digest d(alg);
  d.update(data);
  return d.finish();
}

void append(std::vector<UCHAR>& blob, std::string_view bytes) { blob.insert(blob.end(), bytes.begin(), bytes.end()); }

// An imported public key, destroyed with this object.
struct Key {
  BCRYPT_KEY_HANDLE h = nullptr;
  ~Key() {
    if (h != nullptr) BCryptDestroyKey(h);
  }
};

bool importKey(const der::PublicKeyParts& parts, Key& key) {
  std::vector<UCHAR> blob;
  BCRYPT_ALG_HANDLE alg = nullptr;
  LPCWSTR type = nullptr;
  if (parts.type == der::KeyType::Rsa) {
    BCRYPT_RSAKEY_BLOB head = {};
    head.Magic = BCRYPT_RSAPUBLIC_MAGIC;
    head.BitLength = static_cast<ULONG>(parts.modulus.size() * 8);
    head.cbPublicExp = static_cast<ULONG>(parts.exponent.size());
    head.cbModulus = static_cast<ULONG>(parts.modulus.size());
    blob.resize(sizeof head);
    memcpy(blob.data(), &head, sizeof head);
    append(blob, parts.exponent);
    append(blob, parts.modulus);
    alg = rsaProvider();
    type = BCRYPT_RSAPUBLIC_BLOB;
  } else {
    BCRYPT_ECCKEY_BLOB head = {};
    head.dwMagic = parts.curveBits == 256   ? BCRYPT_ECDSA_PUBLIC_P256_MAGIC
                   : parts.curveBits == 384 ? BCRYPT_ECDSA_PUBLIC_P384_MAGIC
                                            : BCRYPT_ECDSA_PUBLIC_P521_MAGIC;
    head.cbKey = static_cast<ULONG>(parts.x.size());
    blob.resize(sizeof head);
    memcpy(blob.data(), &head, sizeof head);
    append(blob, parts.x);
    append(blob, parts.y);
    alg = ecdsaProvider(parts.curveBits);
    type = BCRYPT_ECCPUBLIC_BLOB;
  }
  if (alg == nullptr) return false;
  return BCryptImportKeyPair(alg, nullptr, type, &key.h, blob.data(), static_cast<ULONG>(blob.size()), 0) >= 0;
}

}  // namespace

struct Digest::Impl {
  DigestAlgorithm alg = DigestAlgorithm::Sha256;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<UCHAR> object;  // Windows 7 wants the hash object's memory from the caller
  ~Impl() { close(); }
  void close() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    hash = nullptr;
  }
  void start() {
    BCRYPT_ALG_HANDLE a = hashProvider(alg);
    if (a == nullptr) return;
    DWORD size = 0, got = 0;
    if (BCryptGetProperty(a, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&size), sizeof size, &got, 0) < 0)
      return;
    object.resize(size);
    if (BCryptCreateHash(a, &hash, object.data(), size, nullptr, 0, 0) < 0) hash = nullptr;
  }
};

Digest::Digest(DigestAlgorithm alg) : impl_(std::make_unique<Impl>()) {
  impl_->alg = alg;
  impl_->start();
}

Digest::~Digest() = default;

void Digest::update(std::string_view data) {
  if (impl_->hash == nullptr) return;
  while (!data.empty()) {
    ULONG chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<ULONG>(data.size());
    if (BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), chunk, 0) < 0) {
      impl_->close();  // a digest with a gap must never match
      return;
    }
    data.remove_prefix(chunk);
  }
}

std::string Digest::finish() {
  std::string out(digestSize(impl_->alg), '\0');
  bool ok = impl_->hash != nullptr &&
            BCryptFinishHash(impl_->hash, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(out.size()), 0) >= 0;
  impl_->close();
  impl_->start();
  return ok ? out : std::string();
}

bool verifySignature(SignatureAlgorithm alg, std::string_view publicKey, std::string_view data,
                     std::string_view signature) {
  der::PublicKeyParts parts;
  if (!der::splitPublicKey(publicKey, parts)) return false;
  bool sha512 = alg == SignatureAlgorithm::RsaPssSha512 || alg == SignatureAlgorithm::RsaPkcs1Sha512 ||
                alg == SignatureAlgorithm::EcdsaSha512;
  bool ec = alg == SignatureAlgorithm::EcdsaSha256 || alg == SignatureAlgorithm::EcdsaSha512;
  bool pss = alg == SignatureAlgorithm::RsaPssSha256 || alg == SignatureAlgorithm::RsaPssSha512;
  if (ec != (parts.type == der::KeyType::Ec)) return false;
  Key key;
  if (!importKey(parts, key)) return false;
  DigestAlgorithm hashAlg = sha512 ? DigestAlgorithm::Sha512 : DigestAlgorithm::Sha256;
  std::string hash = hashOf(hashAlg, data);
  if (hash.empty()) return false;
  PUCHAR h = reinterpret_cast<PUCHAR>(hash.data());
  ULONG hLen = static_cast<ULONG>(hash.size());
  LPCWSTR hashName = sha512 ? BCRYPT_SHA512_ALGORITHM : BCRYPT_SHA256_ALGORITHM;
  if (ec) {
    // CNG takes r ‖ s at the curve's width, not the DER pair.
    std::string raw;
    if (!der::ecdsaSignatureToRaw(signature, parts.x.size(), raw)) return false;
    // ECDSA uses the hash's leftmost bits up to the curve's size; cut here, the same value
    // reaches every CNG (Wine's refuses a SHA-512 hash on P-384 otherwise). The cut is whole
    // bytes for P-256 and P-384; P-521 is longer than any hash used here.
    if (hLen > parts.x.size()) hLen = static_cast<ULONG>(parts.x.size());
    return BCryptVerifySignature(key.h, nullptr, h, hLen, reinterpret_cast<PUCHAR>(raw.data()),
                                 static_cast<ULONG>(raw.size()), 0) >= 0;
  }
  std::string sig(signature);
  PUCHAR s = reinterpret_cast<PUCHAR>(sig.data());
  ULONG sLen = static_cast<ULONG>(sig.size());
  if (pss) {
    BCRYPT_PSS_PADDING_INFO info = {hashName, hLen};
    return BCryptVerifySignature(key.h, &info, h, hLen, s, sLen, BCRYPT_PAD_PSS) >= 0;
  }
  BCRYPT_PKCS1_PADDING_INFO info = {hashName};
  return BCryptVerifySignature(key.h, &info, h, hLen, s, sLen, BCRYPT_PAD_PKCS1) >= 0;
}

}  // namespace talvorn
