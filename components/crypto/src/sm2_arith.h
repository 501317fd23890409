// Arithmetic for SM2: the field modulo p and scalars modulo n, both in
// Montgomery form over four 64-bit limbs (little-endian limb order).
//
// p = 2^256 - 2^224 - 2^96 + 2^64 - 1. Its lowest limb is all ones, so the
// Montgomery factor -p^-1 mod 2^64 is 1 and every reduction step takes the
// lowest limb itself as the multiplier; the multiples of p are then formed
// from shifts of that limb instead of multiplications.
#pragma once

#include <x86intrin.h>

#include <cstdint>

#define SKF_INLINE inline __attribute__((always_inline))

namespace skfcrypto::detail {

using u64 = unsigned long long;
using u128 = unsigned __int128;

struct Fe {
  u64 v[4];
};

inline constexpr Fe kPrime = {{0xffffffffffffffffull, 0xffffffff00000000ull, 0xffffffffffffffffull, 0xfffffffeffffffffull}};
inline constexpr Fe kOrder = {{0x53bbf40939d54123ull, 0x7203df6b21c6052bull, 0xffffffffffffffffull, 0xfffffffeffffffffull}};
inline constexpr Fe kRRp = {{0x0000000200000003ull, 0x00000002ffffffffull, 0x0000000100000001ull, 0x0000000400000002ull}};
inline constexpr Fe kOneP = {{0x0000000000000001ull, 0x00000000ffffffffull, 0x0000000000000000ull, 0x0000000100000000ull}};
inline constexpr Fe kBMont = {{0x90d230632bc0dd42ull, 0x71cf379ae9b537abull, 0x527981505ea51c3cull, 0x240fe188ba20e2c8ull}};
inline constexpr Fe kRRn = {{0x901192af7c114f20ull, 0x3464504ade6fa2faull, 0x620fc84c3affe0d4ull, 0x1eb5e412a22b3d3bull}};
inline constexpr Fe kOneN = {{0xac440bf6c62abeddull, 0x8dfc2094de39fad4ull, 0x0000000000000000ull, 0x0000000100000000ull}};
inline constexpr u64 kN0 = 0x327f9e8872350975ull;

// ---- generic 256-bit helpers (constant time)

SKF_INLINE u64 add4(Fe& r, const Fe& a, const Fe& b) {
  unsigned char c = 0;
  c = _addcarry_u64(c, a.v[0], b.v[0], &r.v[0]);
  c = _addcarry_u64(c, a.v[1], b.v[1], &r.v[1]);
  c = _addcarry_u64(c, a.v[2], b.v[2], &r.v[2]);
  c = _addcarry_u64(c, a.v[3], b.v[3], &r.v[3]);
  return c;
}

SKF_INLINE u64 sub4(Fe& r, const Fe& a, const Fe& b) {
  unsigned char c = 0;
  c = _subborrow_u64(c, a.v[0], b.v[0], &r.v[0]);
  c = _subborrow_u64(c, a.v[1], b.v[1], &r.v[1]);
  c = _subborrow_u64(c, a.v[2], b.v[2], &r.v[2]);
  c = _subborrow_u64(c, a.v[3], b.v[3], &r.v[3]);
  return c;
}

// r = mask ? a : r  (mask all ones or zero)
SKF_INLINE void cmov(Fe& r, const Fe& a, u64 mask) {
  for (int i = 0; i < 4; ++i) r.v[i] = (r.v[i] & ~mask) | (a.v[i] & mask);
}

SKF_INLINE u64 is_zero_mask(const Fe& a) {
  u64 t = a.v[0] | a.v[1] | a.v[2] | a.v[3];
  return ((t | (0 - t)) >> 63) - 1;  // all ones when t == 0
}

SKF_INLINE u64 eq_mask(const Fe& a, const Fe& b) {
  Fe t;
  for (int i = 0; i < 4; ++i) t.v[i] = a.v[i] ^ b.v[i];
  return is_zero_mask(t);
}

// r = (a + b) mod m for a, b < m
SKF_INLINE void mod_add(Fe& r, const Fe& a, const Fe& b, const Fe& m) {
  Fe t, s;
  u64 c = add4(t, a, b);
  u64 bw = sub4(s, t, m);
  // t < m exactly when there was no carry and the subtraction borrowed.
  u64 keep_t = 0 - ((~c & bw) & 1);
  r = s;
  cmov(r, t, keep_t);
}

// r = (a - b) mod m for a, b < m
SKF_INLINE void mod_sub(Fe& r, const Fe& a, const Fe& b, const Fe& m) {
  Fe t, mm;
  u64 bw = sub4(t, a, b);
  u64 mask = 0 - bw;
  for (int i = 0; i < 4; ++i) mm.v[i] = m.v[i] & mask;
  add4(r, t, mm);
}

// Subtracts m once when a >= m (a < 2m).
SKF_INLINE void reduce_once(Fe& a, const Fe& m) {
  Fe s;
  u64 bw = sub4(s, a, m);
  cmov(a, s, bw - 1);
}


// x = x / 2 mod m (m odd, x < m)
inline void half_mod(Fe& x, const Fe& m) {
  u64 odd = 0 - (x.v[0] & 1);
  Fe mm, t;
  for (int i = 0; i < 4; ++i) mm.v[i] = m.v[i] & odd;
  u64 c = add4(t, x, mm);
  x.v[0] = (t.v[0] >> 1) | (t.v[1] << 63);
  x.v[1] = (t.v[1] >> 1) | (t.v[2] << 63);
  x.v[2] = (t.v[2] >> 1) | (t.v[3] << 63);
  x.v[3] = (t.v[3] >> 1) | (c << 63);
}

// ---- inversion by an optimised binary GCD (after Pornin, "Optimized
// Binary GCD for Modular Inversion"). Variable time: applied only to public
// values and to secrets multiplied by a fresh random blinding factor, so
// its running time says nothing about a secret.
//
// The binary GCD keeps a (any parity) and b (odd) with a = u y, b = v y
// mod m; each step halves a when it is even, else swaps so that a >= b and
// replaces a by (a - b) / 2. 31 steps at a time run on 64-bit stand-ins
// for a and b: their low 31 bits (exact, so every parity is right) below
// the top 33 bits of the longer value (so the comparisons are nearly
// right). The steps are recorded as a matrix of small signed factors,
//   a' = (f0 a + g0 b) / 2^31,  b' = (f1 a + g1 b) / 2^31,
// which is then applied to the full values once (a sign that came out
// negative, from an approximate comparison, is flipped) and to u and v
// modulo m, the division by 2^31 there exact after adding the multiple of
// m that clears the low 31 bits. The loop ends with a = 0 and b = gcd.

// Bit length of x (0 for x = 0).
inline int bit_length(const Fe& x) {
  for (int i = 3; i >= 0; --i)
    if (x.v[i] != 0) return 64 * i + 64 - __builtin_clzll(x.v[i]);
  return 0;
}

// The 33 bits of x from bit s up (s <= 223).
inline u64 bits33(const Fe& x, int s) {
  int limb = s >> 6, off = s & 63;
  u64 w = x.v[limb] >> off;
  if (off > 31 && limb < 3) w |= x.v[limb + 1] << (64 - off);
  return w & ((u64{1} << 33) - 1);
}

// t[0..4] = f a + g b as a signed 320-bit value (t[4] carries the sign).
inline void lin_comb(u64 t[5], const Fe& a, std::int64_t f, const Fe& b, std::int64_t g) {
  __int128 acc = 0;
  for (int i = 0; i < 4; ++i) {
    acc += static_cast<__int128>(a.v[i]) * f + static_cast<__int128>(b.v[i]) * g;
    t[i] = static_cast<u64>(acc);
    acc >>= 64;
  }
  t[4] = static_cast<u64>(acc);
}

// x = t / 2^31 for a t whose low 31 bits are zero; returns the top limb
// (the sign: 0 or all ones for values below 2^256 in magnitude).
inline u64 shift31(Fe& x, const u64 t[5]) {
  for (int i = 0; i < 4; ++i) x.v[i] = (t[i] >> 31) | (t[i + 1] << 33);
  return static_cast<u64>(static_cast<std::int64_t>(t[4]) >> 31);
}

inline void neg4(Fe& x) {
  unsigned char c = 1;
  for (int i = 0; i < 4; ++i) c = _addcarry_u64(c, ~x.v[i], 0, &x.v[i]);
}

// u = (f u + g v) / 2^31 mod m for u, v < m; m0 = -m^-1 mod 2^64.
inline void lin_comb_mod(Fe& r, const Fe& u, std::int64_t f, const Fe& v, std::int64_t g, const Fe& m, u64 m0) {
  u64 t[5];
  lin_comb(t, u, f, v, g);
  // q < 2^31 with t + q m = 0 mod 2^31; |t + q m| < 2^32 m, and after the
  // shift the value lies in (-m, 2m).
  u64 q = (t[0] * m0) & 0x7fffffff;
  unsigned __int128 acc = 0;
  unsigned char c = 0;
  for (int i = 0; i < 4; ++i) {
    acc += static_cast<unsigned __int128>(q) * m.v[i];
    c = _addcarry_u64(c, t[i], static_cast<u64>(acc), &t[i]);
    acc >>= 64;
  }
  t[4] += static_cast<u64>(acc) + c;
  u64 top = shift31(r, t);
  if (static_cast<std::int64_t>(top) < 0) {
    add4(r, r, m);
  } else {
    Fe s;
    if (sub4(s, r, m) == 0 || top != 0) r = s;
  }
}

// r = y^-1 mod m for 0 < y < m, m odd; plain (non-Montgomery) values;
// m0 = -m^-1 mod 2^64. Returns false when y is 0 or shares a factor with m.
inline bool inv_vartime(Fe& r, const Fe& y, const Fe& m, u64 m0) {
  Fe a = y, b = m, u = {{1, 0, 0, 0}}, v = {{0, 0, 0, 0}};
  // Each round removes about 31 bits from len(a) + len(b) <= 512; the cap
  // only guards against a mistake turning into an endless loop.
  for (int round = 0; round < 40; ++round) {
    if ((a.v[0] | a.v[1] | a.v[2] | a.v[3]) == 0) {
      if (b.v[0] != 1 || (b.v[1] | b.v[2] | b.v[3]) != 0) return false;
      r = v;
      return true;
    }
    int la = bit_length(a), lb = bit_length(b);
    int n = la > lb ? la : lb;
    u64 xa, xb;
    if (n <= 64) {
      xa = a.v[0];
      xb = b.v[0];
    } else {
      xa = (a.v[0] & 0x7fffffff) | (bits33(a, n - 33) << 31);
      xb = (b.v[0] & 0x7fffffff) | (bits33(b, n - 33) << 31);
    }
    std::int64_t f0 = 1, g0 = 0, f1 = 0, g1 = 1;
    // Runs of even steps at once; an odd step leaves a even, so it takes
    // its halving with it.
    int i = 0;
    for (;;) {
      int z = xa == 0 ? 64 : __builtin_ctzll(xa);
      if (z >= 31 - i) {
        z = 31 - i;
        xa >>= z;
        f1 *= std::int64_t{1} << z;
        g1 *= std::int64_t{1} << z;
        break;
      }
      xa >>= z;
      f1 *= std::int64_t{1} << z;
      g1 *= std::int64_t{1} << z;
      i += z;
      if (xa < xb) {
        u64 t = xa;
        xa = xb;
        xb = t;
        std::int64_t tf = f0, tg = g0;
        f0 = f1;
        g0 = g1;
        f1 = tf;
        g1 = tg;
      }
      xa = (xa - xb) >> 1;
      f0 -= f1;
      g0 -= g1;
      f1 *= 2;
      g1 *= 2;
      if (++i == 31) break;
    }
    u64 t[5];
    Fe na, nb;
    lin_comb(t, a, f0, b, g0);
    if (shift31(na, t) != 0) {
      neg4(na);
      f0 = -f0;
      g0 = -g0;
    }
    lin_comb(t, a, f1, b, g1);
    if (shift31(nb, t) != 0) {
      neg4(nb);
      f1 = -f1;
      g1 = -g1;
    }
    a = na;
    b = nb;
    Fe nu, nv;
    lin_comb_mod(nu, u, f0, v, g0, m, m0);
    lin_comb_mod(nv, u, f1, v, g1, m, m0);
    u = nu;
    v = nv;
  }
  return false;
}

// ---- field modulo p

// Addition and subtraction modulo p with the carry chains written out: the
// compiler's rendering of the generic helpers costs about twice as many
// instructions, and these run a dozen times per point doubling.
// r = a + b mod p for a, b < p
SKF_INLINE void fe_add(Fe& r, const Fe& a, const Fe& b) {
  u64 r0 = a.v[0], r1 = a.v[1], r2 = a.v[2], r3 = a.v[3], s0, s1, s2, s3, c = 0;
  static constexpr u64 p1 = 0xffffffff00000000ull, p3 = 0xfffffffeffffffffull;
  __asm__(
      "addq 0(%[b]), %[r0]\n\t"
      "adcq 8(%[b]), %[r1]\n\t"
      "adcq 16(%[b]), %[r2]\n\t"
      "adcq 24(%[b]), %[r3]\n\t"
      "adcq $0, %[c]\n\t"
      "movq %[r0], %[s0]\n\t"
      "movq %[r1], %[s1]\n\t"
      "movq %[r2], %[s2]\n\t"
      "movq %[r3], %[s3]\n\t"
      "subq $-1, %[s0]\n\t"
      "sbbq %[p1], %[s1]\n\t"
      "sbbq $-1, %[s2]\n\t"
      "sbbq %[p3], %[s3]\n\t"
      "sbbq $0, %[c]\n\t"
      // borrow out of the carry word: the sum was below p, keep it
      "cmovcq %[r0], %[s0]\n\t"
      "cmovcq %[r1], %[s1]\n\t"
      "cmovcq %[r2], %[s2]\n\t"
      "cmovcq %[r3], %[s3]\n\t"
      : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [s0] "=&r"(s0), [s1] "=&r"(s1),
        [s2] "=&r"(s2), [s3] "=&r"(s3), [c] "+&r"(c)
      : [b] "r"(b.v), [p1] "m"(p1), [p3] "m"(p3)
      : "cc", "memory");
  r.v[0] = s0;
  r.v[1] = s1;
  r.v[2] = s2;
  r.v[3] = s3;
}

// r = a - b mod p for a, b < p
SKF_INLINE void fe_sub(Fe& r, const Fe& a, const Fe& b) {
  u64 r0 = a.v[0], r1 = a.v[1], r2 = a.v[2], r3 = a.v[3], m, m1, m3;
  __asm__(
      "subq 0(%[b]), %[r0]\n\t"
      "sbbq 8(%[b]), %[r1]\n\t"
      "sbbq 16(%[b]), %[r2]\n\t"
      "sbbq 24(%[b]), %[r3]\n\t"
      "sbbq %[m], %[m]\n\t"  // all ones after a borrow: add p back
      "movq %[m], %[m1]\n\t"
      "shlq $32, %[m1]\n\t"
      "movq %[m], %[m3]\n\t"
      "btrq $32, %[m3]\n\t"
      "addq %[m], %[r0]\n\t"
      "adcq %[m1], %[r1]\n\t"
      "adcq %[m], %[r2]\n\t"
      "adcq %[m3], %[r3]\n\t"
      : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [m] "=&r"(m), [m1] "=&r"(m1),
        [m3] "=&r"(m3)
      : [b] "r"(b.v)
      : "cc", "memory");
  r.v[0] = r0;
  r.v[1] = r1;
  r.v[2] = r2;
  r.v[3] = r3;
}

// One Montgomery step on the 5-limb accumulator t (t[0..4]); the multiplier
// is t[0] itself. Adds t0 * p and drops the zero low limb:
// t0 * p = t0 * 2^256 - t0 * 2^224 - t0 * 2^96 + t0 * 2^64 - t0.
// Written as additions of t0 * (p + 1) / 2^64 style terms to stay unsigned:
// (t + t0 * p) / 2^64 = t[1..4] + t0 * (p + 1) / 2^64,
// and (p + 1) / 2^64 = 2^192 - 2^160 - 2^32 + 1.
SKF_INLINE void fe_mont_mul_portable(Fe& r, const Fe& a, const Fe& b) {
  u64 t[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    u128 c = 0;
    for (int j = 0; j < 4; ++j) {
      c += static_cast<u128>(a.v[j]) * b.v[i] + t[j];
      t[j] = static_cast<u64>(c);
      c >>= 64;
    }
    c += t[4];
    t[4] = static_cast<u64>(c);
    t[5] = static_cast<u64>(c >> 64);
    // Reduction: t = (t + m * p) / 2^64 with m = t[0].
    u64 m = t[0];
    // m * (p + 1) / 2^64 = m * 2^192 - m * 2^160 - m * 2^32 + m
    // as limbs: [m - (m << 32), -(m >> 32) - borrow..., ...]; computed by
    // adding m*2^192 + m and subtracting m*2^160 + m*2^32.
    u64 lo32 = m << 32, hi32 = m >> 32;
    unsigned char cy = 0, bw = 0;
    u64 s0, s1, s2, s3, s4;
    // add: limb0 += m, limb3 += m
    cy = _addcarry_u64(0, t[1], m, &s0);
    cy = _addcarry_u64(cy, t[2], 0, &s1);
    cy = _addcarry_u64(cy, t[3], 0, &s2);
    cy = _addcarry_u64(cy, t[4], m, &s3);
    u64 top = t[5] + cy;
    // subtract m * 2^32 (limbs: lo32 at 0, hi32 at 1) and m * 2^160 (lo32 at 2, hi32 at 3)
    bw = _subborrow_u64(0, s0, lo32, &s0);
    bw = _subborrow_u64(bw, s1, hi32, &s1);
    bw = _subborrow_u64(bw, s2, lo32, &s2);
    bw = _subborrow_u64(bw, s3, hi32, &s3);
    s4 = top - bw;
    t[0] = s0;
    t[1] = s1;
    t[2] = s2;
    t[3] = s3;
    t[4] = s4;
    t[5] = 0;
  }
  Fe res = {{t[0], t[1], t[2], t[3]}};
  Fe s;
  u64 bw = sub4(s, res, kPrime);
  // Result < 2p: take res - p unless it borrowed without a fifth limb.
  u64 keep = 0 - ((~t[4] & 1) & bw);
  r = s;
  cmov(r, res, keep);
}

// Montgomery reduction of the 512-bit t[0..7] (t < 2^256 p) to r < p, with
// the same shifted multiples of p as the multiplication: each step adds
// m * (p + 1) / 2^64 = m * 2^192 - m * 2^160 - m * 2^32 + m one limb up
// (m = t[i]) and lets the carry and borrow run to the top.
SKF_INLINE void fe_mont_reduce_portable(Fe& r, u64 t[9]) {
  for (int i = 0; i < 4; ++i) {
    u64 m = t[i], lo32 = m << 32, hi32 = m >> 32;
    unsigned char cy = 0, bw = 0;
    cy = _addcarry_u64(0, t[i + 1], m, &t[i + 1]);
    cy = _addcarry_u64(cy, t[i + 2], 0, &t[i + 2]);
    cy = _addcarry_u64(cy, t[i + 3], 0, &t[i + 3]);
    cy = _addcarry_u64(cy, t[i + 4], m, &t[i + 4]);
    for (int j = i + 5; j < 9; ++j) cy = _addcarry_u64(cy, t[j], 0, &t[j]);
    bw = _subborrow_u64(0, t[i + 1], lo32, &t[i + 1]);
    bw = _subborrow_u64(bw, t[i + 2], hi32, &t[i + 2]);
    bw = _subborrow_u64(bw, t[i + 3], lo32, &t[i + 3]);
    bw = _subborrow_u64(bw, t[i + 4], hi32, &t[i + 4]);
    for (int j = i + 5; j < 9; ++j) bw = _subborrow_u64(bw, t[j], 0, &t[j]);
  }
  Fe res = {{t[4], t[5], t[6], t[7]}};
  Fe s;
  u64 bw = sub4(s, res, kPrime);
  u64 keep = 0 - ((~t[8] & 1) & bw);
  r = s;
  cmov(r, res, keep);
}

// r = a^2 / 2^256 mod p: each cross product once, doubled, plus the squares.
SKF_INLINE void fe_mont_sqr_portable(Fe& r, const Fe& a) {
  u64 t[9];
  u128 c;
  // cross products a_i a_j (i < j) into t[1..6]
  c = static_cast<u128>(a.v[0]) * a.v[1];
  t[1] = static_cast<u64>(c);
  c = (c >> 64) + static_cast<u128>(a.v[0]) * a.v[2];
  t[2] = static_cast<u64>(c);
  c = (c >> 64) + static_cast<u128>(a.v[0]) * a.v[3];
  t[3] = static_cast<u64>(c);
  t[4] = static_cast<u64>(c >> 64);
  c = static_cast<u128>(a.v[1]) * a.v[2] + t[3];
  t[3] = static_cast<u64>(c);
  c = (c >> 64) + static_cast<u128>(a.v[1]) * a.v[3] + t[4];
  t[4] = static_cast<u64>(c);
  t[5] = static_cast<u64>(c >> 64);
  c = static_cast<u128>(a.v[2]) * a.v[3] + t[5];
  t[5] = static_cast<u64>(c);
  t[6] = static_cast<u64>(c >> 64);
  // doubled
  t[7] = t[6] >> 63;
  t[6] = (t[6] << 1) | (t[5] >> 63);
  t[5] = (t[5] << 1) | (t[4] >> 63);
  t[4] = (t[4] << 1) | (t[3] >> 63);
  t[3] = (t[3] << 1) | (t[2] >> 63);
  t[2] = (t[2] << 1) | (t[1] >> 63);
  t[1] <<= 1;
  // plus the squares a_i^2 at limb 2i
  u128 q0 = static_cast<u128>(a.v[0]) * a.v[0], q1 = static_cast<u128>(a.v[1]) * a.v[1];
  u128 q2 = static_cast<u128>(a.v[2]) * a.v[2], q3 = static_cast<u128>(a.v[3]) * a.v[3];
  t[0] = static_cast<u64>(q0);
  unsigned char cy = 0;
  cy = _addcarry_u64(0, t[1], static_cast<u64>(q0 >> 64), &t[1]);
  cy = _addcarry_u64(cy, t[2], static_cast<u64>(q1), &t[2]);
  cy = _addcarry_u64(cy, t[3], static_cast<u64>(q1 >> 64), &t[3]);
  cy = _addcarry_u64(cy, t[4], static_cast<u64>(q2), &t[4]);
  cy = _addcarry_u64(cy, t[5], static_cast<u64>(q2 >> 64), &t[5]);
  cy = _addcarry_u64(cy, t[6], static_cast<u64>(q3), &t[6]);
  _addcarry_u64(cy, t[7], static_cast<u64>(q3 >> 64), &t[7]);  // a^2 < 2^512: no carry out
  t[8] = 0;
  fe_mont_reduce_portable(r, t);
}

// ---- scalars modulo n (general Montgomery multiplication)

SKF_INLINE void sc_mont_mul_portable(Fe& r, const Fe& a, const Fe& b) {
  u64 t[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    u128 c = 0;
    for (int j = 0; j < 4; ++j) {
      c += static_cast<u128>(a.v[j]) * b.v[i] + t[j];
      t[j] = static_cast<u64>(c);
      c >>= 64;
    }
    c += t[4];
    t[4] = static_cast<u64>(c);
    t[5] = static_cast<u64>(c >> 64);
    u64 m = t[0] * kN0;
    c = static_cast<u128>(m) * kOrder.v[0] + t[0];
    c >>= 64;
    for (int j = 1; j < 4; ++j) {
      c += static_cast<u128>(m) * kOrder.v[j] + t[j];
      t[j - 1] = static_cast<u64>(c);
      c >>= 64;
    }
    c += t[4];
    t[3] = static_cast<u64>(c);
    t[4] = t[5] + static_cast<u64>(c >> 64);
  }
  Fe res = {{t[0], t[1], t[2], t[3]}};
  Fe s;
  u64 bw = sub4(s, res, kOrder);
  u64 keep = 0 - ((~t[4] & 1) & bw);
  r = s;
  cmov(r, res, keep);
}

#define SKF_MM_ROW(X0, X1, X2, X3, X4, X5, OFF, REDUCE_M)          \
  "movq " OFF "(%[b]), %%rdx\n\t"                                   \
  "xorl %%eax, %%eax\n\t"                                           \
  "movq $0, " X5 "\n\t"                                             \
  "mulxq 0(%[a]), %[lo], %[hi]\n\t"                                 \
  "adcxq %[lo], " X0 "\n\t"                                         \
  "adoxq %[hi], " X1 "\n\t"                                         \
  "mulxq 8(%[a]), %[lo], %[hi]\n\t"                                 \
  "adcxq %[lo], " X1 "\n\t"                                         \
  "adoxq %[hi], " X2 "\n\t"                                         \
  "mulxq 16(%[a]), %[lo], %[hi]\n\t"                                \
  "adcxq %[lo], " X2 "\n\t"                                         \
  "adoxq %[hi], " X3 "\n\t"                                         \
  "mulxq 24(%[a]), %[lo], %[hi]\n\t"                                \
  "adcxq %[lo], " X3 "\n\t"                                         \
  "adoxq %[hi], " X4 "\n\t"                                         \
  "adcxq %%rax, " X4 "\n\t"                                         \
  "adoxq %%rax, " X5 "\n\t"                                         \
  "adcxq %%rax, " X5 "\n\t"                                         \
  "movq " X0 ", %%rdx\n\t"                                          \
  REDUCE_M                                                          \
  "xorl %%eax, %%eax\n\t"                                           \
  "mulxq 0(%[m]), %[lo], %[hi]\n\t"                                 \
  "adcxq %[lo], " X0 "\n\t"                                         \
  "adoxq %[hi], " X1 "\n\t"                                         \
  "mulxq 8(%[m]), %[lo], %[hi]\n\t"                                 \
  "adcxq %[lo], " X1 "\n\t"                                         \
  "adoxq %[hi], " X2 "\n\t"                                         \
  "mulxq 16(%[m]), %[lo], %[hi]\n\t"                                \
  "adcxq %[lo], " X2 "\n\t"                                         \
  "adoxq %[hi], " X3 "\n\t"                                         \
  "mulxq 24(%[m]), %[lo], %[hi]\n\t"                                \
  "adcxq %[lo], " X3 "\n\t"                                         \
  "adoxq %[hi], " X4 "\n\t"                                         \
  "adcxq %%rax, " X4 "\n\t"                                         \
  "adoxq %%rax, " X5 "\n\t"                                         \
  "adcxq %%rax, " X5 "\n\t"

#define SKF_MM_ASM(REDUCE_M)                                                        \
  SKF_MM_ROW("%[t0]", "%[t1]", "%[t2]", "%[t3]", "%[t4]", "%[t5]", "0", REDUCE_M)   \
  SKF_MM_ROW("%[t1]", "%[t2]", "%[t3]", "%[t4]", "%[t5]", "%[t0]", "8", REDUCE_M)   \
  SKF_MM_ROW("%[t2]", "%[t3]", "%[t4]", "%[t5]", "%[t0]", "%[t1]", "16", REDUCE_M)  \
  SKF_MM_ROW("%[t3]", "%[t4]", "%[t5]", "%[t0]", "%[t1]", "%[t2]", "24", REDUCE_M)

// m = t0 * n0 for a general modulus
#define SKF_MM_REDUCE_GENERAL "imulq 32(%[m]), %%rdx\n\t"

// Montgomery product with MULX and the two carry chains of ADCX/ADOX
// (BMI2 + ADX; the caller checks the CPU). Operand-scanning rows, each
// followed by one reduction step; the accumulator registers rotate so no
// moves are needed. The result (below 2m) is brought below m at the end with
// a subtraction and conditional moves.
#define SKF_MM_FINISH                       \
  "movq %[t4], %[lo]\n\t"                  \
  "movq %[t5], %[hi]\n\t"                  \
  "movq %[t0], %%rax\n\t"                  \
  "movq %[t1], %%rdx\n\t"                  \
  "subq 0(%[m]), %[lo]\n\t"                  \
  "sbbq 8(%[m]), %[hi]\n\t"                  \
  "sbbq 16(%[m]), %%rax\n\t"                  \
  "sbbq 24(%[m]), %%rdx\n\t"                  \
  "sbbq $0, %[t2]\n\t"                     \
  "cmovcq %[t4], %[lo]\n\t"                \
  "cmovcq %[t5], %[hi]\n\t"                \
  "cmovcq %[t0], %%rax\n\t"                \
  "cmovcq %[t1], %%rdx\n\t"

// The modulus and its Montgomery factor, addressed through one register so
// the assembly fits the registers left in unoptimised builds.
struct MontModulus {
  u64 m[4];
  u64 n0;
};
inline constexpr MontModulus kMontP = {{0xffffffffffffffffull, 0xffffffff00000000ull, 0xffffffffffffffffull,
                                        0xfffffffeffffffffull},
                                       1};
inline constexpr MontModulus kMontN = {{0x53bbf40939d54123ull, 0x7203df6b21c6052bull, 0xffffffffffffffffull,
                                        0xfffffffeffffffffull},
                                       0x327f9e8872350975ull};

SKF_INLINE void mont_mul_adx(Fe& r, const Fe& a, const Fe& b, const MontModulus& mod) {
  u64 t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5 = 0, lo, hi, r2, r3;
  __asm__(SKF_MM_ASM(SKF_MM_REDUCE_GENERAL) SKF_MM_FINISH
          : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [t4] "+&r"(t4), [t5] "+&r"(t5),
            [lo] "=&r"(lo), [hi] "=&r"(hi), "=&a"(r2), "=&d"(r3)
          : [a] "r"(a.v), [b] "r"(b.v), [m] "r"(mod.m)
          : "cc", "memory");
  r.v[0] = lo;
  r.v[1] = hi;
  r.v[2] = r2;
  r.v[3] = r3;
}


// One reduction step of the squaring below: m = M (limb i), limbs i+1..i+3
// in A, B, C; limb i+4 starts at zero and takes M's register. Only the low
// half of the product is reduced here, and that window never exceeds 256
// bits (the added m * (p + 1) / 2^64 is below 2^256 - 2^224 and the window
// below 2^192), so the carry out of the addition and the borrow out of the
// subtraction cancel and are dropped.
#define SKF_SQR_REDUCE(M, A, B, C)  \
  "movq " M ", %[lo]\n\t"           \
  "shlq $32, %[lo]\n\t"             \
  "movq " M ", %[hi]\n\t"           \
  "shrq $32, %[hi]\n\t"             \
  "addq " M ", " A "\n\t"           \
  "adcq $0, " B "\n\t"              \
  "adcq $0, " C "\n\t"              \
  "adcq $0, " M "\n\t"              \
  "subq %[lo], " A "\n\t"           \
  "sbbq %[hi], " B "\n\t"           \
  "sbbq %[lo], " C "\n\t"           \
  "sbbq %[hi], " M "\n\t"

// r = a^2 / 2^256 mod p with MULX (BMI2): the six cross products once,
// doubled, plus the four squares; then the low half is reduced into
// (p + 1)-shaped shifts (no multiplications) and added to the high half,
// which lands below 2p and is brought below p with a subtraction and
// conditional moves. The statement is volatile so that GCC keeps every use
// in place: without it some inlined uses came out wrong in the tests
// against OpenSSL.
SKF_INLINE void fe_mont_sqr_adx(Fe& r, const Fe& a) {
  u64 t0, t1, t2, t3, t4, t5, t6, t7, lo, hi, dx;
  __asm__ volatile(
      "movq 0(%[a]), %%rdx\n\t"
      "mulxq 8(%[a]), %[t1], %[t2]\n\t"
      "mulxq 16(%[a]), %[lo], %[t3]\n\t"
      "addq %[lo], %[t2]\n\t"
      "mulxq 24(%[a]), %[lo], %[t4]\n\t"
      "adcq %[lo], %[t3]\n\t"
      "adcq $0, %[t4]\n\t"
      "movq 8(%[a]), %%rdx\n\t"
      "mulxq 16(%[a]), %[lo], %[hi]\n\t"
      "addq %[lo], %[t3]\n\t"
      "adcq %[hi], %[t4]\n\t"
      "mulxq 24(%[a]), %[lo], %[t5]\n\t"
      "adcq $0, %[t5]\n\t"
      "addq %[lo], %[t4]\n\t"
      "adcq $0, %[t5]\n\t"
      "movq 16(%[a]), %%rdx\n\t"
      "mulxq 24(%[a]), %[lo], %[t6]\n\t"
      "addq %[lo], %[t5]\n\t"
      "adcq $0, %[t6]\n\t"
      "movq $0, %[t7]\n\t"
      "addq %[t1], %[t1]\n\t"
      "adcq %[t2], %[t2]\n\t"
      "adcq %[t3], %[t3]\n\t"
      "adcq %[t4], %[t4]\n\t"
      "adcq %[t5], %[t5]\n\t"
      "adcq %[t6], %[t6]\n\t"
      "adcq $0, %[t7]\n\t"
      "movq 0(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[t0], %[hi]\n\t"
      "addq %[hi], %[t1]\n\t"
      "movq 8(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcq %[lo], %[t2]\n\t"
      "adcq %[hi], %[t3]\n\t"
      "movq 16(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcq %[lo], %[t4]\n\t"
      "adcq %[hi], %[t5]\n\t"
      "movq 24(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcq %[lo], %[t6]\n\t"
      "adcq %[hi], %[t7]\n\t"
      SKF_SQR_REDUCE("%[t0]", "%[t1]", "%[t2]", "%[t3]")
      SKF_SQR_REDUCE("%[t1]", "%[t2]", "%[t3]", "%[t0]")
      SKF_SQR_REDUCE("%[t2]", "%[t3]", "%[t0]", "%[t1]")
      SKF_SQR_REDUCE("%[t3]", "%[t0]", "%[t1]", "%[t2]")
      "xorl %%edx, %%edx\n\t"
      "addq %[t0], %[t4]\n\t"
      "adcq %[t1], %[t5]\n\t"
      "adcq %[t2], %[t6]\n\t"
      "adcq %[t3], %[t7]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %[t4], %[t0]\n\t"
      "movq %[t5], %[t1]\n\t"
      "movq %[t6], %[t2]\n\t"
      "movq %[t7], %[t3]\n\t"
      "subq 0(%[m]), %[t0]\n\t"
      "sbbq 8(%[m]), %[t1]\n\t"
      "sbbq 16(%[m]), %[t2]\n\t"
      "sbbq 24(%[m]), %[t3]\n\t"
      "sbbq $0, %%rdx\n\t"
      "cmovcq %[t4], %[t0]\n\t"
      "cmovcq %[t5], %[t1]\n\t"
      "cmovcq %[t6], %[t2]\n\t"
      "cmovcq %[t7], %[t3]\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
        [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi), "=&d"(dx)
      : [a] "r"(a.v), [m] "r"(kMontP.m)
      : "cc", "memory");
  r.v[0] = t0;
  r.v[1] = t1;
  r.v[2] = t2;
  r.v[3] = t3;
}

// Row i (1..3) of the product: t[i..i+3] += a * b_i with the two carry
// chains of ADCX/ADOX; the top limb T4 is fresh.
#define SKF_FMUL_ROW(OFF, T0, T1, T2, T3, T4) \
  "movq " OFF "(%[b]), %%rdx\n\t"             \
  "xorl %k[lo], %k[lo]\n\t"                   \
  "mulxq 0(%[a]), %[lo], %[hi]\n\t"           \
  "adcxq %[lo], " T0 "\n\t"                   \
  "adoxq %[hi], " T1 "\n\t"                   \
  "mulxq 8(%[a]), %[lo], %[hi]\n\t"           \
  "adcxq %[lo], " T1 "\n\t"                   \
  "adoxq %[hi], " T2 "\n\t"                   \
  "mulxq 16(%[a]), %[lo], %[hi]\n\t"          \
  "adcxq %[lo], " T2 "\n\t"                   \
  "adoxq %[hi], " T3 "\n\t"                   \
  "mulxq 24(%[a]), %[lo], " T4 "\n\t"         \
  "adcxq %[lo], " T3 "\n\t"                   \
  "movl $0, %k[lo]\n\t"                       \
  "adcxq %[lo], " T4 "\n\t"                   \
  "adoxq %[lo], " T4 "\n\t"

// r = a * b / 2^256 mod p with MULX/ADX: the full 512-bit product, then the
// same multiplication-free reduction as the squaring.
SKF_INLINE void fe_mont_mul_adx_p(Fe& r, const Fe& a, const Fe& b) {
  u64 t0, t1, t2, t3, t4, t5, t6, t7, lo, hi, dx;
  __asm__ volatile(
      "movq 0(%[b]), %%rdx\n\t"
      "mulxq 0(%[a]), %[t0], %[t1]\n\t"
      "mulxq 8(%[a]), %[lo], %[t2]\n\t"
      "addq %[lo], %[t1]\n\t"
      "mulxq 16(%[a]), %[lo], %[t3]\n\t"
      "adcq %[lo], %[t2]\n\t"
      "mulxq 24(%[a]), %[lo], %[t4]\n\t"
      "adcq %[lo], %[t3]\n\t"
      "adcq $0, %[t4]\n\t"
      SKF_FMUL_ROW("8", "%[t1]", "%[t2]", "%[t3]", "%[t4]", "%[t5]")
      SKF_FMUL_ROW("16", "%[t2]", "%[t3]", "%[t4]", "%[t5]", "%[t6]")
      SKF_FMUL_ROW("24", "%[t3]", "%[t4]", "%[t5]", "%[t6]", "%[t7]")
      SKF_SQR_REDUCE("%[t0]", "%[t1]", "%[t2]", "%[t3]")
      SKF_SQR_REDUCE("%[t1]", "%[t2]", "%[t3]", "%[t0]")
      SKF_SQR_REDUCE("%[t2]", "%[t3]", "%[t0]", "%[t1]")
      SKF_SQR_REDUCE("%[t3]", "%[t0]", "%[t1]", "%[t2]")
      "xorl %%edx, %%edx\n\t"
      "addq %[t0], %[t4]\n\t"
      "adcq %[t1], %[t5]\n\t"
      "adcq %[t2], %[t6]\n\t"
      "adcq %[t3], %[t7]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %[t4], %[t0]\n\t"
      "movq %[t5], %[t1]\n\t"
      "movq %[t6], %[t2]\n\t"
      "movq %[t7], %[t3]\n\t"
      "movabsq $0xffffffff00000000, %[lo]\n\t"
      "movabsq $0xfffffffeffffffff, %[hi]\n\t"
      "subq $-1, %[t0]\n\t"
      "sbbq %[lo], %[t1]\n\t"
      "sbbq $-1, %[t2]\n\t"
      "sbbq %[hi], %[t3]\n\t"
      "sbbq $0, %%rdx\n\t"
      "cmovcq %[t4], %[t0]\n\t"
      "cmovcq %[t5], %[t1]\n\t"
      "cmovcq %[t6], %[t2]\n\t"
      "cmovcq %[t7], %[t3]\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
        [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi), "=&d"(dx)
      : [a] "r"(a.v), [b] "r"(b.v)
      : "cc", "memory");
  r.v[0] = t0;
  r.v[1] = t1;
  r.v[2] = t2;
  r.v[3] = t3;
}

SKF_INLINE void sc_mont_mul_adx(Fe& r, const Fe& a, const Fe& b) { mont_mul_adx(r, a, b, kMontN); }

// Jacobian point operations of verification as whole MULX/ADX routines
// (sm2_jacobian_adx.cpp): points are 12 limbs (X, Y, Z), affine points 8,
// Montgomery form, every value below p on the way in and out. Variable
// time: public data only.
extern "C" {
// r = 2^n p for n >= 1; p is a point of the curve other than the point at
// infinity; r may be p.
__attribute__((visibility("hidden"))) void skf_sm2_adx_jac_double(u64* r, const u64* p, u64 n);
// r = p + q for q with Z^2 and Z^3 appended (20 limbs), or q affine; p is
// not the point at infinity, r may be p. Return 1 without writing r when p
// and q have the same x (equal or opposite points), else 0.
__attribute__((visibility("hidden"))) int skf_sm2_adx_jac_add_cached(u64* r, const u64* p, const u64* q);
__attribute__((visibility("hidden"))) int skf_sm2_adx_jac_add_affine(u64* r, const u64* p, const u64* q);
// Co-Z addition: q (X, Y) and d on d's Z; r = q + d and d is moved onto
// r's Z (equal x gives Z = 0). r may be q, not d.
__attribute__((visibility("hidden"))) void skf_sm2_adx_jac_add_coz(u64* r, u64* d, const u64* q);
}

}  // namespace skfcrypto::detail
