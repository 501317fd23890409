// DES and triple DES (FIPS 46-3).
#pragma once

#include <cstddef>
#include <cstdint>

namespace skfcrypto {

// Sixteen 48-bit round keys (right-aligned in 64-bit words).
struct DesKey {
  std::uint64_t k[16];
};

void des_key_schedule(const std::uint8_t key[8], DesKey& ks);
// One block, big-endian bit order; decrypt runs the round keys backwards.
std::uint64_t des_block(const DesKey& ks, std::uint64_t block, bool decrypt);

// Runs data through one DES or a triple-DES chain. `nkeys` is 1, 2 (K1 K2 K1)
// or 3; encryption is E(K1) D(K2) E(K3), decryption D(K3) E(K2) D(K1).
// `iv` (8 bytes, not updated) selects CBC, null selects ECB. Whole 8-byte
// blocks only.
void des_crypt(const std::uint8_t* keys, int nkeys, bool decrypt, const std::uint8_t* iv, const std::uint8_t* in,
               std::uint8_t* out, std::size_t nblocks);

}  // namespace skfcrypto
