// SM2 point arithmetic, key handling, signatures and public-key encryption.
//
// Points are kept in homogeneous projective coordinates (X : Y : Z), field
// elements in Montgomery form, and added with the complete formulas for
// short Weierstrass curves with a = -3 (Renes, Costello, Batina 2016). The
// formulas have no exceptional cases (doubling, inverse points and the point
// at infinity (0 : 1 : 0) all come out right), so constant-time code needs no
// special-casing.
//
// Fixed-base multiples of G come from a table of 37 windows of 7 bits, each
// holding 1..64 times 2^(7i) G in affine form; scalars are Booth-recoded into
// signed digits in [-64, 64]. Secret scalars read the whole window with masks;
// verification, which handles only public data, indexes the table directly.
#include "skfcrypto/sm2.h"

#include <cstring>
#include <vector>

#include "bytes.h"
#include "sm2_arith.h"
#include "skfcrypto/sm3.h"
#include "skfcrypto/util.h"

namespace skfcrypto::sm2 {

using namespace skfcrypto::detail;

const std::uint8_t kP[32] = {0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00,
                             0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const std::uint8_t kA[32] = {0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00,
                             0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfc};
const std::uint8_t kB[32] = {0x28, 0xe9, 0xfa, 0x9e, 0x9d, 0x9f, 0x5e, 0x34, 0x4d, 0x5a, 0x9e,
                             0x4b, 0xcf, 0x65, 0x09, 0xa7, 0xf3, 0x97, 0x89, 0xf5, 0x15, 0xab,
                             0x8f, 0x92, 0xdd, 0xbc, 0xbd, 0x41, 0x4d, 0x94, 0x0e, 0x93};
const std::uint8_t kN[32] = {0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                             0xff, 0xff, 0xff, 0xff, 0xff, 0x72, 0x03, 0xdf, 0x6b, 0x21, 0xc6,
                             0x05, 0x2b, 0x53, 0xbb, 0xf4, 0x09, 0x39, 0xd5, 0x41, 0x23};
const std::uint8_t kGx[32] = {0x32, 0xc4, 0xae, 0x2c, 0x1f, 0x19, 0x81, 0x19, 0x5f, 0x99, 0x04,
                              0x46, 0x6a, 0x39, 0xc9, 0x94, 0x8f, 0xe3, 0x0b, 0xbf, 0xf2, 0x66,
                              0x0b, 0xe1, 0x71, 0x5a, 0x45, 0x89, 0x33, 0x4c, 0x74, 0xc7};
const std::uint8_t kGy[32] = {0xbc, 0x37, 0x36, 0xa2, 0xf4, 0xf6, 0x77, 0x9c, 0x59, 0xbd, 0xce,
                              0xe3, 0x6b, 0x69, 0x21, 0x53, 0xd0, 0xa9, 0x87, 0x7c, 0xc6, 0x2a,
                              0x47, 0x40, 0x02, 0xdf, 0x32, 0xe5, 0x21, 0x39, 0xf0, 0xa0};

namespace {

// ------------------------------------------------------------ conversions

Fe from_bytes(const std::uint8_t b[32]) {
  Fe r;
  for (int i = 0; i < 4; ++i) r.v[i] = load_be64(b + 8 * (3 - i));
  return r;
}

void to_bytes(std::uint8_t b[32], const Fe& a) {
  for (int i = 0; i < 4; ++i) store_be64(b + 8 * (3 - i), a.v[i]);
}

// 1 when a < m
bool less_than(const Fe& a, const Fe& m) {
  Fe t;
  return sub4(t, a, m) != 0;
}

template <typename T>
void wipe(T& x) {
  secure_wipe(&x, sizeof x);
}

// ------------------------------------------------------------ points

struct Point {  // projective, Montgomery form
  Fe x, y, z;
};
struct Affine {  // Montgomery form
  Fe x, y;
};

const Fe kZero = {{0, 0, 0, 0}};
const Fe kB3 = [] {
  Fe t;
  fe_add(t, kBMont, kBMont);
  fe_add(t, t, kBMont);
  return t;
}();

Point infinity() { return Point{kZero, kOneP, kZero}; }

// Complete addition, a = -3 (Algorithm 4 of Renes-Costello-Batina).
void point_add(Point& r, const Point& p, const Point& q) {
  const Fe &X1 = p.x, &Y1 = p.y, &Z1 = p.z, &X2 = q.x, &Y2 = q.y, &Z2 = q.z;
  Fe t0, t1, t2, t3, t4, X3, Y3, Z3;
  fe_mul(t0, X1, X2);
  fe_mul(t1, Y1, Y2);
  fe_mul(t2, Z1, Z2);
  fe_add(t3, X1, Y1);
  fe_add(t4, X2, Y2);
  fe_mul(t3, t3, t4);
  fe_add(t4, t0, t1);
  fe_sub(t3, t3, t4);
  fe_add(t4, Y1, Z1);
  fe_add(X3, Y2, Z2);
  fe_mul(t4, t4, X3);
  fe_add(X3, t1, t2);
  fe_sub(t4, t4, X3);
  fe_add(X3, X1, Z1);
  fe_add(Y3, X2, Z2);
  fe_mul(X3, X3, Y3);
  fe_add(Y3, t0, t2);
  fe_sub(Y3, X3, Y3);
  fe_mul(Z3, kBMont, t2);
  fe_sub(X3, Y3, Z3);
  fe_add(Z3, X3, X3);
  fe_add(X3, X3, Z3);
  fe_sub(Z3, t1, X3);
  fe_add(X3, t1, X3);
  fe_mul(Y3, kBMont, Y3);
  fe_add(t1, t2, t2);
  fe_add(t2, t1, t2);
  fe_sub(Y3, Y3, t2);
  fe_sub(Y3, Y3, t0);
  fe_add(t1, Y3, Y3);
  fe_add(Y3, t1, Y3);
  fe_add(t1, t0, t0);
  fe_add(t0, t1, t0);
  fe_sub(t0, t0, t2);
  fe_mul(t1, t4, Y3);
  fe_mul(t2, t0, Y3);
  fe_mul(Y3, X3, Z3);
  fe_add(Y3, Y3, t2);
  fe_mul(X3, t3, X3);
  fe_sub(X3, X3, t1);
  fe_mul(Z3, t4, Z3);
  fe_mul(t1, t3, t0);
  fe_add(Z3, Z3, t1);
  r.x = X3;
  r.y = Y3;
  r.z = Z3;
}

// Complete mixed addition with an affine second operand that is not the
// point at infinity (Algorithm 5).
void point_add_affine(Point& r, const Point& p, const Affine& q) {
  const Fe &X1 = p.x, &Y1 = p.y, &Z1 = p.z, &X2 = q.x, &Y2 = q.y;
  Fe t0, t1, t2, t3, t4, X3, Y3, Z3;
  fe_mul(t0, X1, X2);
  fe_mul(t1, Y1, Y2);
  fe_add(t3, X2, Y2);
  fe_add(t4, X1, Y1);
  fe_mul(t3, t3, t4);
  fe_add(t4, t0, t1);
  fe_sub(t3, t3, t4);
  fe_mul(t4, Y2, Z1);
  fe_add(t4, t4, Y1);
  fe_mul(Y3, X2, Z1);
  fe_add(Y3, Y3, X1);
  fe_mul(Z3, kBMont, Z1);
  fe_sub(X3, Y3, Z3);
  fe_add(Z3, X3, X3);
  fe_add(X3, X3, Z3);
  fe_sub(Z3, t1, X3);
  fe_add(X3, t1, X3);
  fe_mul(Y3, kBMont, Y3);
  fe_add(t1, Z1, Z1);
  fe_add(t2, t1, Z1);
  fe_sub(Y3, Y3, t2);
  fe_sub(Y3, Y3, t0);
  fe_add(t1, Y3, Y3);
  fe_add(Y3, t1, Y3);
  fe_add(t1, t0, t0);
  fe_add(t0, t1, t0);
  fe_sub(t0, t0, t2);
  fe_mul(t1, t4, Y3);
  fe_mul(t2, t0, Y3);
  fe_mul(Y3, X3, Z3);
  fe_add(Y3, Y3, t2);
  fe_mul(X3, t3, X3);
  fe_sub(X3, X3, t1);
  fe_mul(Z3, t4, Z3);
  fe_mul(t1, t3, t0);
  fe_add(Z3, Z3, t1);
  r.x = X3;
  r.y = Y3;
  r.z = Z3;
}

// Complete doubling, a = -3 (Algorithm 6).
void point_double(Point& r, const Point& p) {
  const Fe &X = p.x, &Y = p.y, &Z = p.z;
  Fe t0, t1, t2, t3, X3, Y3, Z3;
  fe_sqr(t0, X);
  fe_sqr(t1, Y);
  fe_sqr(t2, Z);
  fe_mul(t3, X, Y);
  fe_add(t3, t3, t3);
  fe_mul(Z3, X, Z);
  fe_add(Z3, Z3, Z3);
  fe_mul(Y3, kBMont, t2);
  fe_sub(Y3, Y3, Z3);
  fe_add(X3, Y3, Y3);
  fe_add(Y3, X3, Y3);
  fe_sub(X3, t1, Y3);
  fe_add(Y3, t1, Y3);
  fe_mul(Y3, X3, Y3);
  fe_mul(X3, X3, t3);
  fe_add(t3, t2, t2);
  fe_add(t2, t2, t3);
  fe_mul(Z3, kBMont, Z3);
  fe_sub(Z3, Z3, t2);
  fe_sub(Z3, Z3, t0);
  fe_add(t3, Z3, Z3);
  fe_add(Z3, Z3, t3);
  fe_add(t3, t0, t0);
  fe_add(t0, t3, t0);
  fe_sub(t0, t0, t2);
  fe_mul(t0, t0, Z3);
  fe_add(Y3, Y3, t0);
  fe_mul(t0, Y, Z);
  fe_add(t0, t0, t0);
  fe_mul(Z3, t0, Z3);
  fe_sub(X3, X3, Z3);
  fe_mul(Z3, t0, t1);
  fe_add(Z3, Z3, Z3);
  fe_add(Z3, Z3, Z3);
  r.x = X3;
  r.y = Y3;
  r.z = Z3;
}

void cmov_point(Point& r, const Point& a, u64 mask) {
  cmov(r.x, a.x, mask);
  cmov(r.y, a.y, mask);
  cmov(r.z, a.z, mask);
}

void fe_cneg(Fe& y, u64 mask) {
  Fe n;
  fe_sub(n, kZero, y);
  cmov(y, n, mask);
}

// Affine coordinates (Montgomery form). Returns false for infinity.
bool to_affine(Affine& a, const Point& p) {
  if (is_zero_mask(p.z)) return false;
  Fe zi;
  fe_inv(zi, p.z);
  fe_mul(a.x, p.x, zi);
  fe_mul(a.y, p.y, zi);
  return true;
}

// y^2 == x^3 - 3x + b (Montgomery form inputs)
bool on_curve(const Affine& a) {
  Fe lhs, rhs, t;
  fe_sqr(lhs, a.y);
  fe_sqr(t, a.x);
  fe_mul(rhs, t, a.x);
  fe_add(t, a.x, a.x);
  fe_add(t, t, a.x);
  fe_sub(rhs, rhs, t);
  fe_add(rhs, rhs, kBMont);
  return eq_mask(lhs, rhs) != 0;
}

// Decodes and validates a public point given as big-endian bytes.
bool decode_point(Affine& a, const std::uint8_t pub[64]) {
  Fe x = from_bytes(pub), y = from_bytes(pub + 32);
  if (!less_than(x, kPrime) || !less_than(y, kPrime)) return false;
  fe_to_mont(a.x, x);
  fe_to_mont(a.y, y);
  return on_curve(a);
}

void encode_point(std::uint8_t out[64], const Affine& a) {
  Fe t;
  fe_from_mont(t, a.x);
  to_bytes(out, t);
  fe_from_mont(t, a.y);
  to_bytes(out + 32, t);
}

// ------------------------------------------------------------ fixed base

constexpr int kCombWindows = 37;
constexpr int kCombEntries = 64;

struct CombTable {
  Affine t[kCombWindows][kCombEntries];
};

const CombTable& comb() {
  static const CombTable* table = [] {
    auto* tbl = new CombTable;
    Affine g;
    fe_to_mont(g.x, from_bytes(kGx));
    fe_to_mont(g.y, from_bytes(kGy));
    std::vector<Point> pts(kCombWindows * kCombEntries);
    Point base{g.x, g.y, kOneP};
    for (int w = 0; w < kCombWindows; ++w) {
      pts[w * kCombEntries] = base;
      for (int j = 1; j < kCombEntries; ++j) point_add(pts[w * kCombEntries + j], pts[w * kCombEntries + j - 1], base);
      for (int d = 0; d < 7; ++d) point_double(base, base);
    }
    // One inversion for all: prefix products of the Z coordinates.
    std::size_t n = pts.size();
    std::vector<Fe> prefix(n);
    prefix[0] = pts[0].z;
    for (std::size_t i = 1; i < n; ++i) fe_mul(prefix[i], prefix[i - 1], pts[i].z);
    Fe inv;
    fe_inv(inv, prefix[n - 1]);
    for (std::size_t i = n; i-- > 0;) {
      Fe zi;
      if (i > 0) {
        fe_mul(zi, inv, prefix[i - 1]);
        fe_mul(inv, inv, pts[i].z);
      } else {
        zi = inv;
      }
      Affine& a = tbl->t[i / kCombEntries][i % kCombEntries];
      fe_mul(a.x, pts[i].x, zi);
      fe_mul(a.y, pts[i].y, zi);
    }
    return tbl;
  }();
  return *table;
}

// Booth digit of window i (bits 7i-1 .. 7i+6) of a 256-bit scalar given as
// little-endian limbs: returns the magnitude (0..64), sets *neg.
inline unsigned booth_digit(const Fe& k, int i, u64* neg) {
  int lo = 7 * i - 1;
  u64 w;
  if (lo < 0) {
    w = (k.v[0] << 1) & 0xff;
  } else {
    int limb = lo / 64, off = lo % 64;
    w = k.v[limb] >> off;
    if (off > 56 && limb < 3) w |= k.v[limb + 1] << (64 - off);
    w &= 0xff;
  }
  std::int64_t d = static_cast<std::int64_t>((w >> 1) + (w & 1)) - static_cast<std::int64_t>((w >> 7) << 7);
  u64 m = static_cast<u64>(d >> 63);
  *neg = m;
  return static_cast<unsigned>((static_cast<u64>(d) ^ m) - m);
}

// Reads entry mag-1 of a window touching every entry (zero when mag is 0).
void comb_select(Affine& out, const Affine* row, unsigned mag) {
  Fe x = kZero, y = kZero;
  for (unsigned j = 0; j < kCombEntries; ++j) {
    u64 m = 0 - static_cast<u64>((j + 1) == mag);
    for (int l = 0; l < 4; ++l) {
      x.v[l] |= row[j].x.v[l] & m;
      y.v[l] |= row[j].y.v[l] & m;
    }
  }
  out.x = x;
  out.y = y;
}

// k * G in constant time; k < n.
void mul_base_ct(Point& r, const Fe& k) {
  const CombTable& t = comb();
  Point acc = infinity();
  for (int i = 0; i < kCombWindows; ++i) {
    u64 neg;
    unsigned mag = booth_digit(k, i, &neg);
    Affine q;
    comb_select(q, t.t[i], mag);
    fe_cneg(q.y, neg);
    Point sum;
    point_add_affine(sum, acc, q);
    u64 nonzero = 0 - static_cast<u64>(mag != 0);
    cmov_point(acc, sum, nonzero);
  }
  r = acc;
  wipe(acc);
}

// k * G for a public k (verification only).
void mul_base_vartime(Point& r, const Fe& k) {
  const CombTable& t = comb();
  Point acc = infinity();
  for (int i = 0; i < kCombWindows; ++i) {
    u64 neg;
    unsigned mag = booth_digit(k, i, &neg);
    if (mag == 0) continue;
    Affine q = t.t[i][mag - 1];
    if (neg) fe_sub(q.y, kZero, q.y);
    point_add_affine(acc, acc, q);
  }
  r = acc;
}

// ------------------------------------------------------------ variable base

// k * P in constant time with signed 5-bit windows; P is a valid affine
// point and `blind` a nonzero field element (Montgomery form) that scales
// the projective start.
void mul_ct(Point& r, const Fe& k, const Affine& p, const Fe& blind) {
  Point tbl[16];
  tbl[0].z = blind;
  fe_mul(tbl[0].x, p.x, blind);
  fe_mul(tbl[0].y, p.y, blind);
  point_double(tbl[1], tbl[0]);
  for (int i = 2; i < 16; ++i) point_add(tbl[i], tbl[i - 1], tbl[0]);

  Point acc = infinity();
  for (int i = 51; i >= 0; --i) {
    for (int d = 0; d < 5; ++d) point_double(acc, acc);
    // Booth digit of bits 5i-1 .. 5i+4
    int lo = 5 * i - 1;
    u64 w;
    if (lo < 0) {
      w = (k.v[0] << 1) & 0x3f;
    } else {
      int limb = lo / 64, off = lo % 64;
      w = limb < 4 ? k.v[limb] >> off : 0;
      if (off > 58 && limb < 3) w |= k.v[limb + 1] << (64 - off);
      w &= 0x3f;
    }
    std::int64_t d = static_cast<std::int64_t>((w >> 1) + (w & 1)) - static_cast<std::int64_t>((w >> 5) << 5);
    u64 neg = static_cast<u64>(d >> 63);
    unsigned mag = static_cast<unsigned>((static_cast<u64>(d) ^ neg) - neg);
    Point q = infinity();
    for (unsigned j = 0; j < 16; ++j) cmov_point(q, tbl[j], 0 - static_cast<u64>(j + 1 == mag));
    fe_cneg(q.y, neg);
    point_add(acc, acc, q);  // adding infinity (mag 0) is fine: complete formulas
  }
  r = acc;
  wipe(acc);
  secure_wipe(tbl, sizeof tbl);
}

// k * P for public data: width-5 NAF with the odd multiples P .. 15P.
void mul_vartime(Point& r, const Fe& k, const Affine& p) {
  Point odd[8];
  odd[0] = Point{p.x, p.y, kOneP};
  Point p2;
  point_double(p2, odd[0]);
  for (int i = 1; i < 8; ++i) point_add(odd[i], odd[i - 1], p2);

  // NAF digits of k (at most 257).
  signed char naf[258] = {};
  Fe t = k;
  int len = 0;
  while (!is_zero_mask(t) && len < 258) {
    int digit = 0;
    if (t.v[0] & 1) {
      digit = static_cast<int>(t.v[0] & 31);
      if (digit > 16) digit -= 32;
      Fe dd = {{static_cast<u64>(digit < 0 ? -digit : digit), 0, 0, 0}};
      if (digit > 0)
        sub4(t, t, dd);
      else
        add4(t, t, dd);  // k < n < 2^256 - 16, so no overflow
    }
    naf[len++] = static_cast<signed char>(digit);
    // t >>= 1
    for (int l = 0; l < 3; ++l) t.v[l] = (t.v[l] >> 1) | (t.v[l + 1] << 63);
    t.v[3] >>= 1;
  }
  Point acc = infinity();
  for (int i = len - 1; i >= 0; --i) {
    point_double(acc, acc);
    int d = naf[i];
    if (d > 0) {
      point_add(acc, acc, odd[d >> 1]);
    } else if (d < 0) {
      Point q = odd[(-d) >> 1];
      fe_sub(q.y, kZero, q.y);
      point_add(acc, acc, q);
    }
  }
  r = acc;
}

// ------------------------------------------------------------ scalars

// Reduces a value below 2^256 once modulo n (enough since 2^256 < 2n).
Fe sc_reduce(const Fe& a) {
  Fe r = a;
  reduce_once(r, kOrder);
  return r;
}

void sc_add(Fe& r, const Fe& a, const Fe& b) { mod_add(r, a, b, kOrder); }
void sc_sub(Fe& r, const Fe& a, const Fe& b) { mod_sub(r, a, b, kOrder); }

void sc_mul(Fe& r, const Fe& a, const Fe& b) {  // plain (non-Montgomery) values
  Fe am;
  sc_to_mont(am, a);
  sc_mont_mul(r, am, b);  // a*R * b / R = a*b
}

}  // namespace

// ------------------------------------------------------------ public API

void reduce_once_mod_n(const std::uint8_t in[32], std::uint8_t out[32]) {
  Fe a = sc_reduce(from_bytes(in));
  to_bytes(out, a);
  wipe(a);
}

bool derive_public(const std::uint8_t d[32], std::uint8_t pub[64]) {
  Fe k = sc_reduce(from_bytes(d));
  bool ok = !is_zero_mask(k);
  Point p;
  mul_base_ct(p, k);
  Affine a;
  ok = to_affine(a, p) && ok;
  if (ok) encode_point(pub, a);
  wipe(k);
  wipe(p);
  return ok;
}

bool public_key_valid(const std::uint8_t pub[64]) {
  Affine a;
  return decode_point(a, pub);
}

bool compute_z(const std::uint8_t* id, std::size_t idlen, const std::uint8_t pub[64], std::uint8_t z[32]) {
  if (idlen > kIdMaxBytes) return false;
  std::uint8_t entl[2] = {static_cast<std::uint8_t>((idlen * 8) >> 8), static_cast<std::uint8_t>(idlen * 8)};
  Sm3 h;
  h.update(entl, 2);
  h.update(id, idlen);
  h.update(kA, 32);
  h.update(kB, 32);
  h.update(kGx, 32);
  h.update(kGy, 32);
  h.update(pub, 64);
  h.finish(z);
  return true;
}

bool compute_e(const std::uint8_t* id, std::size_t idlen, const std::uint8_t pub[64], const std::uint8_t* msg,
               std::size_t msglen, std::uint8_t e[32]) {
  std::uint8_t z[32];
  if (!compute_z(id, idlen, pub, z)) return false;
  Sm3 h;
  h.update(z, 32);
  h.update(msg, msglen);
  h.finish(e);
  return true;
}

SignStatus sign_digest(const std::uint8_t e_bytes[32], const std::uint8_t d_bytes[32], const std::uint8_t k_bytes[32],
                       std::uint8_t sig[64]) {
  Fe d = sc_reduce(from_bytes(d_bytes));
  Fe k = sc_reduce(from_bytes(k_bytes));
  Fe e = sc_reduce(from_bytes(e_bytes));
  Fe one = {{1, 0, 0, 0}};
  Fe d1;
  sc_add(d1, d, one);  // 1 + d, zero exactly when d = n - 1
  SignStatus status = SignStatus::kOk;
  if (is_zero_mask(d) || is_zero_mask(d1)) status = SignStatus::kBadKey;
  else if (is_zero_mask(k)) status = SignStatus::kBadNonce;

  Fe r = kZero, s = kZero;
  if (status == SignStatus::kOk) {
    Point p;
    mul_base_ct(p, k);
    Affine a;
    to_affine(a, p);  // k in [1, n-1]: never infinity
    Fe x1;
    fe_from_mont(x1, a.x);
    x1 = sc_reduce(x1);
    sc_add(r, e, x1);
    Fe rk;
    sc_add(rk, r, k);
    if (is_zero_mask(r) || is_zero_mask(rk)) {
      status = SignStatus::kRetryNonce;
    } else {
      // s = (1 + d)^-1 * (k - r * d)
      Fe rd, kmrd, d1m, inv;
      sc_mul(rd, r, d);
      sc_sub(kmrd, k, rd);
      sc_to_mont(d1m, d1);
      sc_inv_mont(inv, d1m);          // (1+d)^-1 * R
      sc_mont_mul(s, inv, kmrd);      // (1+d)^-1 * (k - r d)
      if (is_zero_mask(s)) status = SignStatus::kRetryNonce;
      wipe(rd);
      wipe(kmrd);
      wipe(d1m);
      wipe(inv);
    }
    wipe(p);
    wipe(a);
    wipe(x1);
    wipe(rk);
  }
  if (status == SignStatus::kOk) {
    to_bytes(sig, r);
    to_bytes(sig + 32, s);
  }
  wipe(d);
  wipe(k);
  wipe(d1);
  wipe(s);
  return status;
}

bool sign_digest_random(const std::uint8_t e[32], const std::uint8_t d[32], std::uint8_t sig[64]) {
  std::uint8_t k[32];
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (!random_bytes(k, sizeof k)) break;
    SignStatus st = sign_digest(e, d, k, sig);
    if (st == SignStatus::kOk) {
      secure_wipe(k, sizeof k);
      return true;
    }
    if (st == SignStatus::kBadKey) break;
  }
  secure_wipe(k, sizeof k);
  return false;
}

bool verify_digest(const std::uint8_t e_bytes[32], const std::uint8_t sig[64], const std::uint8_t pub[64]) {
  Fe r = from_bytes(sig), s = from_bytes(sig + 32);
  if (is_zero_mask(r) || is_zero_mask(s) || !less_than(r, kOrder) || !less_than(s, kOrder)) return false;
  Affine p;
  if (!decode_point(p, pub)) return false;
  Fe t;
  sc_add(t, r, s);
  if (is_zero_mask(t)) return false;
  Point a, b;
  mul_base_vartime(a, s);
  mul_vartime(b, t, p);
  point_add(a, a, b);
  if (is_zero_mask(a.z)) return false;
  // x1 = X / Z must satisfy (e + x1) mod n == r, i.e. x1 is (r - e) mod n or
  // that plus n (when still below p). Compare X with c * Z, no inversion.
  Fe e = sc_reduce(from_bytes(e_bytes));
  Fe c;
  sc_sub(c, r, e);
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      Fe c2;
      if (add4(c2, c, kOrder) || !less_than(c2, kPrime)) break;
      c = c2;
    }
    Fe cm, cz;
    fe_to_mont(cm, c);
    fe_mul(cz, cm, a.z);
    if (eq_mask(cz, a.x)) return true;
  }
  return false;
}

