#pragma once

// A minimal walk over DER (definite lengths only), enough to take a public key out of an
// X.509 certificate and apart, and to reshape an ECDSA signature. Pure functions over bytes:
// every length is checked against what is there; malformed input gives false, never a read
// past the end.

#include <cstdint>
#include <string>
#include <string_view>

namespace talvorn::der {

// One element at the front of `in`: its tag byte, its content, and the whole element (tag,
// length and content). `in` moves past it. False on a truncated element, an indefinite or
// over-long length, or a multi-byte tag.
bool next(std::string_view& in, uint8_t& tag, std::string_view& content, std::string_view& whole);

// The SubjectPublicKeyInfo element (DER, tag included) of an X.509 certificate; false when
// the certificate does not have the expected shape.
bool certificatePublicKey(std::string_view certificate, std::string_view& spki);

enum class KeyType { Rsa, Ec };

// A public key as the Windows key blobs want it: big-endian integers without leading zeros
// (RSA), or the curve's size and the point's coordinates at full width (EC).
struct PublicKeyParts {
  KeyType type = KeyType::Rsa;
  std::string modulus, exponent;  // RSA
  int curveBits = 0;              // EC: 256, 384 or 521 (NIST P-curves only)
  std::string x, y;               // EC: each (curveBits + 7) / 8 bytes
};

// Splits a SubjectPublicKeyInfo (RSA, or EC on P-256/P-384/P-521 with an uncompressed
// point); false for any other key or a malformed one.
bool splitPublicKey(std::string_view spki, PublicKeyParts& out);

// An ECDSA signature as DER SEQUENCE { r INTEGER, s INTEGER } turned into r ‖ s, each
// left-padded to `width` bytes; false when malformed or when r or s does not fit.
bool ecdsaSignatureToRaw(std::string_view der, size_t width, std::string& out);

}  // namespace talvorn::der
