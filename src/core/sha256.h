#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace talvorn {

// Incremental SHA-256 as hex text, through Digest (core/crypto.h).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest as 64 lower-case hex characters; the object is finished afterwards. "" when
  // the system's provider failed, which never matches an expected digest.
  std::string hexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvorn
