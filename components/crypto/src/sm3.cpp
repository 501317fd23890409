// SM3: 64-byte blocks, eight 32-bit chaining words, 64 rounds.
#include "skfcrypto/sm3.h"

#include <immintrin.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "bytes.h"
#include "cpu.h"
#include "skfcrypto/util.h"

namespace skfcrypto {

using detail::load_be32;
using detail::rol32;
using detail::store_be32;

const std::uint32_t kSm3Iv[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                                 0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};

namespace {

// Round constants already rotated by the round index.
constexpr std::uint32_t rotated_t(int j) {
  std::uint32_t t = j < 16 ? 0x79cc4519u : 0x7a879d8au;
  int n = j % 32;
  return n == 0 ? t : (t << n) | (t >> (32 - n));
}

struct RoundConstants {
  std::uint32_t k[64];
  constexpr RoundConstants() : k() {
    for (int j = 0; j < 64; ++j) k[j] = rotated_t(j);
  }
};
constexpr RoundConstants kT{};

inline std::uint32_t p0(std::uint32_t x) { return x ^ rol32(x, 9) ^ rol32(x, 17); }
inline std::uint32_t p1(std::uint32_t x) { return x ^ rol32(x, 15) ^ rol32(x, 23); }

}  // namespace

// Hides a value's origin from the optimiser so that it cannot reassociate
// the sums below. The order matters: a round's critical chain runs from E
// through SS1 and TT2 to the next E, and every operand that is ready early
// must be summed before the late ones join. Left alone, the compiler folds
// the round constant into the E addition as a three-operand LEA, which
// costs two cycles instead of one on current cores.
inline std::uint32_t early(std::uint32_t x) {
  __asm__("" : "+r"(x));
  return x;
}

// One round; the caller rotates the roles of the eight registers so no moves
// are needed: only D, H (replaced) and B, F (rotated) change. WJ is w[j],
// WWJ is w[j] ^ w[j + 4].
#define SM3_ROUND_CORE(A, B, C, D, E, F, G, H, j, FF, GG, WJ, WWJ) \
  do {                                                              \
    std::uint32_t a12 = rol32(A, 12);                               \
    std::uint32_t ss1 = rol32(early(a12 + kT.k[j]) + E, 7);         \
    std::uint32_t ss2 = ss1 ^ a12;                                  \
    std::uint32_t tt1 = early(FF(A, B, C) + D + (WWJ)) + ss2;       \
    std::uint32_t tt2 = early(GG(E, F, G) + early(H + (WJ))) + ss1; \
    B = rol32(B, 9);                                                \
    F = rol32(F, 19);                                               \
    D = tt1;                                                        \
    H = p0(tt2);                                                    \
  } while (0)

// The message expansion runs inside the rounds, one word ahead of its use:
// computed in a separate loop the compiler vectorises it with narrow vectors
// whose dependencies three words back stall on store forwarding.
#define SM3_EXPAND(i) \
  w[i] = p1(w[(i) - 16] ^ w[(i) - 9] ^ rol32(w[(i) - 3], 15)) ^ rol32(w[(i) - 13], 7) ^ w[(i) - 6]

#define SM3_ROUND(A, B, C, D, E, F, G, H, j, FF, GG)                                 \
  do {                                                                               \
    if ((j) + 4 >= 16) SM3_EXPAND((j) + 4);                                          \
    SM3_ROUND_CORE(A, B, C, D, E, F, G, H, j, FF, GG, w[j], w[j] ^ w[(j) + 4]);      \
  } while (0)

// The same round over a message expansion done beforehand: w[j] and
// ww[j] = w[j] ^ w[j + 4].
#define SM3_ROUND_PRE(A, B, C, D, E, F, G, H, j, FF, GG) \
  SM3_ROUND_CORE(A, B, C, D, E, F, G, H, j, FF, GG, w[j], ww[j])

#define SM3_FF0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_GG0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define SM3_GG1(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))

#define SM3_ROUNDS8(j, FF, GG)                          \
  SM3_ROUND(a, b, c, d, e, f, g, h, (j) + 0, FF, GG);  \
  SM3_ROUND(d, a, b, c, h, e, f, g, (j) + 1, FF, GG);  \
  SM3_ROUND(c, d, a, b, g, h, e, f, (j) + 2, FF, GG);  \
  SM3_ROUND(b, c, d, a, f, g, h, e, (j) + 3, FF, GG);  \
  SM3_ROUND(a, b, c, d, e, f, g, h, (j) + 4, FF, GG);  \
  SM3_ROUND(d, a, b, c, h, e, f, g, (j) + 5, FF, GG);  \
  SM3_ROUND(c, d, a, b, g, h, e, f, (j) + 6, FF, GG);  \
  SM3_ROUND(b, c, d, a, f, g, h, e, (j) + 7, FF, GG)

#define SM3_ROUNDS4_PRE(j, FF, GG)                         \
  SM3_ROUND_PRE(a, b, c, d, e, f, g, h, (j) + 0, FF, GG);  \
  SM3_ROUND_PRE(d, a, b, c, h, e, f, g, (j) + 1, FF, GG);  \
  SM3_ROUND_PRE(c, d, a, b, g, h, e, f, (j) + 2, FF, GG);  \
  SM3_ROUND_PRE(b, c, d, a, f, g, h, e, (j) + 3, FF, GG)

// The same rounds compiled twice: once for any x86-64 and once with BMI2,
// whose RORX rotates without destroying its source and saves a move per
// rotation. The choice is made once from the CPU's features.
#define SM3_COMPRESS_BODY \
  std::uint32_t w[68]; \
  while (nblocks--) { \
    for (int j = 0; j < 16; ++j) w[j] = load_be32(blocks + 4 * j); \
 \
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3]; \
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7]; \
    SM3_ROUNDS8(0, SM3_FF0, SM3_GG0); \
    SM3_ROUNDS8(8, SM3_FF0, SM3_GG0); \
    SM3_ROUNDS8(16, SM3_FF1, SM3_GG1); \
    SM3_ROUNDS8(24, SM3_FF1, SM3_GG1); \
    SM3_ROUNDS8(32, SM3_FF1, SM3_GG1); \
    SM3_ROUNDS8(40, SM3_FF1, SM3_GG1); \
    SM3_ROUNDS8(48, SM3_FF1, SM3_GG1); \
    SM3_ROUNDS8(56, SM3_FF1, SM3_GG1); \
    state[0] ^= a; \
    state[1] ^= b; \
    state[2] ^= c; \
    state[3] ^= d; \
    state[4] ^= e; \
    state[5] ^= f; \
    state[6] ^= g; \
    state[7] ^= h; \
    blocks += 64; \
  } \
  secure_wipe(w, sizeof w);

