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
// Bitsliced: the S-box is a fixed Boolean circuit (generated, see
// tools/gen_sm4_sbox_circuit.py) evaluated on words that each hold one bit
// position of many S-box inputs, so there is no table and no secret-
// dependent access or branch.
//
// Layout: B blocks per pass, a W of 4*B bits per slice. Bit s*B + b of slice
// j of state word i is bit j of byte s (0 = least significant) of word i of
// block b. Rotating a 32-bit word by 8 then rotates every slice by B bits,
// and the linear map needs only slice renaming and whole-slice rotations.
#include "sm4_sbox_circuit.inc"

inline std::uint32_t lin_key(std::uint32_t b) { return b ^ rol32(b, 13) ^ rol32(b, 23); }

template <class W, int B>
struct Sliced {
  static constexpr int kBits = 4 * B;
  static W rot(W x, int bytes) { return static_cast<W>((x << (B * bytes)) | (x >> (kBits - B * bytes))); }

  // The round key's bit j of byte s, repeated for every block.
  static void key_slices(std::uint32_t k, W out[8]) {
    const W lane = static_cast<W>((W(1) << (B - 1) << 1) - 1);
    for (int j = 0; j < 8; ++j) {
      W v = 0;
      for (int s = 0; s < 4; ++s) v |= static_cast<W>((W(0) - ((k >> (8 * s + j)) & 1)) & lane) << (B * s);
      out[j] = v;
    }
  }

  // x0 ^= L(S(x1 ^ x2 ^ x3 ^ k)), in slices.
  static void round(W* x0, const W* x1, const W* x2, const W* x3, const W* k) {
    W t[8], u[8];
    for (int j = 0; j < 8; ++j) t[j] = x1[j] ^ x2[j] ^ x3[j] ^ k[j];
    sm4_sbox_circuit(t);
    // L(b) = b ^ rol24(b) ^ rol2(b ^ rol8(b) ^ rol16(b))
    for (int j = 0; j < 8; ++j) u[j] = t[j] ^ rot(t[j], 1) ^ rot(t[j], 2);
    for (int j = 0; j < 8; ++j) x0[j] ^= t[j] ^ rot(t[j], 3) ^ (j >= 2 ? u[j - 2] : rot(u[j + 6], 1));
  }

  static void key_slices(const std::uint32_t* rk, W k[32][8]) {
    for (int r = 0; r < 32; ++r) key_slices(rk[r], k[r]);
  }

  static void rounds(const W k[32][8], W x[4][8]) {
    for (int r = 0; r < 32; r += 4) {
      round(x[0], x[1], x[2], x[3], k[r]);
      round(x[1], x[2], x[3], x[0], k[r + 1]);
      round(x[2], x[3], x[0], x[1], k[r + 2]);
      round(x[3], x[0], x[1], x[2], k[r + 3]);
    }
  }

  // Word w of block b into / out of the slices, one bit at a time (for a
  // single block or word, where this is cheaper than the rounds anyway).
  static void put(W x[8], int b, std::uint32_t w) {
    for (int s = 0; s < 4; ++s)
      for (int j = 0; j < 8; ++j) x[j] |= static_cast<W>(static_cast<W>((w >> (8 * s + j)) & 1) << (B * s + b));
  }
  static std::uint32_t get(const W x[8], int b) {
    std::uint32_t w = 0;
    for (int s = 0; s < 4; ++s)
      for (int j = 0; j < 8; ++j) w |= static_cast<std::uint32_t>((x[j] >> (B * s + b)) & 1) << (8 * s + j);
    return w;
  }
};

using Slice16 = Sliced<std::uint64_t, 16>;  // 16 blocks per pass
using Slice8 = Sliced<std::uint32_t, 8>;    // single blocks and words

std::uint32_t tau_portable(std::uint32_t x) {
  std::uint32_t t[8] = {};
  Slice8::put(t, 0, x);
  sm4_sbox_circuit(t);
  std::uint32_t r = Slice8::get(t, 0);
  secure_wipe(t, sizeof t);
  return r;
}

