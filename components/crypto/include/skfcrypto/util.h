// Small helpers shared by the cryptographic code and its callers: wiping
// secrets, constant-time comparison and the kernel's random source.
#pragma once

#include <cstddef>
#include <cstdint>

namespace skfcrypto {

// Overwrites `len` bytes with zeros in a way the compiler cannot drop.
void secure_wipe(void* p, std::size_t len);

// Zero when the two buffers are equal; runs in time independent of the data.
int ct_memcmp(const void* a, const void* b, std::size_t len);

// Fills `out` from the kernel's CSPRNG (getrandom). Returns false only when
// the kernel refuses (never a partial result).
bool random_bytes(void* out, std::size_t len);

}  // namespace skfcrypto