namespace {

void compress_generic(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t nblocks) {
  SM3_COMPRESS_BODY
}

__attribute__((target("bmi2"))) void compress_bmi2(std::uint32_t state[8], const std::uint8_t* blocks,
                                                    std::size_t nblocks) {
  SM3_COMPRESS_BODY
}

// Message expansion in 128-bit vectors, four words per step, kept in
// registers (x0..x3 hold w[j-16..j-1]) so no step reloads what the previous
// one just stored. Word j+3 needs w[j] from the same step: its lane is
// computed without that term and corrected afterwards, which P1 being
// linear allows. The vector units expand while the scalar units run the
// rounds, which read the words back from memory.
#define SM3_SIMD_TARGET __attribute__((target("avx2,bmi2")))

SM3_SIMD_TARGET inline __m128i rol_v(__m128i x, int n) {
  return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}
struct SimdExpansion {
  __m128i x0, x1, x2, x3;  // w[j-16 .. j-1]
};

// w[0..15] and ww[0..11] of a block.
SM3_SIMD_TARGET inline void expand_start(SimdExpansion& s, const std::uint8_t* block, std::uint32_t* w,
                                         std::uint32_t* ww) {
  const __m128i bswap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  s.x0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)), bswap);
  s.x1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16)), bswap);
  s.x2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 32)), bswap);
  s.x3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 48)), bswap);
  _mm_store_si128(reinterpret_cast<__m128i*>(w), s.x0);
  _mm_store_si128(reinterpret_cast<__m128i*>(w + 4), s.x1);
  _mm_store_si128(reinterpret_cast<__m128i*>(w + 8), s.x2);
  _mm_store_si128(reinterpret_cast<__m128i*>(w + 12), s.x3);
  _mm_store_si128(reinterpret_cast<__m128i*>(ww), _mm_xor_si128(s.x0, s.x1));
  _mm_store_si128(reinterpret_cast<__m128i*>(ww + 4), _mm_xor_si128(s.x1, s.x2));
  _mm_store_si128(reinterpret_cast<__m128i*>(ww + 8), _mm_xor_si128(s.x2, s.x3));
}