// Transposes an 8x8 bit matrix held in a word: bit 8r + c moves to 8c + r.
inline std::uint64_t transpose8x8(std::uint64_t x) {
  std::uint64_t t = (x ^ (x >> 7)) & 0x00aa00aa00aa00aaull;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000cccc0000ccccull;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000f0f0f0f0ull;
  x ^= t ^ (t << 28);
  return x;
}

// 16 blocks into slices: for each word, byte position and half of the
// blocks, the eight bytes form an 8x8 bit matrix whose transpose gives each
// slice's byte for those blocks.
void slice16_load(const std::uint8_t* in, std::uint64_t x[4][8]) {
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 8; ++j) x[i][j] = 0;
    for (int s = 0; s < 4; ++s)
      for (int h = 0; h < 2; ++h) {
        std::uint64_t m = 0;
        // Byte s (from the least significant end) of the big-endian word i.
        for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(in[16 * (8 * h + b) + 4 * i + 3 - s]) << (8 * b);
        m = transpose8x8(m);
        for (int j = 0; j < 8; ++j) x[i][j] |= ((m >> (8 * j)) & 0xff) << (16 * s + 8 * h);
      }
  }
}

// The inverse; the output words are in reverse order (the cipher's final
// swap). Only the first n blocks are written.
void slice16_store(const std::uint64_t x[4][8], std::uint8_t* out, std::size_t n) {
  for (int i = 0; i < 4; ++i)
    for (int s = 0; s < 4; ++s)
      for (int h = 0; h < 2; ++h) {
        std::uint64_t m = 0;
        for (int j = 0; j < 8; ++j) m |= ((x[3 - i][j] >> (16 * s + 8 * h)) & 0xff) << (8 * j);
        m = transpose8x8(m);
        for (int b = 0; b < 8; ++b) {
          std::size_t blk = static_cast<std::size_t>(8 * h + b);
          if (blk < n) out[16 * blk + 4 * i + 3 - s] = static_cast<std::uint8_t>(m >> (8 * b));
        }
      }
}

void ecb_portable(const std::uint32_t* rk, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  std::uint64_t x[4][8], k[32][8];
  std::uint8_t tail[256];
  Slice16::key_slices(rk, k);
  while (n > 0) {
    std::size_t chunk = n >= 16 ? 16 : n;
    const std::uint8_t* src = in;
    if (chunk < 16) {
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, in, 16 * chunk);
      src = tail;
    }
    slice16_load(src, x);
    Slice16::rounds(k, x);
    slice16_store(x, out, chunk);
    in += 16 * chunk;
    out += 16 * chunk;
    n -= chunk;
  }
  secure_wipe(x, sizeof x);
  secure_wipe(k, sizeof k);
  secure_wipe(tail, sizeof tail);
}

void cbc_enc_portable(const std::uint32_t* rk, std::uint8_t iv[16], const std::uint8_t* in, std::uint8_t* out,
                      std::size_t n) {
  std::uint32_t c[4], x[4][8], k[32][8];
  Slice8::key_slices(rk, k);
  for (int i = 0; i < 4; ++i) c[i] = load_be32(iv + 4 * i);
  for (std::size_t b = 0; b < n; ++b) {
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 8; ++j) x[i][j] = 0;
      Slice8::put(x[i], 0, c[i] ^ load_be32(in + 16 * b + 4 * i));
    }
    Slice8::rounds(k, x);
    for (int i = 0; i < 4; ++i) {
      c[i] = Slice8::get(x[3 - i], 0);
      store_be32(out + 16 * b + 4 * i, c[i]);
    }
  }
  for (int i = 0; i < 4; ++i) store_be32(iv + 4 * i, c[i]);
  secure_wipe(x, sizeof x);
  secure_wipe(k, sizeof k);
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



#include "sm4_cbc_consts.inc"

// A byte-wise affine map as two 16-entry tables (low and high nibble).
SM4_AESNI_TARGET inline __m128i nibble_map(__m128i lo_t, __m128i hi_t, __m128i v) {
  const __m128i mask = _mm_set1_epi8(0x0f);
  return _mm_xor_si128(_mm_shuffle_epi8(lo_t, _mm_and_si128(v, mask)),
                       _mm_shuffle_epi8(hi_t, _mm_and_si128(_mm_srli_epi16(v, 4), mask)));
}

