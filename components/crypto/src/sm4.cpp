// SM4 with three interchangeable block engines:
//  - GFNI + AVX-512: 16 blocks per pass, the S-box as two affine GF(2^8)
//    instructions (the SM4 S-box is an affine map around an inversion, and the
//    inversion field is isomorphic to the AES one);
//  - AES-NI: up to 16 blocks per pass as independent groups of four, the
//    S-box as AESENCLAST between two affine maps done with nibble shuffles;
//  - portable: the same algebraic S-box computed with 64-bit SIMD-within-a-
//    register arithmetic.
// None of them indexes memory with secret data.
#include "skfcrypto/sm4.h"

// GCC 12 reports its own AVX-512 intrinsics (which start from an
// intentionally undefined register) as using uninitialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <atomic>
#include <cstring>

#include "bytes.h"
#include "cpu.h"
#include "skfcrypto/util.h"

namespace skfcrypto {

using detail::load_be32;
using detail::rol32;
using detail::store_be32;

namespace {

constexpr std::uint32_t kFk[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

struct CkTable {
  std::uint32_t ck[32];
  constexpr CkTable() : ck() {
    for (int i = 0; i < 32; ++i) {
      std::uint32_t w = 0;
      for (int j = 0; j < 4; ++j) w = (w << 8) | static_cast<std::uint32_t>(((4 * i + j) * 7) & 0xff);
      ck[i] = w;
    }
  }
};
constexpr CkTable kCk{};

// ---------------------------------------------------------------- portable
// The S-box is S(x) = A * inv(A * x + 0xd3) + 0xd3 with inversion in
// GF(2^8) modulo x^8+x^7+x^6+x^5+x^4+x^2+1 and A the circulant matrix whose
// columns are listed below. Eight bytes are processed at once.
constexpr std::uint64_t kLanes01 = 0x0101010101010101ull;
constexpr std::uint8_t kAffineCols[8] = {0xcb, 0x97, 0x2f, 0x5e, 0xbc, 0x79, 0xf2, 0xe5};

inline std::uint64_t swar_affine(std::uint64_t x) {
  std::uint64_t y = 0xd3 * kLanes01;
  for (int j = 0; j < 8; ++j) y ^= ((x >> j) & kLanes01) * kAffineCols[j];
  return y;
}

inline std::uint64_t swar_gmul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  for (int i = 0; i < 8; ++i) {
    r ^= a & (((b >> i) & kLanes01) * 0xff);
    std::uint64_t hi = (a >> 7) & kLanes01;
    a = ((a & (0x7f * kLanes01)) << 1) ^ (hi * 0xf5);
  }
  return r;
}

// x^254 (the inverse, with 0 mapped to 0).
inline std::uint64_t swar_inv(std::uint64_t x) {
  std::uint64_t x2 = swar_gmul(x, x);
  std::uint64_t x3 = swar_gmul(x2, x);
  std::uint64_t x6 = swar_gmul(x3, x3);
  std::uint64_t x12 = swar_gmul(x6, x6);
  std::uint64_t x15 = swar_gmul(x12, x3);
  std::uint64_t x30 = swar_gmul(x15, x15);
  std::uint64_t x60 = swar_gmul(x30, x30);
  std::uint64_t x63 = swar_gmul(x60, x3);
  std::uint64_t x126 = swar_gmul(x63, x63);
  std::uint64_t x127 = swar_gmul(x126, x);
  return swar_gmul(x127, x127);
}

inline std::uint64_t swar_sbox(std::uint64_t x) { return swar_affine(swar_inv(swar_affine(x))); }

inline std::uint32_t lin(std::uint32_t b) { return b ^ rol32(b, 2) ^ rol32(b, 10) ^ rol32(b, 18) ^ rol32(b, 24); }
inline std::uint32_t lin_key(std::uint32_t b) { return b ^ rol32(b, 13) ^ rol32(b, 23); }

std::uint32_t tau_portable(std::uint32_t x) { return static_cast<std::uint32_t>(swar_sbox(x)); }

// Two independent S-box computations written side by side, so their long
// dependency chains (ten chained field multiplications) overlap.
inline void swar_gmul2(std::uint64_t& r0, std::uint64_t& r1, std::uint64_t a0, std::uint64_t a1, std::uint64_t b0,
                       std::uint64_t b1) {
  std::uint64_t x0 = 0, x1 = 0;
  for (int i = 0; i < 8; ++i) {
    x0 ^= a0 & (((b0 >> i) & kLanes01) * 0xff);
    x1 ^= a1 & (((b1 >> i) & kLanes01) * 0xff);
    std::uint64_t h0 = (a0 >> 7) & kLanes01, h1 = (a1 >> 7) & kLanes01;
    a0 = ((a0 & (0x7f * kLanes01)) << 1) ^ (h0 * 0xf5);
    a1 = ((a1 & (0x7f * kLanes01)) << 1) ^ (h1 * 0xf5);
  }
  r0 = x0;
  r1 = x1;
}

inline void swar_sbox2(std::uint64_t& x0, std::uint64_t& x1) {
  std::uint64_t a = swar_affine(x0), b = swar_affine(x1);
  std::uint64_t a2, b2, a3, b3, t0, t1;
  swar_gmul2(a2, b2, a, b, a, b);       // x^2
  swar_gmul2(a3, b3, a2, b2, a, b);     // x^3
  swar_gmul2(t0, t1, a3, b3, a3, b3);   // x^6
  swar_gmul2(t0, t1, t0, t1, t0, t1);   // x^12
  swar_gmul2(t0, t1, t0, t1, a3, b3);   // x^15
  swar_gmul2(t0, t1, t0, t1, t0, t1);   // x^30
  swar_gmul2(t0, t1, t0, t1, t0, t1);   // x^60
  swar_gmul2(t0, t1, t0, t1, a3, b3);   // x^63
  swar_gmul2(t0, t1, t0, t1, t0, t1);   // x^126
  swar_gmul2(t0, t1, t0, t1, a, b);     // x^127
  swar_gmul2(t0, t1, t0, t1, t0, t1);   // x^254
  x0 = swar_affine(t0);
  x1 = swar_affine(t1);
}

// Four blocks per pass: two in each 64-bit S-box input, two inputs at once.
void ecb_portable(const std::uint32_t* rk, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    std::size_t chunk = n >= 4 ? 4 : n;
    std::uint32_t x[4][4] = {};
    for (std::size_t b = 0; b < chunk; ++b)
      for (int i = 0; i < 4; ++i) x[b][i] = load_be32(in + 16 * b + 4 * i);
    for (int r = 0; r < 32; ++r) {
      std::uint32_t t[4];
      for (int b = 0; b < 4; ++b) t[b] = x[b][1] ^ x[b][2] ^ x[b][3] ^ rk[r];
      std::uint64_t s0 = t[0] | (static_cast<std::uint64_t>(t[1]) << 32);
      std::uint64_t s1 = t[2] | (static_cast<std::uint64_t>(t[3]) << 32);
      swar_sbox2(s0, s1);
      const std::uint32_t sb[4] = {static_cast<std::uint32_t>(s0), static_cast<std::uint32_t>(s0 >> 32),
                                   static_cast<std::uint32_t>(s1), static_cast<std::uint32_t>(s1 >> 32)};
      for (int b = 0; b < 4; ++b) {
        std::uint32_t nx = x[b][0] ^ lin(sb[b]);
        x[b][0] = x[b][1], x[b][1] = x[b][2], x[b][2] = x[b][3], x[b][3] = nx;
      }
    }
    for (std::size_t b = 0; b < chunk; ++b)
      for (int i = 0; i < 4; ++i) store_be32(out + 16 * b + 4 * i, x[b][3 - i]);
    secure_wipe(x, sizeof x);
    in += 16 * chunk;
    out += 16 * chunk;
    n -= chunk;
  }
}

// The portable engine has no faster single-block form than its ECB pass.
void cbc_enc_generic(void (*ecb)(const std::uint32_t*, const std::uint8_t*, std::uint8_t*, std::size_t),
                     const std::uint32_t* rk, std::uint8_t iv[16], const std::uint8_t* in, std::uint8_t* out,
                     std::size_t n) {
  std::uint8_t block[16];
  for (std::size_t b = 0; b < n; ++b) {
    for (int i = 0; i < 16; ++i) block[i] = in[16 * b + i] ^ iv[i];
    ecb(rk, block, iv, 1);
    std::memcpy(out + 16 * b, iv, 16);
  }
  secure_wipe(block, sizeof block);
}

void cbc_enc_portable(const std::uint32_t* rk, std::uint8_t iv[16], const std::uint8_t* in, std::uint8_t* out,
                      std::size_t n) {
  cbc_enc_generic(ecb_portable, rk, iv, in, out, n);
}

// ---------------------------------------------------------------- AES-NI
#define SM4_AESNI_TARGET __attribute__((target("ssse3,sse4.1,aes")))

SM4_AESNI_TARGET inline __m128i aesni_sbox(__m128i x) {
  const __m128i mask = _mm_set1_epi8(0x0f);
  const __m128i pre_lo = _mm_setr_epi8(0x3e, (char)0xb2, 0x0e, (char)0x82, (char)0xbb, 0x37, (char)0x8b, 0x07,
                                       (char)0xa1, 0x2d, (char)0x91, 0x1d, 0x24, (char)0xa8, 0x14, (char)0x98);
  const __m128i pre_hi = _mm_setr_epi8(0x00, (char)0xdc, 0x2e, (char)0xf2, (char)0xc5, 0x19, (char)0xeb, 0x37,
                                       0x08, (char)0xd4, 0x26, (char)0xfa, (char)0xcd, 0x11, (char)0xe3, 0x3f);
  const __m128i post_lo = _mm_setr_epi8(0x6c, (char)0xd4, (char)0xa6, 0x1e, 0x52, (char)0xea, (char)0x98, 0x20,
                                        0x0b, (char)0xb3, (char)0xc1, 0x79, 0x35, (char)0x8d, (char)0xff, 0x47);
  const __m128i post_hi = _mm_setr_epi8(0x00, (char)0xe0, 0x50, (char)0xb0, (char)0x9d, 0x7d, (char)0xcd, 0x2d,
                                        (char)0xc0, 0x20, (char)0x90, 0x70, 0x5d, (char)0xbd, 0x0d, (char)0xed);
  // AESENCLAST applies ShiftRows after SubBytes; undo it beforehand.
  const __m128i inv_shift_rows = _mm_setr_epi8(0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3);
  __m128i y = _mm_xor_si128(_mm_shuffle_epi8(pre_lo, _mm_and_si128(x, mask)),
                            _mm_shuffle_epi8(pre_hi, _mm_and_si128(_mm_srli_epi16(x, 4), mask)));
  y = _mm_shuffle_epi8(y, inv_shift_rows);
  y = _mm_aesenclast_si128(y, _mm_setzero_si128());
  return _mm_xor_si128(_mm_shuffle_epi8(post_lo, _mm_and_si128(y, mask)),
                       _mm_shuffle_epi8(post_hi, _mm_and_si128(_mm_srli_epi16(y, 4), mask)));
}

SM4_AESNI_TARGET inline __m128i rol_sse(__m128i x, int n) {
  return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}

SM4_AESNI_TARGET inline __m128i aesni_lin(__m128i b) {
  const __m128i r8 = _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
  const __m128i r16 = _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  const __m128i r24 = _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
  // rol2(b) ^ rol10(b) ^ rol18(b) == rol2(b ^ rol8(b) ^ rol16(b))
  __m128i t = _mm_xor_si128(_mm_xor_si128(b, _mm_shuffle_epi8(b, r8)), _mm_shuffle_epi8(b, r16));
  return _mm_xor_si128(_mm_xor_si128(b, _mm_shuffle_epi8(b, r24)), rol_sse(t, 2));
}

SM4_AESNI_TARGET std::uint32_t tau_aesni(std::uint32_t x) {
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(aesni_sbox(_mm_cvtsi32_si128(static_cast<int>(x)))));
}