// Stores w[j .. j+3] = n and ww[j-4 .. j-1], and slides the window on.
SM3_SIMD_TARGET inline void expand_push(SimdExpansion& s, int j, __m128i n, std::uint32_t* w, std::uint32_t* ww) {
  _mm_store_si128(reinterpret_cast<__m128i*>(w + j), n);
  _mm_store_si128(reinterpret_cast<__m128i*>(ww + j - 4), _mm_xor_si128(s.x3, n));
  s.x0 = s.x1;
  s.x1 = s.x2;
  s.x2 = s.x3;
  s.x3 = n;
}

// w[j .. j+3] and ww[j-4 .. j-1] for j = 16, 20, .., 64.
SM3_SIMD_TARGET inline void expand_step(SimdExpansion& s, int j, std::uint32_t* w, std::uint32_t* ww) {
  // w[j] = P1(w[j-16] ^ w[j-9] ^ rol15(w[j-3])) ^ rol7(w[j-13]) ^ w[j-6]
  __m128i m9 = _mm_alignr_epi8(s.x2, s.x1, 12);   // w[j-9 .. j-6]
  __m128i m3 = _mm_srli_si128(s.x3, 4);           // w[j-3 .. j-1], 0
  __m128i m13 = _mm_alignr_epi8(s.x1, s.x0, 12);  // w[j-13 .. j-10]
  __m128i m6 = _mm_alignr_epi8(s.x3, s.x2, 8);    // w[j-6 .. j-3]
  // Only x3 (the previous step) is on the step-to-step chain, so the terms
  // from older words are combined first and the rotations of one value
  // run side by side: vector operations are slow enough on some cores for
  // this chain to bound the whole compression.
  __m128i t = _mm_xor_si128(_mm_xor_si128(s.x0, m9), rol_v(m3, 15));
  __m128i n = _mm_xor_si128(_mm_xor_si128(t, _mm_xor_si128(rol_v(m13, 7), m6)),
                            _mm_xor_si128(rol_v(t, 15), rol_v(t, 23)));
  // Lane 3 still lacks P1(rol15(w[j])) = rol15 ^ rol30 ^ rol6 of w[j].
  __m128i c = _mm_slli_si128(n, 12);
  n = _mm_xor_si128(_mm_xor_si128(n, rol_v(c, 6)), _mm_xor_si128(rol_v(c, 15), rol_v(c, 30)));
  expand_push(s, j, n, w, ww);
}

// The same step with AVX-512VL: rotations and three-way XORs are single
// instructions, which halves both the step's instruction count (the rounds
// nearly saturate the front end) and its dependency chain.
#define SM3_AVX512_TARGET __attribute__((target("avx512f,avx512vl,avx2,bmi2")))

SM3_AVX512_TARGET inline __m128i xor3_v(__m128i a, __m128i b, __m128i c) {
  return _mm_ternarylogic_epi32(a, b, c, 0x96);
}

SM3_AVX512_TARGET inline void expand_step_avx512(SimdExpansion& s, int j, std::uint32_t* w, std::uint32_t* ww) {
  __m128i m9 = _mm_alignr_epi8(s.x2, s.x1, 12);   // w[j-9 .. j-6]
  __m128i m3 = _mm_srli_si128(s.x3, 4);           // w[j-3 .. j-1], 0
  __m128i m13 = _mm_alignr_epi8(s.x1, s.x0, 12);  // w[j-13 .. j-10]
  __m128i m6 = _mm_alignr_epi8(s.x3, s.x2, 8);    // w[j-6 .. j-3]
  __m128i t = xor3_v(s.x0, m9, _mm_rol_epi32(m3, 15));
  t = xor3_v(t, _mm_rol_epi32(t, 15), _mm_rol_epi32(t, 23));
  __m128i n = xor3_v(t, _mm_rol_epi32(m13, 7), m6);
  // Lane 3 still lacks P1(rol15(w[j])) = rol15 ^ rol30 ^ rol6 of w[j].
  __m128i c = _mm_slli_si128(n, 12);
  n = _mm_xor_si128(xor3_v(n, _mm_rol_epi32(c, 15), _mm_rol_epi32(c, 30)), _mm_rol_epi32(c, 6));
  expand_push(s, j, n, w, ww);
}

