// The platform's use of the project's crypto core: key wrapping to a
// medium's SM2 key, signature checks, password hashing, token digests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelp {

using Bytes = std::vector<std::uint8_t>;

Bytes random(std::size_t n);
std::string hex(const Bytes& b);
// Empty optional when the text is not even-length hex.
std::optional<Bytes> unhex(const std::string& s);

// SM2 encryption to a 64-byte public key: 0x04 || C1 || C3 || C2. Empty when
// the key is not a valid curve point.
Bytes sm2_wrap(const Bytes& pub, const Bytes& plain);
// Empty optional when the cipher text does not check out.
std::optional<Bytes> sm2_unwrap(const std::array<std::uint8_t, 32>& priv, const Bytes& cipher);
// Verifies r || s over SM3(Z || msg) with the default user ID.
bool sm2_verify(const Bytes& pub, const Bytes& msg, const Bytes& sig);

// r || s over SM3(Z || msg) with the default user ID, by the private key d
// whose public key is pub.
Bytes sm2_sign(const std::array<std::uint8_t, 32>& d, const Bytes& pub, const Bytes& msg);
// SM4-CBC with a zero IV over whole blocks (the length must be a multiple of 16).
Bytes sm4_cbc(const Bytes& key, const Bytes& data, bool encrypt);

struct PlatformKey {
  std::array<std::uint8_t, 32> priv{};
  Bytes pub;  // 64 bytes
};
// Loads the platform's SM2 key from `path`, creating it (mode 0600) first.
PlatformKey load_or_create_key(const std::string& path);

// PBKDF2 with HMAC-SM3, 32-byte output.
Bytes pbkdf2_sm3(const std::string& password, const Bytes& salt, unsigned iterations);
Bytes sm3(const std::string& s);
bool same(const Bytes& a, const Bytes& b);  // constant time for equal lengths

}  // namespace zelp