struct AesNiTables {
  __m128i e0_lo, e0_hi, e1_lo, e1_hi, e3_lo, e3_hi;
};

SM4_AESNI_TARGET inline __m128i load_table(const std::uint8_t* t) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
}

// x0 ^= D(L(S(x1 ^ x2 ^ x3 ^ k))) for four blocks in word-slices, every
// word in the domain of the S-box's input map D (see the one-block CBC
// path below) and k carrying D(rk) ^ 0x3e: no input map and no separate
// linear map, only the three byte-wise maps of the AESENCLAST output.
SM4_AESNI_TARGET inline __m128i aesni_round_d(const AesNiTables& t, __m128i x0, __m128i x1, __m128i x2,
                                              __m128i x3, __m128i k) {
  const __m128i mask = _mm_set1_epi8(0x0f);
  // AESENCLAST applies ShiftRows after SubBytes; undo it beforehand.
  const __m128i inv_shift_rows = _mm_setr_epi8(0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3);
  const __m128i r8 = _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
  const __m128i r16 = _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  const __m128i r24 = _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
  __m128i u = _mm_xor_si128(_mm_xor_si128(x1, x2), _mm_xor_si128(x3, k));
  __m128i y = _mm_aesenclast_si128(_mm_shuffle_epi8(u, inv_shift_rows), _mm_setzero_si128());
  __m128i lo = _mm_and_si128(y, mask), hi = _mm_and_si128(_mm_srli_epi16(y, 4), mask);
  __m128i e0 = _mm_xor_si128(_mm_shuffle_epi8(t.e0_lo, lo), _mm_shuffle_epi8(t.e0_hi, hi));
  __m128i e1 = _mm_xor_si128(_mm_shuffle_epi8(t.e1_lo, lo), _mm_shuffle_epi8(t.e1_hi, hi));
  __m128i e3 = _mm_xor_si128(_mm_shuffle_epi8(t.e3_lo, lo), _mm_shuffle_epi8(t.e3_hi, hi));
  __m128i s = _mm_xor_si128(_mm_xor_si128(e0, _mm_shuffle_epi8(e1, r8)),
                            _mm_xor_si128(_mm_shuffle_epi8(e1, r16), _mm_shuffle_epi8(e3, r24)));
  return _mm_xor_si128(x0, s);
}

// G groups of four blocks side by side: a round is one long dependency
// chain (AESENCLAST, nibble shuffles, rotations), so independent chains in
// flight multiply the throughput.
template <int G>
SM4_AESNI_TARGET inline void ecb_aesni_groups(const __m128i* k, const std::uint8_t* in, std::uint8_t* out) {
  const __m128i bswap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  const AesNiTables t{load_table(kCbcAes_e0_lo), load_table(kCbcAes_e0_hi), load_table(kCbcAes_e1_lo),
                      load_table(kCbcAes_e1_hi), load_table(kCbcAes_e3_lo), load_table(kCbcAes_e3_hi)};
  const __m128i d_lo = load_table(kCbcAesD_lo), d_hi = load_table(kCbcAesD_hi);
  __m128i a[G], b[G], c[G], d[G];
  for (int g = 0; g < G; ++g) {
    __m128i v[4];
    for (int i = 0; i < 4; ++i)
      v[i] = nibble_map(d_lo, d_hi,
                        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 64 * g + 16 * i)), bswap));
    a[g] = v[0], b[g] = v[1], c[g] = v[2], d[g] = v[3];
    transpose4(a[g], b[g], c[g], d[g]);
  }
  for (int r = 0; r < 32; r += 4) {
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) a[g] = aesni_round_d(t, a[g], b[g], c[g], d[g], k[r]);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) b[g] = aesni_round_d(t, b[g], c[g], d[g], a[g], k[r + 1]);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) c[g] = aesni_round_d(t, c[g], d[g], a[g], b[g], k[r + 2]);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) d[g] = aesni_round_d(t, d[g], a[g], b[g], c[g], k[r + 3]);
  }
  const __m128i dinv_lo = load_table(kCbcAesDinv_lo), dinv_hi = load_table(kCbcAesDinv_hi);
  for (int g = 0; g < G; ++g) {
    transpose4(d[g], c[g], b[g], a[g]);
    const __m128i v[4] = {d[g], c[g], b[g], a[g]};
    for (int i = 0; i < 4; ++i)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64 * g + 16 * i),
                       _mm_shuffle_epi8(nibble_map(dinv_lo, dinv_hi, v[i]), bswap));
  }
}