// w and ww of a block side by side, so that the rounds address both from
// one base register: they leave only two or three general registers to
// the compiler (two where a frame pointer is kept).
struct alignas(16) ExpandedBlock {
  std::uint32_t w[68];
  std::uint32_t ww[64];
};

// Rounds written in assembly, over words the vector code has expanded.
//
// A round's critical chain runs from TT2 to the next round's TT2:
//   E = P0(TT2) = TT2 ^ q with q = rol9(TT2) ^ rol17(TT2)   3 steps
//   SS1 = rol7((rol12(A) + T) + E)                         2 steps
//   TT2' = SS1 + (GG(E, F, G) + H + W)                     1 step
// six single-cycle steps, provided GG + H + W is ready when SS1 is. For
// rounds 16..63, GG = G ^ (m & E) with m = F ^ G would take two more steps
// after E; written as (G ^ (m & TT2)) ^ (m & q) it needs only q, one step
// earlier. So each round also computes the next round's GG + H + W (kept
// in `gh`), from its own TT2 and q. The A side loops in six steps too
// (SS1, SS2, TT1, rol12, + T, + E), and both loops must run at a cycle per
// step: the compiler would reassociate the sums and fold T into a
// three-operand LEA (two cycles), hence assembly. Rounds 0..15 use the
// XOR forms of FF and GG. Six cycles a round is the floor for two-operand
// scalar code; with some 30 instructions a round to fit around the chain,
// the rounds run at about 6.2.
//
// Registers: the eight chaining words (their roles rotate between rounds
// as in the C rounds), gh, and three temporaries. H is dead in every round
// (the previous round folded it into gh), so it holds SS1 and then the new
// E; G's slot receives H' + W' for the next round.
#define SM3A_HEAD                                                          \
  "rorx $20, %[ra], %[t1]\n\t"   /* a12 = rol12(A)                      */ \
  "lea %c[k](%q[t1]), %[rh]\n\t" /* a12 + T                             */ \
  "add %[re], %[rh]\n\t"         /* + E                                 */ \
  "rorx $25, %[rh], %[rh]\n\t"   /* SS1 = rol7(..)                      */ \
  "xor %[rh], %[t1]\n\t"         /* SS2 = SS1 ^ a12                     */ \
  "add %[rh], %[gh]\n\t"         /* TT2 = SS1 + (GG + H + W)            */ \
  "add %c[wwj](%[xb]), %[rd]\n\t" /* D + W'                            */
#define SM3A_FF0       \
  "mov %[ra], %[t3]\n\t" \
  "xor %[rb], %[t3]\n\t" \
  "xor %[rc], %[t3]\n\t"
#define SM3A_FF1                                                           \
  "mov %[ra], %[t3]\n\t"                                                   \
  "and %[rb], %[t3]\n\t"                                                   \
  "mov %[ra], %[t4]\n\t"                                                   \
  "or %[rb], %[t4]\n\t"                                                    \
  "and %[rc], %[t4]\n\t"                                                   \
  "or %[t4], %[t3]\n\t"          /* (A & B) | ((A | B) & C)             */
#define SM3A_TAIL                                                          \
  "add %[t3], %[rd]\n\t"                                                   \
  "add %[t1], %[rd]\n\t"         /* D = TT1 = FF + D + W' + SS2         */ \
  "rorx $23, %[gh], %[t3]\n\t"                                             \
  "rorx $15, %[gh], %[t4]\n\t"                                             \
  "xor %[t4], %[t3]\n\t"         /* q = rol9(TT2) ^ rol17(TT2)          */ \
  "mov %[gh], %[rh]\n\t"                                                   \
  "xor %[t3], %[rh]\n\t"         /* H = P0(TT2), the next E             */ \
  "rorx $23, %[rb], %[rb]\n\t"   /* B = rol9(B)                         */ \
  "rorx $13, %[rf], %[rf]\n\t"   /* F = rol19(F), the next G            */