SM4_AESNI_TARGET inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
  __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t1);
  b = _mm_unpackhi_epi64(t0, t1);
  c = _mm_unpacklo_epi64(t2, t3);
  d = _mm_unpackhi_epi64(t2, t3);
}



// x0 ^= L(S(x1 ^ x2 ^ x3 ^ k)) for four blocks in transposed form.
#define SM4_AESNI_ROUND(x0, x1, x2, x3, k) \
  x0 = _mm_xor_si128(x0, aesni_lin(aesni_sbox(_mm_xor_si128(_mm_xor_si128(x1, x2), _mm_xor_si128(x3, k)))))

// G groups of four blocks side by side: a round is one long dependency
// chain (nibble shuffles, AESENCLAST, shuffles again, the linear map), so
// independent chains in flight multiply the throughput.
template <int G>
SM4_AESNI_TARGET inline void ecb_aesni_groups(const std::uint32_t* rk, const std::uint8_t* in, std::uint8_t* out) {
  const __m128i bswap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  __m128i a[G], b[G], c[G], d[G];
  for (int g = 0; g < G; ++g) {
    const std::uint8_t* src = in + 64 * g;
    a[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)), bswap);
    b[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16)), bswap);
    c[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32)), bswap);
    d[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48)), bswap);
    transpose4(a[g], b[g], c[g], d[g]);
  }
  for (int r = 0; r < 32; r += 4) {
    __m128i k0 = _mm_set1_epi32(static_cast<int>(rk[r])), k1 = _mm_set1_epi32(static_cast<int>(rk[r + 1]));
    __m128i k2 = _mm_set1_epi32(static_cast<int>(rk[r + 2])), k3 = _mm_set1_epi32(static_cast<int>(rk[r + 3]));
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) SM4_AESNI_ROUND(a[g], b[g], c[g], d[g], k0);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) SM4_AESNI_ROUND(b[g], c[g], d[g], a[g], k1);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) SM4_AESNI_ROUND(c[g], d[g], a[g], b[g], k2);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) SM4_AESNI_ROUND(d[g], a[g], b[g], c[g], k3);
  }
  for (int g = 0; g < G; ++g) {
    transpose4(d[g], c[g], b[g], a[g]);
    std::uint8_t* dst = out + 64 * g;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(d[g], bswap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm_shuffle_epi8(c[g], bswap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), _mm_shuffle_epi8(b[g], bswap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 48), _mm_shuffle_epi8(a[g], bswap));
  }
}

