// Byte-order and rotation helpers used inside the library.
#pragma once

#include <cstdint>
#include <cstring>

namespace skfcrypto::detail {

// Both shift counts are masked to 0..31, so n = 0 yields x instead of an undefined shift by 32.
inline std::uint32_t rol32(std::uint32_t x, int n) { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }

inline std::uint32_t load_be32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  // The bytes are swapped unconditionally, so the first byte becomes the most significant only on
  // a little-endian host such as x86.
  return __builtin_bswap32(v);
}
inline void store_be32(std::uint8_t* p, std::uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline std::uint64_t load_be64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline void store_be64(std::uint8_t* p, std::uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

}  // namespace skfcrypto::detail