// The next round's GG + H + W, into gh.
#define SM3A_NEXT0                                                         \
  "mov %[re], %[t4]\n\t"                                                   \
  "xor %[rf], %[t4]\n\t"                                                   \
  "xor %[rh], %[t4]\n\t"         /* E' ^ F' ^ G'                        */ \
  "add %c[wn](%[xb]), %[rg]\n\t" /* H' + W'                           */ \
  "lea (%q[t4], %q[rg]), %[gh]\n\t"
#define SM3A_NEXT1                                                         \
  "mov %[re], %[t4]\n\t"                                                   \
  "xor %[rf], %[t4]\n\t"         /* m = F' ^ G'                         */ \
  "and %[t4], %[gh]\n\t"                                                   \
  "xor %[rf], %[gh]\n\t"         /* G' ^ (m & TT2)                      */ \
  "and %[t4], %[t3]\n\t"                                                   \
  "xor %[t3], %[gh]\n\t"         /* ^ (m & q): G' ^ (m & E')            */ \
  "add %c[wn](%[xb]), %[rg]\n\t"                                           \
  "add %[rg], %[gh]\n\t"
#define SM3A_NEXTNONE ""

// Forces the rotated round constant to be a compile-time immediate.
#define SM3A_T(j) (std::integral_constant<std::int32_t, static_cast<std::int32_t>(rotated_t(j))>::value)

#define SM3A_ROUND(A, B, C, D, E, F, G, H, j, FFC, NEXTC)                                       \
  __asm__(SM3A_HEAD FFC SM3A_TAIL NEXTC                                                         \
          : [ra] "+r"(A), [rb] "+r"(B), [rc] "+r"(C), [rd] "+r"(D), [re] "+r"(E), [rf] "+r"(F), \
            [rg] "+r"(G), [rh] "+r"(H), [gh] "+r"(gh), [t1] "=&r"(t1), [t3] "=&r"(t3),          \
            [t4] "=&r"(t4)                                                                      \
          : [k] "i"(SM3A_T(j)), [xb] "r"(xb), "m"(*xb),                                          \
            [wwj] "i"(offsetof(ExpandedBlock, ww) + 4 * (j)),                                   \
            [wn] "i"(offsetof(ExpandedBlock, w) + 4 * (((j) + 1) & 63))                          \
          : "cc")

#define SM3A_ROUNDS4(j, FFC, N0, N1, N2, N3)          \
  SM3A_ROUND(a, b, c, d, e, f, g, h, (j) + 0, FFC, N0); \
  SM3A_ROUND(d, a, b, c, h, e, f, g, (j) + 1, FFC, N1); \
  SM3A_ROUND(c, d, a, b, g, h, e, f, (j) + 2, FFC, N2); \
  SM3A_ROUND(b, c, d, a, f, g, h, e, (j) + 3, FFC, N3)

