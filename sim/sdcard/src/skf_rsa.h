// RSA for the simulated card's SKF applet, done with OpenSSL: key pairs
// kept as DER, PKCS#1 v1.5 signatures and key wrapping.
#pragma once

#include <cstdint>
#include <optional>

#include "applet.h"

namespace sdsim::skf {

struct RsaPublic {
  Bytes modulus;   // big-endian, bits / 8 bytes
  Bytes exponent;  // big-endian, 4 bytes
};

// A new key pair of `bits` bits (exponent 65537), as DER.
std::optional<Bytes> rsa_generate(unsigned bits);
// A key pair from its parts (big-endian): modulus, public and private
// exponent, primes, prime exponents and coefficient; as DER.
std::optional<Bytes> rsa_from_parts(const std::vector<std::span<const std::uint8_t>>& parts);
std::optional<RsaPublic> rsa_public(const Bytes& der, unsigned bits);
// Signature with PKCS#1 v1.5 padding: over `data` as it is (raw), or over a
// SHA-1 hash with its DigestInfo (sha1 true).
std::optional<Bytes> rsa_sign(const Bytes& der, std::span<const std::uint8_t> data, bool sha1);
bool rsa_verify(const RsaPublic& pub, std::span<const std::uint8_t> data, bool sha1, std::span<const std::uint8_t> sig);
std::optional<Bytes> rsa_encrypt(const RsaPublic& pub, std::span<const std::uint8_t> data);
std::optional<Bytes> rsa_decrypt(const Bytes& der, std::span<const std::uint8_t> data);

}  // namespace sdsim::skf