CryptStatus encrypt(const std::uint8_t pub[64], const std::uint8_t k_bytes[32], const std::uint8_t* msg,
                    std::size_t len, std::uint8_t* out) {
  Affine pb;
  if (!decode_point(pb, pub)) return CryptStatus::kBadKey;
  Fe k = sc_reduce(from_bytes(k_bytes));
  if (is_zero_mask(k)) return CryptStatus::kBadNonce;
  Point c1, s;
  mul_base_ct(c1, k);
  mul_ct(s, k, pb, kOneP);
  Affine c1a, sa;
  to_affine(c1a, c1);
  CryptStatus st = CryptStatus::kOk;
  std::uint8_t xy[64];
  if (!to_affine(sa, s)) {
    st = CryptStatus::kInfinity;
  } else {
    encode_point(xy, sa);
    // Keystream straight into the C2 area, then XOR the message in.
    std::uint8_t* c2 = out + kCipherOverhead;
    kdf_sm3(xy, 64, c2, len);
    std::uint8_t any = 0;
    for (std::size_t i = 0; i < len; ++i) any |= c2[i];
    if (len > 0 && any == 0) {
      st = CryptStatus::kZeroKeystream;
      secure_wipe(c2, len);
    } else {
      out[0] = 0x04;
      encode_point(out + 1, c1a);
      Sm3 h;
      h.update(xy, 32);
      h.update(msg, len);
      h.update(xy + 32, 32);
      h.finish(out + 65);
      for (std::size_t i = 0; i < len; ++i) c2[i] ^= msg[i];
    }
  }
  secure_wipe(xy, sizeof xy);
  wipe(k);
  wipe(s);
  wipe(sa);
  return st;
}