// The 64 rounds of a block, with STEP(k) (k = 0..12, a step of some
// block's expansion) run before each group of four rounds.
#define SM3A_ROUNDS64(STEP)                                                   \
  STEP(0);                                                                    \
  SM3A_ROUNDS4(0, SM3A_FF0, SM3A_NEXT0, SM3A_NEXT0, SM3A_NEXT0, SM3A_NEXT0);  \
  STEP(1);                                                                    \
  SM3A_ROUNDS4(4, SM3A_FF0, SM3A_NEXT0, SM3A_NEXT0, SM3A_NEXT0, SM3A_NEXT0);  \
  STEP(2);                                                                    \
  SM3A_ROUNDS4(8, SM3A_FF0, SM3A_NEXT0, SM3A_NEXT0, SM3A_NEXT0, SM3A_NEXT0);  \
  STEP(3);                                                                    \
  SM3A_ROUNDS4(12, SM3A_FF0, SM3A_NEXT0, SM3A_NEXT0, SM3A_NEXT0, SM3A_NEXT1); \
  STEP(4);                                                                    \
  SM3A_ROUNDS4(16, SM3A_FF1, SM3A_NEXT1, SM3A_NEXT1, SM3A_NEXT1, SM3A_NEXT1); \
  STEP(5);                                                                    \
  SM3A_ROUNDS4(20, SM3A_FF1, SM3A_NEXT1, SM3A_NEXT1, SM3A_NEXT1, SM3A_NEXT1); \
  STEP(6);                                                                    \
  SM3A_ROUNDS4(24, SM3A_FF1, SM3A_NEXT1, SM3A_NEXT1, SM3A_NEXT1, SM3A_NEXT1); \
  STEP(7);                                                                    \
  SM3A_ROUNDS4(28, SM3A_FF1, SM3A_NEXT1, SM3A_NEXT1, SM3A_NEXT1, SM3A_NEXT1); \
  STEP(8);                                                                    \
  SM3A_ROUNDS4(32, SM3A_FF1, SM3A_NEXT1, SM3A_NEXT1, SM3A_NEXT1, SM3A_NEXT1); \
  STEP(9);                                                                    \
  SM3A_ROUNDS4(36, SM3A_FF1, SM3A_NEXT1, SM3A_NEXT1, SM3A_NEXT1, SM3A_NEXT1); \
  STEP(10);                                                                   \
  SM3A_ROUNDS4(40, SM3A_FF1, SM3A_NEXT1, SM3A_NEXT1, SM3A_NEXT1, SM3A_NEXT1); \
  STEP(11);                                                                   \
  SM3A_ROUNDS4(44, SM3A_FF1, SM3A_NEXT1, SM3A_NEXT1, SM3A_NEXT1, SM3A_NEXT1); \
  STEP(12);                                                                   \
  SM3A_ROUNDS4(48, SM3A_FF1, SM3A_NEXT1, SM3A_NEXT1, SM3A_NEXT1, SM3A_NEXT1); \
  SM3A_ROUNDS4(52, SM3A_FF1, SM3A_NEXT1, SM3A_NEXT1, SM3A_NEXT1, SM3A_NEXT1); \
  SM3A_ROUNDS4(56, SM3A_FF1, SM3A_NEXT1, SM3A_NEXT1, SM3A_NEXT1, SM3A_NEXT1); \
  SM3A_ROUNDS4(60, SM3A_FF1, SM3A_NEXT1, SM3A_NEXT1, SM3A_NEXT1, SM3A_NEXTNONE)

// Block start and end: the chaining words stay in registers from block to
// block (through memory, the next block's first rounds would wait on store
// forwarding); gh starts as round 0's GG + H + W.
#define SM3A_BLOCK(STEP)                                                                \
  do {                                                                                  \
    const std::uint32_t s0 = a, s1 = b, s2 = c, s3 = d, s4 = e, s5 = f, s6 = g, s7 = h; \
    std::uint32_t gh = (e ^ f ^ g) + h + w[0];                                          \
    std::uint32_t t1, t3, t4;                                                           \
    SM3A_ROUNDS64(STEP);                                                                \
    a ^= s0;                                                                            \
    b ^= s1;                                                                            \
    c ^= s2;                                                                            \
    d ^= s3;                                                                            \
    e ^= s4;                                                                            \
    f ^= s5;                                                                            \
    g ^= s6;                                                                            \
    h ^= s7;                                                                            \
  } while (0)

#define SM3A_LOAD_STATE                                                \
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3]; \
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7]
#define SM3A_STORE_STATE \
  state[0] = a;          \
  state[1] = b;          \
  state[2] = c;          \
  state[3] = d;          \
  state[4] = e;          \
  state[5] = f;          \
  state[6] = g;          \
  state[7] = h

// AVX2: the next block's expansion is spread over the current block's
// rounds, so the rounds read words stored a block earlier; two buffers
// alternate. The AVX2 step's chain is too long (rotations take three
// instructions) to run just ahead of the rounds that consume it. It may
// run after the last block too (on stale vectors, into the spare buffer),
// which spares a branch per step.
#define SM3A_STEP_AHEAD(k) expand_step(xs, 16 + 4 * (k), wn, wwn)

