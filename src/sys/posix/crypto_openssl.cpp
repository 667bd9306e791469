#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "core/crypto.h"

namespace talvorn {

namespace {

const EVP_MD* md(DigestAlgorithm alg) { return alg == DigestAlgorithm::Sha512 ? EVP_sha512() : EVP_sha256(); }

}  // namespace

struct Digest::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* type = nullptr;
  bool ok = false;
  ~Impl() { EVP_MD_CTX_free(ctx); }
  void start() { ok = ctx != nullptr && EVP_DigestInit_ex(ctx, type, nullptr) == 1; }
};

Digest::Digest(DigestAlgorithm alg) : impl_(std::make_unique<Impl>()) {
  impl_->type = md(alg);
  impl_->start();
}

Digest::~Digest() = default;

void Digest::update(std::string_view data) {
  if (impl_->ok && EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) impl_->ok = false;
}

std::string Digest::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok = impl_->ok && EVP_DigestFinal_ex(impl_->ctx, out, &len) == 1;
  impl_->start();
  return ok ? std::string(reinterpret_cast<char*>(out), len) : std::string();
}

bool verifySignature(SignatureAlgorithm alg, std::string_view publicKey, std::string_view data,
                     std::string_view signature) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(publicKey.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKey.size()));
  if (key == nullptr) return false;
  if (p != reinterpret_cast<const unsigned char*>(publicKey.data() + publicKey.size())) {
    EVP_PKEY_free(key);  // bytes after the key: not the key that was signed
    return false;
  }
  bool sha512 = alg == SignatureAlgorithm::RsaPssSha512 || alg == SignatureAlgorithm::RsaPkcs1Sha512 ||
                alg == SignatureAlgorithm::EcdsaSha512;
  bool ec = alg == SignatureAlgorithm::EcdsaSha256 || alg == SignatureAlgorithm::EcdsaSha512;
  bool pss = alg == SignatureAlgorithm::RsaPssSha256 || alg == SignatureAlgorithm::RsaPssSha512;
  const EVP_MD* hash = sha512 ? EVP_sha512() : EVP_sha256();
  bool ok = false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // The key must be of the algorithm's kind: an EC key never passes for RSA, nor the reverse.
  if (ctx != nullptr && EVP_PKEY_base_id(key) == (ec ? EVP_PKEY_EC : EVP_PKEY_RSA) &&
      EVP_DigestVerifyInit(ctx, &pctx, hash, nullptr, key) == 1) {
    bool padded = true;
    if (pss)
      padded = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
               EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, EVP_MD_get_size(hash)) == 1 &&
               EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, hash) == 1;
    else if (!ec)
      padded = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
    ok = padded && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                    reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace talvorn