SM4_AESNI_TARGET void ecb_aesni(const std::uint32_t* rk, const std::uint8_t* in, std::uint8_t* out,
                                std::size_t n) {
  for (; n >= 16; n -= 16, in += 256, out += 256) ecb_aesni_groups<4>(rk, in, out);
  if (n >= 8) {
    ecb_aesni_groups<2>(rk, in, out);
    n -= 8, in += 128, out += 128;
  }
  const __m128i bswap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  alignas(16) std::uint8_t tail[64];
  while (n > 0) {
    std::size_t chunk = n >= 4 ? 4 : n;
    const std::uint8_t* src = in;
    if (chunk < 4) {
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, in, 16 * chunk);
      src = tail;
    }
    __m128i x0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)), bswap);
    __m128i x1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16)), bswap);
    __m128i x2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32)), bswap);
    __m128i x3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48)), bswap);
    transpose4(x0, x1, x2, x3);
    for (int r = 0; r < 32; r += 4) {
      x0 = _mm_xor_si128(x0, aesni_lin(aesni_sbox(_mm_xor_si128(_mm_xor_si128(x1, x2), _mm_xor_si128(x3, _mm_set1_epi32(static_cast<int>(rk[r])))))));
      x1 = _mm_xor_si128(x1, aesni_lin(aesni_sbox(_mm_xor_si128(_mm_xor_si128(x2, x3), _mm_xor_si128(x0, _mm_set1_epi32(static_cast<int>(rk[r + 1])))))));
      x2 = _mm_xor_si128(x2, aesni_lin(aesni_sbox(_mm_xor_si128(_mm_xor_si128(x3, x0), _mm_xor_si128(x1, _mm_set1_epi32(static_cast<int>(rk[r + 2])))))));
      x3 = _mm_xor_si128(x3, aesni_lin(aesni_sbox(_mm_xor_si128(_mm_xor_si128(x0, x1), _mm_xor_si128(x2, _mm_set1_epi32(static_cast<int>(rk[r + 3])))))));
    }
    transpose4(x3, x2, x1, x0);
    std::uint8_t* dst = chunk < 4 ? tail : out;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(x3, bswap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm_shuffle_epi8(x2, bswap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), _mm_shuffle_epi8(x1, bswap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 48), _mm_shuffle_epi8(x0, bswap));
    if (chunk < 4) {
      std::memcpy(out, tail, 16 * chunk);
      secure_wipe(tail, sizeof tail);
    }
    in += 16 * chunk;
    out += 16 * chunk;
    n -= chunk;
  }
}

