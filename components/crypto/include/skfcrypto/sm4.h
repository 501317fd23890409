// SM4 block cipher: 128-bit key and block, 32 rounds.
//
// The round keys are the unit of work: encryption uses them in schedule
// order, decryption in reverse order (sm4_reverse_round_keys). Every path
// selected at run time (GFNI, AES-NI, portable) is free of secret-indexed
// memory accesses and secret-dependent branches.
#pragma once

#include <cstddef>
#include <cstdint>

namespace skfcrypto {

inline constexpr std::size_t kSm4BlockSize = 16;

// 32 round keys for encryption from a 16-byte key.
void sm4_key_schedule(const std::uint8_t key[16], std::uint32_t rk[32]);
// Turns an encryption schedule into a decryption schedule (and back).
void sm4_reverse_round_keys(std::uint32_t rk[32]);

// Runs `nblocks` independent blocks through the cipher with the given round
// keys (ECB). `in` and `out` may be the same buffer.
void sm4_ecb(const std::uint32_t rk[32], const std::uint8_t* in, std::uint8_t* out, std::size_t nblocks);

// CBC with an encryption schedule; `iv` is updated to the last ciphertext
// block so consecutive calls continue one chain.
void sm4_cbc_encrypt(const std::uint32_t rk_enc[32], std::uint8_t iv[16], const std::uint8_t* in,
                     std::uint8_t* out, std::size_t nblocks);
// CBC with a decryption schedule; in-place operation is allowed.
void sm4_cbc_decrypt(const std::uint32_t rk_dec[32], std::uint8_t iv[16], const std::uint8_t* in,
                     std::uint8_t* out, std::size_t nblocks);

// The implementations that can be selected. kAuto picks the fastest the CPU
// supports; the others exist so tests can exercise every path.
enum class Sm4Impl { kAuto, kPortable, kAesNi, kGfni, kAesNiAvx2 };
// Returns false (and changes nothing) when the CPU lacks the instructions.
bool sm4_select_impl(Sm4Impl impl);
const char* sm4_impl_name();

// SM4 S-box on each byte of a word (used by the key schedule).
std::uint32_t sm4_tau(std::uint32_t x);

}  // namespace skfcrypto