SM3_SIMD_TARGET void compress_simd(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t nblocks) {
  ExpandedBlock buf[2];
  if (nblocks == 0) return;
  SimdExpansion xs;
  expand_start(xs, blocks, buf[0].w, buf[0].ww);
  for (int j = 16; j <= 64; j += 4) expand_step(xs, j, buf[0].w, buf[0].ww);
  SM3A_LOAD_STATE;
  for (std::size_t i = 0; i < nblocks; ++i) {
    const ExpandedBlock* xb = &buf[i & 1];
    const std::uint32_t* w = xb->w;
    std::uint32_t* wn = buf[(i + 1) & 1].w;
    std::uint32_t* wwn = buf[(i + 1) & 1].ww;
    if (i + 1 < nblocks) expand_start(xs, blocks + 64 * (i + 1), wn, wwn);
    SM3A_BLOCK(SM3A_STEP_AHEAD);
  }
  SM3A_STORE_STATE;
  secure_wipe(buf, sizeof buf);
}

// AVX-512: each block's own expansion runs just ahead of its rounds, step
// k before rounds 4k..4k+3 while round 4k+12 is the first to need its
// words; the step's chain (about 20 cycles) is shorter than four rounds.
// Nothing is expanded up front, so a call for a single block (the final
// padded block of every message) does not wait for a whole expansion.
#define SM3A_STEP_JIT(k) expand_step_avx512(xs, 16 + 4 * (k), buf.w, buf.ww)

SM3_AVX512_TARGET void compress_avx512(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t nblocks) {
  ExpandedBlock buf;
  const ExpandedBlock* xb = &buf;
  const std::uint32_t* w = buf.w;
  SM3A_LOAD_STATE;
  for (std::size_t i = 0; i < nblocks; ++i) {
    SimdExpansion xs;
    expand_start(xs, blocks + 64 * i, buf.w, buf.ww);
    SM3A_BLOCK(SM3A_STEP_JIT);
  }
  SM3A_STORE_STATE;
  secure_wipe(&buf, sizeof buf);
}

std::atomic<int> g_sm3_impl{-1};  // -1 undecided, 0 generic, 1 BMI2, 2 AVX2 expansion, 3 AVX-512 expansion

bool bmi2_available() { return detail::cpu_features().bmi2; }
bool simd_available() { return detail::cpu_features().bmi2 && detail::cpu_features().avx2; }
bool avx512_available() { return simd_available() && detail::cpu_features().avx512; }

// The AVX-512 path is the fastest where present. The AVX2 one is not the
// default: its rotations take three vector instructions each, and where
// vector operations have a two-cycle latency (the machine measured) its
// expansion chain nearly fills the rounds' time, leaving it slightly behind
// the BMI2 rounds.
int best_impl() {
  if (avx512_available()) return 3;
  return bmi2_available() ? 1 : 0;
}

}  // namespace

bool sm3_select_impl(Sm3Impl impl) {
  switch (impl) {
    case Sm3Impl::kPortable:
      g_sm3_impl.store(0);
      return true;
    case Sm3Impl::kBmi2:
      if (!bmi2_available()) return false;
      g_sm3_impl.store(1);
      return true;
    case Sm3Impl::kAvx2:
      if (!simd_available()) return false;
      g_sm3_impl.store(2);
      return true;
    case Sm3Impl::kAvx512:
      if (!avx512_available()) return false;
      g_sm3_impl.store(3);
      return true;
    case Sm3Impl::kAuto:
      break;
  }
  g_sm3_impl.store(best_impl());
  return true;
}

void sm3_compress(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t nblocks) {
  int v = g_sm3_impl.load(std::memory_order_relaxed);
  if (v < 0) {
    v = best_impl();
    g_sm3_impl.store(v, std::memory_order_relaxed);
  }
  if (v == 3)
    compress_avx512(state, blocks, nblocks);
  else if (v == 2)
    compress_simd(state, blocks, nblocks);
  else if (v == 1)
    compress_bmi2(state, blocks, nblocks);
  else
    compress_generic(state, blocks, nblocks);
}

