// SM3 hash, HMAC-SM3 and the X9.63 key-derivation function over SM3.
#pragma once

#include <cstddef>
#include <cstdint>

namespace skfcrypto {

inline constexpr std::size_t kSm3DigestSize = 32;
inline constexpr std::size_t kSm3BlockSize = 64;

// The eight chaining words of a fresh SM3 computation.
extern const std::uint32_t kSm3Iv[8];

// Compresses `nblocks` consecutive 64-byte blocks into `state`.
void sm3_compress(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t nblocks);

// The compression function used: kAuto picks kAvx512 where the CPU has
// it, else kBmi2. kBmi2 expands the message inside compiled BMI2 rounds;
// kAvx2 and kAvx512 expand it with vectors (AVX2 a block ahead, AVX-512VL
// just ahead) for rounds in assembly. The others exist so tests and
// benchmarks can run each. False when the CPU lacks it.
enum class Sm3Impl { kAuto, kPortable, kBmi2, kAvx2, kAvx512 };
bool sm3_select_impl(Sm3Impl impl);

// Streaming SM3.
class Sm3 {
 public:
  Sm3() { reset(); }
  ~Sm3();
  Sm3(const Sm3&) = default;
  Sm3& operator=(const Sm3&) = default;

  void reset();
  void update(const void* data, std::size_t len);
  // Writes the 32-byte digest; the object must be reset before reuse.
  void finish(std::uint8_t out[kSm3DigestSize]);

 private:
  std::uint32_t state_[8];
  std::uint64_t total_;  // bytes absorbed so far
  std::uint8_t buf_[kSm3BlockSize];
  std::size_t used_;
};

void sm3(const void* data, std::size_t len, std::uint8_t out[kSm3DigestSize]);

// HMAC over SM3 (64-byte block; keys longer than a block are hashed first).
class HmacSm3 {
 public:
  HmacSm3(const void* key, std::size_t keylen);
  ~HmacSm3();
  void update(const void* data, std::size_t len);
  void finish(std::uint8_t out[kSm3DigestSize]);

 private:
  Sm3 inner_;
  Sm3 outer_;
};

void hmac_sm3(const void* key, std::size_t keylen, const void* data, std::size_t len,
              std::uint8_t out[kSm3DigestSize]);

// X9.63 KDF: out = SM3(z || 1) || SM3(z || 2) || ... cut to outlen bytes,
// the counter a 32-bit big-endian word. Returns false when outlen needs a
// counter past 2^32 - 1.
bool kdf_sm3(const void* z, std::size_t zlen, std::uint8_t* out, std::size_t outlen);

}  // namespace skfcrypto
