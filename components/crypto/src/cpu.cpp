/*
 * Reads the CPU's feature bits once through CPUID and the XCR0 register and keeps them in a
 * function-local static, so every caller of cpu_features sees the same snapshot. AVX2 and AVX-512
 * count only when the OS also saves their register state.
 */
#include "cpu.h"

#include <cpuid.h>

#include <cstdint>

namespace skfcrypto::detail {

namespace {

std::uint64_t xgetbv0() {
  std::uint32_t lo, hi;
  // XGETBV with ECX = 0 reads XCR0, the mask of register state the OS saves on context switches.
  __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

CpuFeatures detect() {
  CpuFeatures f;
  unsigned a, b, c, d;
  // Without CPUID leaf 1 every feature stays false.
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  f.ssse3 = c & (1u << 9);
  f.sse41 = c & (1u << 19);
  f.aesni = c & (1u << 25);
  bool osxsave = c & (1u << 27);
  bool avx = c & (1u << 28);
  // XGETBV faults unless OSXSAVE is set, so XCR0 is read only then.
  std::uint64_t xcr0 = osxsave ? xgetbv0() : 0;
  bool ymm_ok = (xcr0 & 0x6) == 0x6;
  // 0x6 is the XMM and YMM state; 0xe6 also needs the opmask and both ZMM state bits.
  bool zmm_ok = (xcr0 & 0xe6) == 0xe6;
  if (__get_cpuid_max(0, nullptr) >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    f.avx2 = avx && ymm_ok && (b & (1u << 5));
    f.bmi2 = b & (1u << 8);
    f.adx = b & (1u << 19);
    bool avx512f = b & (1u << 16), avx512bw = b & (1u << 30), avx512vl = b & (1u << 31);
    f.avx512 = zmm_ok && avx512f && avx512bw && avx512vl;
    f.gfni = c & (1u << 8);
  }
  return f;
}

}  // namespace

const CpuFeatures& cpu_features() {
  static const CpuFeatures f = detect();
  return f;
}

}  // namespace skfcrypto::detail