SM4_AESNI_TARGET void ecb_aesni(const std::uint32_t* rk, const std::uint8_t* in, std::uint8_t* out,
                                std::size_t n) {
  if (n >= 8) {
    // D(rk) ^ 0x3e in every byte: the S-box's input constant rides on the key.
    __m128i k[32];
    const __m128i d_lo = load_table(kCbcAesD_lo), d_hi = load_table(kCbcAesD_hi);
    for (int r = 0; r < 32; ++r)
      k[r] = _mm_xor_si128(nibble_map(d_lo, d_hi, _mm_set1_epi32(static_cast<int>(rk[r]))), _mm_set1_epi8(0x3e));
    for (; n >= 16; n -= 16, in += 256, out += 256) ecb_aesni_groups<4>(k, in, out);
    if (n >= 8) {
      ecb_aesni_groups<2>(k, in, out);
      n -= 8, in += 128, out += 128;
    }
    secure_wipe(k, sizeof k);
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

// CBC encryption chains every block on the previous one, so only the
// latency of a round counts. The one-block paths keep every state word in
// the domain of the S-box's input map D (a byte-wise linear map, see
// tools/gen_sm4_cbc_consts.py): a round's S-box input is then a plain XOR
// of state words and a pre-mapped round key, and what the round adds back,
// D(L(S)), comes out of three byte-wise maps of the inversion output and
// byte rotations, all side by side.

// Each word is spread over the even bytes of a 64-bit half, twice; the odd
// bytes of a round's S-box input are all 0x85, which AESENCLAST turns into
// 0x97 (ShiftRows only swaps identical halves or filler bytes). That filler
// buys two things on the chain: the high-nibble index is a plain 16-bit
// shift (the filler's bit 3, which lands in the index's bit 7, is clear),
// and the unrotated map E0 sends 0x97 to zero, while the rotations zero
// the odd bytes of the other terms; so what a round adds keeps the odd
// bytes clear, and the round key puts the filler back. The generator
// finds the filler (kCbcAesFiller) and checks both properties.

SM4_AESNI_TARGET void cbc_enc_aesni(const std::uint32_t* rk, std::uint8_t iv[16], const std::uint8_t* in,
                                    std::uint8_t* out, std::size_t n) {
  const __m128i bswap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  const char z = static_cast<char>(0x80);
  // Rotations of a spread word (even bytes only), zeroing the odd bytes.
  const __m128i r8 = _mm_setr_epi8(6, z, 0, z, 2, z, 4, z, 14, z, 8, z, 10, z, 12, z);
  const __m128i r16 = _mm_setr_epi8(4, z, 6, z, 0, z, 2, z, 12, z, 14, z, 8, z, 10, z);
  const __m128i r24 = _mm_setr_epi8(2, z, 4, z, 6, z, 0, z, 10, z, 12, z, 14, z, 8, z);
  const __m128i gather = _mm_setr_epi8(0, 2, 4, 6, z, z, z, z, z, z, z, z, z, z, z, z);
  const __m128i spread[4] = {
      _mm_setr_epi8(0, z, 1, z, 2, z, 3, z, 0, z, 1, z, 2, z, 3, z),
      _mm_setr_epi8(4, z, 5, z, 6, z, 7, z, 4, z, 5, z, 6, z, 7, z),
      _mm_setr_epi8(8, z, 9, z, 10, z, 11, z, 8, z, 9, z, 10, z, 11, z),
      _mm_setr_epi8(12, z, 13, z, 14, z, 15, z, 12, z, 13, z, 14, z, 15, z)};
  const __m128i mask = _mm_set1_epi8(0x0f);
  auto table = [](const std::uint8_t* t) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t)); };
  const __m128i e0_lo = table(kCbcAes_e0_lo), e0_hi = table(kCbcAes_e0_hi);
  const __m128i e1_lo = table(kCbcAes_e1_lo), e1_hi = table(kCbcAes_e1_hi);
  const __m128i e3_lo = table(kCbcAes_e3_lo), e3_hi = table(kCbcAes_e3_hi);
  const __m128i d_lo = table(kCbcAesD_lo), d_hi = table(kCbcAesD_hi);
  const __m128i dinv_lo = table(kCbcAesDinv_lo), dinv_hi = table(kCbcAesDinv_hi);
  // D(rk) ^ 0x3e spread, with the filler in the odd bytes: the S-box's
  // input constant rides on the key.
  const __m128i filler = _mm_set1_epi16(static_cast<short>(kCbcAesFiller << 8));
  __m128i k[32];
  for (int r = 0; r < 32; r += 4) {
    __m128i v = nibble_map(d_lo, d_hi, _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + r)));
    v = _mm_xor_si128(v, _mm_set1_epi8(0x3e));
    for (int i = 0; i < 4; ++i) k[r + i] = _mm_or_si128(_mm_shuffle_epi8(v, spread[i]), filler);
  }
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
  for (std::size_t b = 0; b < n; ++b) {
    __m128i w = _mm_shuffle_epi8(_mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * b)), c),
                                 bswap);
    w = nibble_map(d_lo, d_hi, w);
    __m128i x[36];
    for (int i = 0; i < 4; ++i) x[i] = _mm_shuffle_epi8(w, spread[i]);
    __m128i u = _mm_xor_si128(_mm_xor_si128(x[1], x[2]), _mm_xor_si128(x[3], k[0]));
