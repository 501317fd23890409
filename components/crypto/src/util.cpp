#include "skfcrypto/util.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace skfcrypto {

void secure_wipe(void* p, std::size_t len) {
  if (p == nullptr || len == 0) return;
  std::memset(p, 0, len);
  // The empty asm takes the buffer as an input with a memory clobber, so the
  // stores above are observable and cannot be removed as dead.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

int ct_memcmp(const void* a, const void* b, std::size_t len) {
  const auto* x = static_cast<const volatile std::uint8_t*>(a);
  const auto* y = static_cast<const volatile std::uint8_t*>(b);
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < len; ++i) acc |= static_cast<std::uint8_t>(x[i] ^ y[i]);
  return acc != 0;
}

bool random_bytes(void* out, std::size_t len) {
  auto* p = static_cast<std::uint8_t*>(out);
  while (len > 0) {
    ssize_t got = getrandom(p, len, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    len -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace skfcrypto