// CBC encryption chains every block on the previous one, so it runs one
// block at a time and only the latency of a round counts. Each word of the
// state sits in all four 32-bit lanes: ShiftRows then moves bytes between
// identical columns and AESENCLAST needs no correction, and the round keys
// are broadcast the same way.
SM4_AESNI_TARGET inline __m128i aesni_sbox_bcast(__m128i x) {
  const __m128i mask = _mm_set1_epi8(0x0f);
  const __m128i pre_lo = _mm_setr_epi8(0x3e, (char)0xb2, 0x0e, (char)0x82, (char)0xbb, 0x37, (char)0x8b, 0x07,
                                       (char)0xa1, 0x2d, (char)0x91, 0x1d, 0x24, (char)0xa8, 0x14, (char)0x98);
  const __m128i pre_hi = _mm_setr_epi8(0x00, (char)0xdc, 0x2e, (char)0xf2, (char)0xc5, 0x19, (char)0xeb, 0x37,
                                       0x08, (char)0xd4, 0x26, (char)0xfa, (char)0xcd, 0x11, (char)0xe3, 0x3f);
  const __m128i post_lo = _mm_setr_epi8(0x6c, (char)0xd4, (char)0xa6, 0x1e, 0x52, (char)0xea, (char)0x98, 0x20,
                                        0x0b, (char)0xb3, (char)0xc1, 0x79, 0x35, (char)0x8d, (char)0xff, 0x47);
  const __m128i post_hi = _mm_setr_epi8(0x00, (char)0xe0, 0x50, (char)0xb0, (char)0x9d, 0x7d, (char)0xcd, 0x2d,
                                        (char)0xc0, 0x20, (char)0x90, 0x70, 0x5d, (char)0xbd, 0x0d, (char)0xed);
  __m128i y = _mm_xor_si128(_mm_shuffle_epi8(pre_lo, _mm_and_si128(x, mask)),
                            _mm_shuffle_epi8(pre_hi, _mm_and_si128(_mm_srli_epi16(x, 4), mask)));
  y = _mm_aesenclast_si128(y, _mm_setzero_si128());
  return _mm_xor_si128(_mm_shuffle_epi8(post_lo, _mm_and_si128(y, mask)),
                       _mm_shuffle_epi8(post_hi, _mm_and_si128(_mm_srli_epi16(y, 4), mask)));
}