#pragma GCC unroll 32
    for (int r = 0; r < 32; ++r) {
      __m128i y = _mm_aesenclast_si128(u, _mm_setzero_si128());
      __m128i lo = _mm_and_si128(y, mask), hi = _mm_srli_epi16(y, 4);
      // The low-nibble lookups land a step before the high ones: rotate the
      // halves apart and fold the early terms first.
      __m128i a0 = _mm_shuffle_epi8(e0_lo, lo), b0 = _mm_shuffle_epi8(e0_hi, hi);
      __m128i a1 = _mm_shuffle_epi8(e1_lo, lo), b1 = _mm_shuffle_epi8(e1_hi, hi);
      __m128i a3 = _mm_shuffle_epi8(e3_lo, lo), b3 = _mm_shuffle_epi8(e3_hi, hi);
      __m128i a8 = _mm_shuffle_epi8(a1, r8), a16 = _mm_shuffle_epi8(a1, r16), a24 = _mm_shuffle_epi8(a3, r24);
      __m128i b8 = _mm_shuffle_epi8(b1, r8), b16 = _mm_shuffle_epi8(b1, r16), b24 = _mm_shuffle_epi8(b3, r24);
      __m128i de = _mm_xor_si128(_mm_xor_si128(a24, b8), _mm_xor_si128(b16, b24));
      __m128i t = _mm_xor_si128(_mm_xor_si128(_mm_xor_si128(a0, b0), _mm_xor_si128(a8, a16)), de);
      x[r + 4] = _mm_xor_si128(x[r], t);
      if (r < 31) {
        // Six steps from AESENCLAST: the key and state terms meet a0, then
        // pair up with the terms as they arrive.
        __m128i q = _mm_xor_si128(_mm_xor_si128(x[r], x[r + 2]), _mm_xor_si128(x[r + 3], k[r + 1]));
        __m128i bc = _mm_xor_si128(_mm_xor_si128(b0, a8), _mm_xor_si128(_mm_xor_si128(q, a0), a16));
        u = _mm_xor_si128(bc, de);
      }
    }
    __m128i lo = _mm_unpacklo_epi32(_mm_shuffle_epi8(x[35], gather), _mm_shuffle_epi8(x[34], gather));
    __m128i hi = _mm_unpacklo_epi32(_mm_shuffle_epi8(x[33], gather), _mm_shuffle_epi8(x[32], gather));
    c = _mm_shuffle_epi8(nibble_map(dinv_lo, dinv_hi, _mm_unpacklo_epi64(lo, hi)), bswap);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), c);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), c);
}

