// Run-time CPU feature detection.
#pragma once

namespace skfcrypto::detail {

struct CpuFeatures {
  bool ssse3 = false;
  bool sse41 = false;
  bool aesni = false;
  bool avx2 = false;
  bool avx512 = false;  // F + BW + VL, with the OS saving the state
  bool gfni = false;
  bool bmi2 = false;
  bool adx = false;
};

const CpuFeatures& cpu_features();

}  // namespace skfcrypto::detail