SM4_AESNI_TARGET void cbc_enc_aesni(const std::uint32_t* rk, std::uint8_t iv[16], const std::uint8_t* in,
                                    std::uint8_t* out, std::size_t n) {
  const __m128i bswap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
  for (std::size_t b = 0; b < n; ++b) {
    __m128i w = _mm_shuffle_epi8(_mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * b)), c),
                                 bswap);
    __m128i x[36];
    x[0] = _mm_shuffle_epi32(w, 0x00);
    x[1] = _mm_shuffle_epi32(w, 0x55);
    x[2] = _mm_shuffle_epi32(w, 0xaa);
    x[3] = _mm_shuffle_epi32(w, 0xff);
    // The newest word joins the other three last, so the chain per round is
    // one XOR, the S-box and the linear map.
#pragma GCC unroll 32
    for (int r = 0; r < 32; ++r) {
      __m128i pre = _mm_xor_si128(_mm_xor_si128(x[r + 1], x[r + 2]), _mm_set1_epi32(static_cast<int>(rk[r])));
      x[r + 4] = _mm_xor_si128(x[r], aesni_lin(aesni_sbox_bcast(_mm_xor_si128(pre, x[r + 3]))));
    }
    __m128i lo = _mm_unpacklo_epi32(x[35], x[34]), hi = _mm_unpacklo_epi32(x[33], x[32]);
    c = _mm_shuffle_epi8(_mm_unpacklo_epi64(lo, hi), bswap);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), c);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), c);
}

// ---------------------------------------------------------------- GFNI
#define SM4_GFNI_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,gfni")))

constexpr long long kGfniPre = 0x4c287db91a22505dll;
constexpr long long kGfniPost = static_cast<long long>(0xf3ab34a974a6b589ull);

SM4_GFNI_TARGET inline __m512i gfni_sbox(__m512i x) {
  x = _mm512_gf2p8affine_epi64_epi8(x, _mm512_set1_epi64(kGfniPre), 0x3e);
  return _mm512_gf2p8affineinv_epi64_epi8(x, _mm512_set1_epi64(kGfniPost), 0xd3);
}

// x ^= L(S(a ^ b ^ c ^ k))
SM4_GFNI_TARGET inline __m512i gfni_round(__m512i x, __m512i a, __m512i b, __m512i c, std::uint32_t k) {
  __m512i t = _mm512_ternarylogic_epi32(a, b, c, 0x96);
  t = gfni_sbox(_mm512_xor_si512(t, _mm512_set1_epi32(static_cast<int>(k))));
  __m512i u = _mm512_ternarylogic_epi32(t, _mm512_rol_epi32(t, 2), _mm512_rol_epi32(t, 10), 0x96);
  u = _mm512_ternarylogic_epi32(u, _mm512_rol_epi32(t, 18), _mm512_rol_epi32(t, 24), 0x96);
  return _mm512_xor_si512(x, u);
}