// ---------------------------------------------------------------- AES-NI + AVX2
// Many blocks side by side with the state in D's domain (as in the one-block
// CBC path): a round is the XOR of three words and a pre-mapped key,
// AESENCLAST on each 128-bit half, three byte-wise maps by nibble tables
// and three byte rotations; no input map and no separate linear map. Eight
// blocks (two groups of four in word-slices) per 256-bit register, and
// four registers per slice in flight: one register's round is a chain of
// about a dozen dependent steps, so fewer leave the units idle (measured:
// 8 blocks per pass 0.4x, 16 0.6x of 32; 48 no faster than 32).
#define SM4_AVX2_TARGET __attribute__((target("avx2,aes")))

SM4_AVX2_TARGET inline __m256i bcast_table(const std::uint8_t* t) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
}

SM4_AVX2_TARGET inline __m256i nibble_map256(__m256i lo_t, __m256i hi_t, __m256i v) {
  const __m256i mask = _mm256_set1_epi8(0x0f);
  return _mm256_xor_si256(_mm256_shuffle_epi8(lo_t, _mm256_and_si256(v, mask)),
                          _mm256_shuffle_epi8(hi_t, _mm256_and_si256(_mm256_srli_epi16(v, 4), mask)));
}

SM4_AVX2_TARGET inline __m256i aesenclast256(__m256i v) {
  __m128i lo = _mm_aesenclast_si128(_mm256_castsi256_si128(v), _mm_setzero_si128());
  __m128i hi = _mm_aesenclast_si128(_mm256_extracti128_si256(v, 1), _mm_setzero_si128());
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

SM4_AVX2_TARGET inline void transpose4_256(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  __m256i t0 = _mm256_unpacklo_epi32(a, b), t1 = _mm256_unpacklo_epi32(c, d);
  __m256i t2 = _mm256_unpackhi_epi32(a, b), t3 = _mm256_unpackhi_epi32(c, d);
  a = _mm256_unpacklo_epi64(t0, t1);
  b = _mm256_unpackhi_epi64(t0, t1);
  c = _mm256_unpacklo_epi64(t2, t3);
  d = _mm256_unpackhi_epi64(t2, t3);
}

struct Avx2Tables {
  __m256i e0_lo, e0_hi, e1_lo, e1_hi, e3_lo, e3_hi;
};

// x0 ^= D(L(S(x1 ^ x2 ^ x3 ^ k))) with every word in D's domain and k
// carrying D(rk) ^ 0x3e.
SM4_AVX2_TARGET inline __m256i avx2_round(const Avx2Tables& t, __m256i x0, __m256i x1, __m256i x2, __m256i x3,
                                          __m256i k) {
  const __m256i mask = _mm256_set1_epi8(0x0f);
  // AESENCLAST applies ShiftRows after SubBytes; undo it beforehand.
  const __m256i inv_shift_rows = _mm256_setr_epi8(0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3,
                                                  0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3);
  const __m256i r8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,
                                      3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
  const __m256i r16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                       2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  const __m256i r24 = _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12,
                                       1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
  __m256i u = _mm256_xor_si256(_mm256_xor_si256(x1, x2), _mm256_xor_si256(x3, k));
  __m256i y = aesenclast256(_mm256_shuffle_epi8(u, inv_shift_rows));
  __m256i lo = _mm256_and_si256(y, mask), hi = _mm256_and_si256(_mm256_srli_epi16(y, 4), mask);
  __m256i e0 = _mm256_xor_si256(_mm256_shuffle_epi8(t.e0_lo, lo), _mm256_shuffle_epi8(t.e0_hi, hi));
  __m256i e1 = _mm256_xor_si256(_mm256_shuffle_epi8(t.e1_lo, lo), _mm256_shuffle_epi8(t.e1_hi, hi));
  __m256i e3 = _mm256_xor_si256(_mm256_shuffle_epi8(t.e3_lo, lo), _mm256_shuffle_epi8(t.e3_hi, hi));
  __m256i s = _mm256_xor_si256(_mm256_xor_si256(e0, _mm256_shuffle_epi8(e1, r8)),
                               _mm256_xor_si256(_mm256_shuffle_epi8(e1, r16), _mm256_shuffle_epi8(e3, r24)));
  return _mm256_xor_si256(x0, s);
}

// 8*G blocks: register g holds blocks 8g..8g+7 (blocks 8g+2i and 8g+2i+1
// in the low and high halves of the load i).
template <int G>
SM4_AVX2_TARGET inline void ecb_avx2_groups(const __m256i* k, const std::uint8_t* in, std::uint8_t* out) {
  const __m256i bswap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                         3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  Avx2Tables t{bcast_table(kCbcAes_e0_lo), bcast_table(kCbcAes_e0_hi), bcast_table(kCbcAes_e1_lo),
               bcast_table(kCbcAes_e1_hi), bcast_table(kCbcAes_e3_lo), bcast_table(kCbcAes_e3_hi)};
  const __m256i d_lo = bcast_table(kCbcAesD_lo), d_hi = bcast_table(kCbcAesD_hi);
  __m256i a[G], b[G], c[G], d[G];
  for (int g = 0; g < G; ++g) {
    __m256i v[4];
    for (int i = 0; i < 4; ++i) {
      v[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 128 * g + 32 * i));
      v[i] = nibble_map256(d_lo, d_hi, _mm256_shuffle_epi8(v[i], bswap));
    }
    a[g] = v[0], b[g] = v[1], c[g] = v[2], d[g] = v[3];
    transpose4_256(a[g], b[g], c[g], d[g]);
  }
  for (int r = 0; r < 32; r += 4) {
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) a[g] = avx2_round(t, a[g], b[g], c[g], d[g], k[r]);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) b[g] = avx2_round(t, b[g], c[g], d[g], a[g], k[r + 1]);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) c[g] = avx2_round(t, c[g], d[g], a[g], b[g], k[r + 2]);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) d[g] = avx2_round(t, d[g], a[g], b[g], c[g], k[r + 3]);
  }
  const __m256i dinv_lo = bcast_table(kCbcAesDinv_lo), dinv_hi = bcast_table(kCbcAesDinv_hi);
  for (int g = 0; g < G; ++g) {
    transpose4_256(d[g], c[g], b[g], a[g]);
    const __m256i v[4] = {d[g], c[g], b[g], a[g]};
    for (int i = 0; i < 4; ++i)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 128 * g + 32 * i),
                          _mm256_shuffle_epi8(nibble_map256(dinv_lo, dinv_hi, v[i]), bswap));
  }
}