CryptStatus decrypt(const std::uint8_t d_bytes[32], const std::uint8_t* in, std::size_t inlen, std::uint8_t* out) {
  if (inlen <= kCipherOverhead) return CryptStatus::kBadLength;
  Affine c1;
  if (!decode_point(c1, in + 1)) return CryptStatus::kBadPoint;
  Fe d = sc_reduce(from_bytes(d_bytes));
  if (is_zero_mask(d)) return CryptStatus::kBadKey;
  std::size_t len = inlen - kCipherOverhead;
  Fe blind;
  std::uint8_t rnd[32];
  random_bytes(rnd, sizeof rnd);
  blind = from_bytes(rnd);
  reduce_once(blind, kPrime);
  if (is_zero_mask(blind)) blind = kOneP;
  Point s;
  mul_ct(s, d, c1, blind);
  Affine sa;
  CryptStatus st = CryptStatus::kOk;
  std::uint8_t xy[64];
  if (!to_affine(sa, s)) {
    st = CryptStatus::kInfinity;
  } else {
    encode_point(xy, sa);
    kdf_sm3(xy, 64, out, len);
    std::uint8_t any = 0;
    for (std::size_t i = 0; i < len; ++i) any |= out[i];
    if (any == 0) {
      st = CryptStatus::kZeroKeystream;
    } else {
      const std::uint8_t* c2 = in + kCipherOverhead;
      for (std::size_t i = 0; i < len; ++i) out[i] ^= c2[i];
      std::uint8_t c3[32];
      Sm3 h;
      h.update(xy, 32);
      h.update(out, len);
      h.update(xy + 32, 32);
      h.finish(c3);
      if (ct_memcmp(c3, in + 65, 32) != 0) st = CryptStatus::kHashMismatch;
    }
    if (st != CryptStatus::kOk) secure_wipe(out, len);
  }
  secure_wipe(xy, sizeof xy);
  secure_wipe(rnd, sizeof rnd);
  wipe(d);
  wipe(s);
  wipe(sa);
  wipe(blind);
  return st;
}

bool shared_point(const std::uint8_t d_bytes[32], const std::uint8_t pub[64], const std::uint8_t* blind_bytes,
                  std::uint8_t out[64]) {
  Affine p;
  if (!decode_point(p, pub)) return false;
  Fe d = sc_reduce(from_bytes(d_bytes));
  if (is_zero_mask(d)) return false;
  Fe blind = kOneP;
  if (blind_bytes != nullptr) {
    Fe b = from_bytes(blind_bytes);
    reduce_once(b, kPrime);
    if (!is_zero_mask(b)) fe_to_mont(blind, b);
  }
  Point s;
  mul_ct(s, d, p, blind);
  Affine a;
  bool ok = to_affine(a, s);
  if (ok) encode_point(out, a);
  wipe(d);
  wipe(s);
  wipe(a);
  wipe(blind);
  return ok;
}

}  // namespace skfcrypto::sm2