SM4_GFNI_TARGET std::uint32_t tau_gfni(std::uint32_t x) {
  __m128i v = _mm_cvtsi32_si128(static_cast<int>(x));
  v = _mm_gf2p8affine_epi64_epi8(v, _mm_set1_epi64x(kGfniPre), 0x3e);
  v = _mm_gf2p8affineinv_epi64_epi8(v, _mm_set1_epi64x(kGfniPost), 0xd3);
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
}

SM4_GFNI_TARGET inline void transpose4_512(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
  __m512i t0 = _mm512_unpacklo_epi32(a, b), t1 = _mm512_unpacklo_epi32(c, d);
  __m512i t2 = _mm512_unpackhi_epi32(a, b), t3 = _mm512_unpackhi_epi32(c, d);
  a = _mm512_unpacklo_epi64(t0, t1);
  b = _mm512_unpackhi_epi64(t0, t1);
  c = _mm512_unpacklo_epi64(t2, t3);
  d = _mm512_unpackhi_epi64(t2, t3);
}

SM4_GFNI_TARGET inline __m128i gfni_round_128(__m128i x, __m128i a, __m128i b, __m128i c, std::uint32_t k) {
  __m128i t = _mm_ternarylogic_epi32(a, b, c, 0x96);
  t = _mm_xor_si128(t, _mm_set1_epi32(static_cast<int>(k)));
  t = _mm_gf2p8affine_epi64_epi8(t, _mm_set1_epi64x(kGfniPre), 0x3e);
  t = _mm_gf2p8affineinv_epi64_epi8(t, _mm_set1_epi64x(kGfniPost), 0xd3);
  __m128i u = _mm_ternarylogic_epi32(t, _mm_rol_epi32(t, 2), _mm_rol_epi32(t, 10), 0x96);
  u = _mm_ternarylogic_epi32(u, _mm_rol_epi32(t, 18), _mm_rol_epi32(t, 24), 0x96);
  return _mm_xor_si128(x, u);
}

// Up to four blocks in 128-bit registers: the latency of one chained block
// (CBC encryption) matters more than width there.
SM4_GFNI_TARGET void ecb_gfni_small(const std::uint32_t* rk, const std::uint8_t* in, std::uint8_t* out,
                                    std::size_t n) {
  const __m128i bswap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  __m128i x[4];
  for (std::size_t i = 0; i < 4; ++i)
    x[i] = i < n ? _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i)), bswap)
                 : _mm_setzero_si128();
  __m128i t0 = _mm_unpacklo_epi32(x[0], x[1]), t1 = _mm_unpacklo_epi32(x[2], x[3]);
  __m128i t2 = _mm_unpackhi_epi32(x[0], x[1]), t3 = _mm_unpackhi_epi32(x[2], x[3]);
  __m128i x0 = _mm_unpacklo_epi64(t0, t1), x1 = _mm_unpackhi_epi64(t0, t1);
  __m128i x2 = _mm_unpacklo_epi64(t2, t3), x3 = _mm_unpackhi_epi64(t2, t3);
  for (int r = 0; r < 32; r += 4) {
    x0 = gfni_round_128(x0, x1, x2, x3, rk[r]);
    x1 = gfni_round_128(x1, x2, x3, x0, rk[r + 1]);
    x2 = gfni_round_128(x2, x3, x0, x1, rk[r + 2]);
    x3 = gfni_round_128(x3, x0, x1, x2, rk[r + 3]);
  }
  t0 = _mm_unpacklo_epi32(x3, x2);
  t1 = _mm_unpacklo_epi32(x1, x0);
  t2 = _mm_unpackhi_epi32(x3, x2);
  t3 = _mm_unpackhi_epi32(x1, x0);
  x[0] = _mm_unpacklo_epi64(t0, t1);
  x[1] = _mm_unpackhi_epi64(t0, t1);
  x[2] = _mm_unpacklo_epi64(t2, t3);
  x[3] = _mm_unpackhi_epi64(t2, t3);
  for (std::size_t i = 0; i < n; ++i)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm_shuffle_epi8(x[i], bswap));
}