SM4_AVX2_TARGET void ecb_aesni_avx2(const std::uint32_t* rk, const std::uint8_t* in, std::uint8_t* out,
                                    std::size_t n) {
  if (n >= 8) {
    // D(rk) ^ 0x3e in every byte: the S-box's input constant rides on the key.
    __m256i k[32];
    const __m256i d_lo = bcast_table(kCbcAesD_lo), d_hi = bcast_table(kCbcAesD_hi);
    for (int r = 0; r < 32; ++r)
      k[r] = _mm256_xor_si256(nibble_map256(d_lo, d_hi, _mm256_set1_epi32(static_cast<int>(rk[r]))),
                              _mm256_set1_epi8(0x3e));
    for (; n >= 32; n -= 32, in += 512, out += 512) ecb_avx2_groups<4>(k, in, out);
    for (; n >= 16; n -= 16, in += 256, out += 256) ecb_avx2_groups<2>(k, in, out);
    if (n >= 8) {
      ecb_avx2_groups<1>(k, in, out);
      n -= 8, in += 128, out += 128;
    }
    secure_wipe(k, sizeof k);
  }
  if (n > 0) ecb_aesni(rk, in, out, n);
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

// One chained block for CBC encryption, in D's domain (see the AES-NI
// path): three GF2P8AFFINEINVQB side by side, rotations, and two
// three-input XORs per round on the chain. Each word sits in lane 0.
SM4_GFNI_TARGET void cbc_enc_gfni(const std::uint32_t* rk, std::uint8_t iv[16], const std::uint8_t* in,
                                  std::uint8_t* out, std::size_t n) {
  const __m128i bswap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  const __m128i d = _mm_set1_epi64x(kGfniPre), dinv = _mm_set1_epi64x(static_cast<long long>(kCbcGfniDinv));
  const __m128i m0 = _mm_set1_epi64x(static_cast<long long>(kCbcGfni_e0));
  const __m128i m1 = _mm_set1_epi64x(static_cast<long long>(kCbcGfni_e1));
  const __m128i m3 = _mm_set1_epi64x(static_cast<long long>(kCbcGfni_e3));
  // D(rk) ^ 0x3e in every byte: the S-box's input constant rides on the key.
  __m128i k[32];
  for (int r = 0; r < 32; r += 4) {
    __m128i v = _mm_gf2p8affine_epi64_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + r)), d, 0x3e);
    k[r] = v;
    k[r + 1] = _mm_shuffle_epi32(v, 0x55);
    k[r + 2] = _mm_shuffle_epi32(v, 0xaa);
    k[r + 3] = _mm_shuffle_epi32(v, 0xff);
  }
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
  for (std::size_t b = 0; b < n; ++b) {
    __m128i w = _mm_shuffle_epi8(_mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * b)), c),
                                 bswap);
    w = _mm_gf2p8affine_epi64_epi8(w, d, 0);
    __m128i x[36];
    x[0] = w;
    x[1] = _mm_shuffle_epi32(w, 0x55);
    x[2] = _mm_shuffle_epi32(w, 0xaa);
    x[3] = _mm_shuffle_epi32(w, 0xff);
    __m128i u = _mm_ternarylogic_epi32(x[1], x[2], _mm_xor_si128(x[3], k[0]), 0x96);
