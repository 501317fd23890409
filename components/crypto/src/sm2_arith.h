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

inline u64 add4(Fe& r, const Fe& a, const Fe& b) {
  unsigned char c = 0;
  c = _addcarry_u64(c, a.v[0], b.v[0], &r.v[0]);
  c = _addcarry_u64(c, a.v[1], b.v[1], &r.v[1]);
  c = _addcarry_u64(c, a.v[2], b.v[2], &r.v[2]);
  c = _addcarry_u64(c, a.v[3], b.v[3], &r.v[3]);
  return c;
}

inline u64 sub4(Fe& r, const Fe& a, const Fe& b) {
  unsigned char c = 0;
  c = _subborrow_u64(c, a.v[0], b.v[0], &r.v[0]);
  c = _subborrow_u64(c, a.v[1], b.v[1], &r.v[1]);
  c = _subborrow_u64(c, a.v[2], b.v[2], &r.v[2]);
  c = _subborrow_u64(c, a.v[3], b.v[3], &r.v[3]);
  return c;
}

// r = mask ? a : r  (mask all ones or zero)
inline void cmov(Fe& r, const Fe& a, u64 mask) {
  for (int i = 0; i < 4; ++i) r.v[i] = (r.v[i] & ~mask) | (a.v[i] & mask);
}

inline u64 is_zero_mask(const Fe& a) {
  u64 t = a.v[0] | a.v[1] | a.v[2] | a.v[3];
  return ((t | (0 - t)) >> 63) - 1;  // all ones when t == 0
}

inline u64 eq_mask(const Fe& a, const Fe& b) {
  Fe t;
  for (int i = 0; i < 4; ++i) t.v[i] = a.v[i] ^ b.v[i];
  return is_zero_mask(t);
}

// r = (a + b) mod m for a, b < m
inline void mod_add(Fe& r, const Fe& a, const Fe& b, const Fe& m) {
  Fe t, s;
  u64 c = add4(t, a, b);
  u64 bw = sub4(s, t, m);
  // t < m exactly when there was no carry and the subtraction borrowed.
  u64 keep_t = 0 - ((~c & bw) & 1);
  r = s;
  cmov(r, t, keep_t);
}

// r = (a - b) mod m for a, b < m
inline void mod_sub(Fe& r, const Fe& a, const Fe& b, const Fe& m) {
  Fe t, mm;
  u64 bw = sub4(t, a, b);
  u64 mask = 0 - bw;
  for (int i = 0; i < 4; ++i) mm.v[i] = m.v[i] & mask;
  add4(r, t, mm);
}

// Subtracts m once when a >= m (a < 2m).
inline void reduce_once(Fe& a, const Fe& m) {
  Fe s;
  u64 bw = sub4(s, a, m);
  cmov(a, s, bw - 1);
}

// ---- field modulo p

inline void fe_add(Fe& r, const Fe& a, const Fe& b) { mod_add(r, a, b, kPrime); }
inline void fe_sub(Fe& r, const Fe& a, const Fe& b) { mod_sub(r, a, b, kPrime); }

// One Montgomery step on the 5-limb accumulator t (t[0..4]); the multiplier
// is t[0] itself. Adds t0 * p and drops the zero low limb:
// t0 * p = t0 * 2^256 - t0 * 2^224 - t0 * 2^96 + t0 * 2^64 - t0.
// Written as additions of t0 * (p + 1) / 2^64 style terms to stay unsigned:
// (t + t0 * p) / 2^64 = t[1..4] + t0 * (p + 1) / 2^64,
// and (p + 1) / 2^64 = 2^192 - 2^160 - 2^32 + 1.
inline void fe_mont_mul(Fe& r, const Fe& a, const Fe& b) {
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

inline void fe_mul(Fe& r, const Fe& a, const Fe& b) { fe_mont_mul(r, a, b); }
inline void fe_sqr(Fe& r, const Fe& a) { fe_mont_mul(r, a, a); }

inline void fe_sqr_n(Fe& r, const Fe& a, int n) {
  r = a;
  for (int i = 0; i < n; ++i) fe_sqr(r, r);
}

inline void fe_to_mont(Fe& r, const Fe& a) { fe_mul(r, a, kRRp); }
inline void fe_from_mont(Fe& r, const Fe& a) {
  static constexpr Fe one = {{1, 0, 0, 0}};
  fe_mul(r, a, one);
}

// a^(p-2): p - 2 in bits from the top is 31 ones, a zero, 128 ones,
// 32 zeros, 62 ones, a zero and a one.
inline void fe_inv(Fe& r, const Fe& a) {
  Fe x2, x4, x8, x16, x24, x28, x30, x31, x32, t;
  fe_sqr(t, a);
  fe_mul(x2, t, a);
  fe_sqr_n(t, x2, 2);
  fe_mul(x4, t, x2);
  fe_sqr_n(t, x4, 4);
  fe_mul(x8, t, x4);
  fe_sqr_n(t, x8, 8);
  fe_mul(x16, t, x8);
  fe_sqr_n(t, x16, 8);
  fe_mul(x24, t, x8);
  fe_sqr_n(t, x24, 4);
  fe_mul(x28, t, x4);
  fe_sqr_n(t, x28, 2);
  fe_mul(x30, t, x2);
  fe_sqr(t, x30);
  fe_mul(x31, t, a);
  fe_sqr(t, x31);
  fe_mul(x32, t, a);

  t = x31;
  fe_sqr(t, t);  // the zero
  for (int i = 0; i < 4; ++i) {
    fe_sqr_n(t, t, 32);
    fe_mul(t, t, x32);
  }
  fe_sqr_n(t, t, 32);  // 32 zeros
  fe_sqr_n(t, t, 32);
  fe_mul(t, t, x32);
  fe_sqr_n(t, t, 30);
  fe_mul(t, t, x30);
  fe_sqr_n(t, t, 2);
  fe_mul(r, t, a);
}

// ---- scalars modulo n (general Montgomery multiplication)

inline void sc_mont_mul(Fe& r, const Fe& a, const Fe& b) {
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

inline void sc_to_mont(Fe& r, const Fe& a) { sc_mont_mul(r, a, kRRn); }
inline void sc_from_mont(Fe& r, const Fe& a) {
  static constexpr Fe one = {{1, 0, 0, 0}};
  sc_mont_mul(r, a, one);
}

// a^(n-2) in Montgomery form; the exponent is public, so a fixed 4-bit
// window over it leaks nothing about a.
inline void sc_inv_mont(Fe& r, const Fe& a) {
  static constexpr Fe e = {{0x53bbf40939d54121ull, 0x7203df6b21c6052bull, 0xffffffffffffffffull, 0xfffffffeffffffffull}};
  Fe tbl[16];
  tbl[0] = kOneN;
  tbl[1] = a;
  for (int i = 2; i < 16; ++i) sc_mont_mul(tbl[i], tbl[i - 1], a);
  Fe acc = kOneN;
  for (int i = 63; i >= 0; --i) {
    for (int s = 0; s < 4; ++s) sc_mont_mul(acc, acc, acc);
    unsigned nib = static_cast<unsigned>((e.v[i / 16] >> (4 * (i % 16))) & 15);
    if (nib) sc_mont_mul(acc, acc, tbl[nib]);
  }
  r = acc;
}

}  // namespace skfcrypto::detail