// One chained block for CBC encryption, latency first: each word sits in
// lane 0 of its own register, the three older words and the round key are
// combined while the previous round is still running, and the linear map is
// split so that the next round's S-box input comes out of the same
// three-input XOR that forms the new word.
SM4_GFNI_TARGET void cbc_enc_gfni(const std::uint32_t* rk, std::uint8_t iv[16], const std::uint8_t* in,
                                  std::uint8_t* out, std::size_t n) {
  const __m128i bswap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  const __m128i pre_m = _mm_set1_epi64x(kGfniPre), post_m = _mm_set1_epi64x(kGfniPost);
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
  for (std::size_t b = 0; b < n; ++b) {
    __m128i w = _mm_shuffle_epi8(_mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * b)), c),
                                 bswap);
    __m128i x[36];
    x[0] = w;
    x[1] = _mm_shuffle_epi32(w, 0x55);
    x[2] = _mm_shuffle_epi32(w, 0xaa);
    x[3] = _mm_shuffle_epi32(w, 0xff);
    __m128i t = _mm_ternarylogic_epi32(_mm_ternarylogic_epi32(x[1], x[2], x[3], 0x96),
                                       _mm_cvtsi32_si128(static_cast<int>(rk[0])), _mm_setzero_si128(), 0x96);
#pragma GCC unroll 32
    for (int r = 0; r < 32; ++r) {
      __m128i s = _mm_gf2p8affine_epi64_epi8(t, pre_m, 0x3e);
      s = _mm_gf2p8affineinv_epi64_epi8(s, post_m, 0xd3);
      __m128i u = _mm_ternarylogic_epi32(s, _mm_rol_epi32(s, 2), _mm_rol_epi32(s, 10), 0x96);
      __m128i v = _mm_ternarylogic_epi32(_mm_rol_epi32(s, 18), _mm_rol_epi32(s, 24), x[r], 0x96);
      x[r + 4] = _mm_xor_si128(u, v);
      if (r < 31) {
        __m128i pre = _mm_ternarylogic_epi32(x[r + 2], x[r + 3], _mm_cvtsi32_si128(static_cast<int>(rk[r + 1])), 0x96);
        t = _mm_ternarylogic_epi32(u, v, pre, 0x96);
      }
    }
    __m128i lo = _mm_unpacklo_epi32(x[35], x[34]), hi = _mm_unpacklo_epi32(x[33], x[32]);
    c = _mm_shuffle_epi8(_mm_unpacklo_epi64(lo, hi), bswap);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), c);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), c);
}

SM4_GFNI_TARGET void ecb_gfni(const std::uint32_t* rk, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  if (n <= 4) {
    ecb_gfni_small(rk, in, out, n);
    return;
  }
  const __m512i bswap = _mm512_broadcast_i32x4(_mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
  while (n > 0) {
    // Blocks past the end are masked off on load and store.
    std::size_t chunk = n >= 16 ? 16 : n;
    __mmask16 m[4];
    for (int i = 0; i < 4; ++i) {
      std::size_t have = chunk > 4u * i ? chunk - 4u * i : 0;
      if (have > 4) have = 4;
      m[i] = static_cast<__mmask16>((1u << (4 * have)) - 1);
    }
    __m512i x0 = _mm512_shuffle_epi8(_mm512_maskz_loadu_epi32(m[0], in), bswap);
    __m512i x1 = _mm512_shuffle_epi8(_mm512_maskz_loadu_epi32(m[1], in + 64), bswap);
    __m512i x2 = _mm512_shuffle_epi8(_mm512_maskz_loadu_epi32(m[2], in + 128), bswap);
    __m512i x3 = _mm512_shuffle_epi8(_mm512_maskz_loadu_epi32(m[3], in + 192), bswap);
    transpose4_512(x0, x1, x2, x3);
    for (int r = 0; r < 32; r += 4) {
      x0 = gfni_round(x0, x1, x2, x3, rk[r]);
      x1 = gfni_round(x1, x2, x3, x0, rk[r + 1]);
      x2 = gfni_round(x2, x3, x0, x1, rk[r + 2]);
      x3 = gfni_round(x3, x0, x1, x2, rk[r + 3]);
    }
    transpose4_512(x3, x2, x1, x0);
    _mm512_mask_storeu_epi32(out, m[0], _mm512_shuffle_epi8(x3, bswap));
    _mm512_mask_storeu_epi32(out + 64, m[1], _mm512_shuffle_epi8(x2, bswap));
    _mm512_mask_storeu_epi32(out + 128, m[2], _mm512_shuffle_epi8(x1, bswap));
    _mm512_mask_storeu_epi32(out + 192, m[3], _mm512_shuffle_epi8(x0, bswap));
    in += 16 * chunk;
    out += 16 * chunk;
    n -= chunk;
  }
}

// ---------------------------------------------------------------- dispatch
struct Engine {
  const char* name;
  void (*ecb)(const std::uint32_t*, const std::uint8_t*, std::uint8_t*, std::size_t);
  std::uint32_t (*tau)(std::uint32_t);
  // CBC encryption; updates iv to the last ciphertext block.
  void (*cbc_enc)(const std::uint32_t*, std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t);
};

constexpr Engine kPortable{"portable", ecb_portable, tau_portable, cbc_enc_portable};
constexpr Engine kAesNi{"aesni", ecb_aesni, tau_aesni, cbc_enc_aesni};
constexpr Engine kGfni{"gfni-avx512", ecb_gfni, tau_gfni, cbc_enc_gfni};

bool supported(Sm4Impl impl) {
  const auto& f = detail::cpu_features();
  switch (impl) {
    case Sm4Impl::kPortable:
      return true;
    case Sm4Impl::kAesNi:
      return f.aesni && f.ssse3 && f.sse41;
    case Sm4Impl::kGfni:
      return f.gfni && f.avx512;
    case Sm4Impl::kAuto:
      return true;
  }
  return false;
}

const Engine* best_engine() {
  if (supported(Sm4Impl::kGfni)) return &kGfni;
  if (supported(Sm4Impl::kAesNi)) return &kAesNi;
  return &kPortable;
}

std::atomic<const Engine*> g_engine{nullptr};

const Engine& engine() {
  const Engine* e = g_engine.load(std::memory_order_acquire);
  if (e == nullptr) {
    e = best_engine();
    g_engine.store(e, std::memory_order_release);
  }
  return *e;
}

}  // namespace