#pragma GCC unroll 32
    for (int r = 0; r < 32; ++r) {
      __m128i e0 = _mm_gf2p8affineinv_epi64_epi8(u, m0, kCbcGfni_e0_c);
      __m128i e1 = _mm_gf2p8affineinv_epi64_epi8(u, m1, kCbcGfni_e1_c);
      __m128i e3 = _mm_gf2p8affineinv_epi64_epi8(u, m3, kCbcGfni_e3_c);
      __m128i t = _mm_ternarylogic_epi32(e0, _mm_rol_epi32(e1, 8), _mm_rol_epi32(e1, 16), 0x96);
      __m128i t3 = _mm_rol_epi32(e3, 24);
      x[r + 4] = _mm_ternarylogic_epi32(x[r], t, t3, 0x96);
      if (r < 31) {
        __m128i q = _mm_ternarylogic_epi32(x[r], x[r + 2], _mm_xor_si128(x[r + 3], k[r + 1]), 0x96);
        u = _mm_ternarylogic_epi32(q, t, t3, 0x96);
      }
    }
    __m128i lo = _mm_unpacklo_epi32(x[35], x[34]), hi = _mm_unpacklo_epi32(x[33], x[32]);
    c = _mm_shuffle_epi8(_mm_gf2p8affine_epi64_epi8(_mm_unpacklo_epi64(lo, hi), dinv, 0), bswap);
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
constexpr Engine kAesNiAvx2{"aesni-avx2", ecb_aesni_avx2, tau_aesni, cbc_enc_aesni};
constexpr Engine kGfni{"gfni-avx512", ecb_gfni, tau_gfni, cbc_enc_gfni};

bool supported(Sm4Impl impl) {
  const auto& f = detail::cpu_features();
  switch (impl) {
    case Sm4Impl::kPortable:
      return true;
    case Sm4Impl::kAesNi:
      return f.aesni && f.ssse3 && f.sse41;
    case Sm4Impl::kAesNiAvx2:
      return f.aesni && f.ssse3 && f.sse41 && f.avx2;
    case Sm4Impl::kGfni:
      return f.gfni && f.avx512;
    case Sm4Impl::kAuto:
      return true;
  }
  return false;
}

const Engine* best_engine() {
  if (supported(Sm4Impl::kGfni)) return &kGfni;
  if (supported(Sm4Impl::kAesNiAvx2)) return &kAesNiAvx2;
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
                    : impl == Sm4Impl::kAesNiAvx2 ? &kAesNiAvx2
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
  constexpr std::size_t kChunk = 64;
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
