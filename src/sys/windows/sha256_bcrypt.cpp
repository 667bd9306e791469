// SHA-256 through Windows CNG.
#include <windows.h>
#include <bcrypt.h>

#include <vector>

#include "core/sha256.h"

namespace talvorn {

namespace {

// One provider for the process; opening it is the slow part.
BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return BCRYPT_ALG_HANDLE{};
    return h;
  }();
  return provider;
}

}  // namespace

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<UCHAR> object;  // Windows 7 wants the hash object's memory from the caller
  ~Impl() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  BCRYPT_ALG_HANDLE alg = sha256Provider();
  if (alg == nullptr) return;
  DWORD size = 0, got = 0;
  if (BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&size), sizeof size, &got, 0) < 0)
    return;
  impl_->object.resize(size);
  if (BCryptCreateHash(alg, &impl_->hash, impl_->object.data(), size, nullptr, 0, 0) < 0)
    impl_->hash = nullptr;
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (impl_->hash == nullptr) return;
  while (!data.empty()) {
    ULONG chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<ULONG>(data.size());
    BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), chunk, 0);
    data.remove_prefix(chunk);
  }
}

std::string Sha256::hexDigest() {
  // Without a provider there is no digest; "" never matches an expected one.
  if (impl_->hash == nullptr) return "";
  UCHAR md[32];
  if (BCryptFinishHash(impl_->hash, md, sizeof md, 0) < 0) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (UCHAR b : md) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

}  // namespace talvorn