bool sm4_select_impl(Sm4Impl impl) {
  if (!supported(impl)) return false;
  const Engine* e = impl == Sm4Impl::kAuto       ? best_engine()
                    : impl == Sm4Impl::kPortable ? &kPortable
                    : impl == Sm4Impl::kAesNi    ? &kAesNi
                                                 : &kGfni;
  g_engine.store(e, std::memory_order_release);
  return true;
}

const char* sm4_impl_name() { return engine().name; }

std::uint32_t sm4_tau(std::uint32_t x) { return engine().tau(x); }

void sm4_key_schedule(const std::uint8_t key[16], std::uint32_t rk[32]) {
  auto tau = engine().tau;
  std::uint32_t k[4];
  for (int i = 0; i < 4; ++i) k[i] = load_be32(key + 4 * i) ^ kFk[i];
  for (int i = 0; i < 32; ++i) {
    std::uint32_t next = k[0] ^ lin_key(tau(k[1] ^ k[2] ^ k[3] ^ kCk.ck[i]));
    rk[i] = next;
    k[0] = k[1], k[1] = k[2], k[2] = k[3], k[3] = next;
  }
  secure_wipe(k, sizeof k);
}

void sm4_reverse_round_keys(std::uint32_t rk[32]) {
  for (int i = 0; i < 16; ++i) {
    std::uint32_t t = rk[i];
    rk[i] = rk[31 - i];
    rk[31 - i] = t;
  }
}

void sm4_ecb(const std::uint32_t rk[32], const std::uint8_t* in, std::uint8_t* out, std::size_t nblocks) {
  if (nblocks > 0) engine().ecb(rk, in, out, nblocks);
}

void sm4_cbc_encrypt(const std::uint32_t rk_enc[32], std::uint8_t iv[16], const std::uint8_t* in,
                     std::uint8_t* out, std::size_t nblocks) {
  if (nblocks > 0) engine().cbc_enc(rk_enc, iv, in, out, nblocks);
}

void sm4_cbc_decrypt(const std::uint32_t rk_dec[32], std::uint8_t iv[16], const std::uint8_t* in,
                     std::uint8_t* out, std::size_t nblocks) {
  auto ecb = engine().ecb;
  constexpr std::size_t kChunk = 16;
  std::uint8_t saved[16 * kChunk];
  while (nblocks > 0) {
    std::size_t n = nblocks < kChunk ? nblocks : kChunk;
    // Keep the ciphertext: with in == out the decryption overwrites it.
    std::memcpy(saved, in, 16 * n);
    ecb(rk_dec, saved, out, n);
    for (int i = 0; i < 16; ++i) out[i] ^= iv[i];
    for (std::size_t b = 1; b < n; ++b)
      for (int i = 0; i < 16; ++i) out[16 * b + i] ^= saved[16 * (b - 1) + i];
    std::memcpy(iv, saved + 16 * (n - 1), 16);
    in += 16 * n;
    out += 16 * n;
    nblocks -= n;
  }
  secure_wipe(saved, sizeof saved);
}

}  // namespace skfcrypto
