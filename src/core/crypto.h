#pragma once

// Digests (SHA-256 for files and downloads, SHA-512 too for APK signatures) and signature
// checks (OpenSSL EVP on POSIX, CNG on Windows).
// Safe to use from any thread; each object belongs to one thread at a time.

#include <memory>
#include <string>
#include <string_view>

namespace talvorn {

enum class DigestAlgorithm { Sha256, Sha512 };

// The digest's length in bytes: 32 or 64.
size_t digestSize(DigestAlgorithm alg);

// Bytes as lower-case hex text, two characters each.
std::string hexBytes(std::string_view bytes);

// An incremental digest giving raw bytes (core/sha256.h is the SHA-256 one as hex text).
class Digest {
 public:
  explicit Digest(DigestAlgorithm alg);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(std::string_view data);
  // The digest's digestSize(alg) bytes; the object starts over for the next message. ""
  // when the system's provider failed, which never matches an expected digest.
  std::string finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

enum class SignatureAlgorithm { RsaPssSha256, RsaPssSha512, RsaPkcs1Sha256, RsaPkcs1Sha512, EcdsaSha256, EcdsaSha512 };

// True when `signature` over `data` verifies with `publicKey` (DER SubjectPublicKeyInfo).
// RSA-PSS uses MGF1 with the same hash and a salt as long as the digest; an ECDSA signature
// is DER SEQUENCE { r, s }. A key of the wrong type for `alg`, or a malformed one: false.
bool verifySignature(SignatureAlgorithm alg, std::string_view publicKey, std::string_view data,
                     std::string_view signature);

}  // namespace talvorn
