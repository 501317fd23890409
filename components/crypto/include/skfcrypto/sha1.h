// SHA-1 (FIPS 180-4).
#pragma once

#include <cstddef>
#include <cstdint>

namespace skfcrypto {

inline constexpr std::size_t kSha1DigestSize = 20;

extern const std::uint32_t kSha1Iv[5];

// Runs nblocks whole 64-byte blocks into state.
void sha1_compress(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t nblocks);

// Copyable, so a partly fed hash can be duplicated and each copy finished separately.
class Sha1 {
 public:
  Sha1() { reset(); }
  ~Sha1();
  Sha1(const Sha1&) = default;
  Sha1& operator=(const Sha1&) = default;
  void reset();
  void update(const void* data, std::size_t len);
  void finish(std::uint8_t out[kSha1DigestSize]);

 private:
  std::uint32_t state_[5];
  std::uint64_t total_;
  std::uint8_t buf_[64];
  std::size_t used_;
};

// Hashes one buffer in one call into 20 bytes.
void sha1(const void* data, std::size_t len, std::uint8_t out[kSha1DigestSize]);

}  // namespace skfcrypto