Sm3::~Sm3() { secure_wipe(this, sizeof *this); }

void Sm3::reset() {
  std::memcpy(state_, kSm3Iv, sizeof state_);
  total_ = 0;
  used_ = 0;
}

void Sm3::update(const void* data, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (len == 0) return;
  total_ += len;
  if (used_ > 0) {
    std::size_t take = kSm3BlockSize - used_;
    if (take > len) take = len;
    std::memcpy(buf_ + used_, p, take);
    used_ += take;
    p += take;
    len -= take;
    if (used_ < kSm3BlockSize) return;
    sm3_compress(state_, buf_, 1);
    used_ = 0;
  }
  if (len >= kSm3BlockSize) {
    std::size_t n = len / kSm3BlockSize;
    sm3_compress(state_, p, n);
    p += n * kSm3BlockSize;
    len -= n * kSm3BlockSize;
  }
  if (len > 0) {
    std::memcpy(buf_, p, len);
    used_ = len;
  }
}

void Sm3::finish(std::uint8_t out[kSm3DigestSize]) {
  std::uint64_t bits = total_ << 3;
  buf_[used_++] = 0x80;
  if (used_ > kSm3BlockSize - 8) {
    std::memset(buf_ + used_, 0, kSm3BlockSize - used_);
    sm3_compress(state_, buf_, 1);
    used_ = 0;
  }
  std::memset(buf_ + used_, 0, kSm3BlockSize - 8 - used_);
  detail::store_be64(buf_ + kSm3BlockSize - 8, bits);
  sm3_compress(state_, buf_, 1);
  for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, state_[i]);
  secure_wipe(buf_, sizeof buf_);
  used_ = 0;
}

void sm3(const void* data, std::size_t len, std::uint8_t out[kSm3DigestSize]) {
  Sm3 h;
  h.update(data, len);
  h.finish(out);
}

HmacSm3::HmacSm3(const void* key, std::size_t keylen) {
  std::uint8_t k[kSm3BlockSize] = {};
  if (keylen > kSm3BlockSize) {
    sm3(key, keylen, k);
  } else if (keylen > 0) {
    std::memcpy(k, key, keylen);
  }
  std::uint8_t pad[kSm3BlockSize];
  for (std::size_t i = 0; i < kSm3BlockSize; ++i) pad[i] = k[i] ^ 0x36;
  inner_.update(pad, sizeof pad);
  for (std::size_t i = 0; i < kSm3BlockSize; ++i) pad[i] = k[i] ^ 0x5c;
  outer_.update(pad, sizeof pad);
  secure_wipe(k, sizeof k);
  secure_wipe(pad, sizeof pad);
}

HmacSm3::~HmacSm3() = default;

void HmacSm3::update(const void* data, std::size_t len) { inner_.update(data, len); }

void HmacSm3::finish(std::uint8_t out[kSm3DigestSize]) {
  std::uint8_t ih[kSm3DigestSize];
  inner_.finish(ih);
  outer_.update(ih, sizeof ih);
  outer_.finish(out);
  secure_wipe(ih, sizeof ih);
}

void hmac_sm3(const void* key, std::size_t keylen, const void* data, std::size_t len,
              std::uint8_t out[kSm3DigestSize]) {
  HmacSm3 h(key, keylen);
  h.update(data, len);
  h.finish(out);
}

bool kdf_sm3(const void* z, std::size_t zlen, std::uint8_t* out, std::size_t outlen) {
  if ((outlen + kSm3DigestSize - 1) / kSm3DigestSize > 0xffffffffull) return false;
  // The shared prefix is absorbed once; each block continues from a copy.
  Sm3 base;
  base.update(z, zlen);
  std::uint32_t counter = 1;
  std::uint8_t block[kSm3DigestSize];
  while (outlen > 0) {
    Sm3 h = base;
    std::uint8_t ctr[4];
    store_be32(ctr, counter++);
    h.update(ctr, 4);
    h.finish(block);
    std::size_t take = outlen < kSm3DigestSize ? outlen : kSm3DigestSize;
    std::memcpy(out, block, take);
    out += take;
    outlen -= take;
  }
  secure_wipe(block, sizeof block);
  return true;
}

}  // namespace skfcrypto
