#include "core/sha256.h"

#include "core/crypto.h"

namespace talvorn {

struct Sha256::Impl {
  Digest digest{DigestAlgorithm::Sha256};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) { impl_->digest.update(data); }

std::string Sha256::hexDigest() { return hexBytes(impl_->digest.finish()); }

}  // namespace talvorn
