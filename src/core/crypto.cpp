#include "core/crypto.h"

namespace talvorn {

size_t digestSize(DigestAlgorithm alg) { return alg == DigestAlgorithm::Sha512 ? 64 : 32; }

std::string hexBytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

}  // namespace talvorn
