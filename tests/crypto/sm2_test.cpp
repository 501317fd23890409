#include <gtest/gtest.h>

#include <cstring>

#include "skfcrypto/sm2.h"
#include "skfcrypto/sm3.h"
#include "sm2_oracle.h"
#include "testutil.h"

using ct::ascii;
using ct::Bytes;
using ct::hex;
using ct::tohex;
namespace sm2 = skfcrypto::sm2;

namespace {

const oracle::Curve& curve() {
  static oracle::Curve c;
  return c;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A private key in [1, n-2] from the generator.
Bytes random_key(ct::Gen& g) {
  for (;;) {
    Bytes d = g.bytes(32);
    oracle::Bn b(d), nm2;
    BN_sub(nm2.b, curve().n(), BN_value_one());
    if (!BN_is_zero(b.b) && BN_cmp(b.b, nm2.b) < 0) return d;
  }
}

Bytes derive(const Bytes& d) {
  Bytes pub(64);
  EXPECT_TRUE(sm2::derive_public(d.data(), pub.data()));
  return pub;
}

// Every test below runs once per field-arithmetic implementation.
class Sm2Arith : public ::testing::TestWithParam<sm2::Impl> {
 protected:
  void SetUp() override {
    if (!sm2::select_impl(GetParam())) GTEST_SKIP() << "not available on this CPU";
  }
  void TearDown() override { sm2::select_impl(sm2::Impl::kAuto); }
};

// ---------------------------------------------------------------- published

const Bytes kD = hex("3945208f7b2144b13f36e38ac6d39f95889393692860b51a42fb81ef4df7c5b8");
const Bytes kK = hex("59276e27d506861a16680f3ad9c02dccef3cc1fa3cdbe4ce6d54b80deac1bc21");

TEST_P(Sm2Arith, PublishedSignatureExample) {
  Bytes pub = derive(kD);
  EXPECT_EQ("09f9df311e5421a150dd7d161e4bc5c672179fad1833fc076bb08ff356f35020"
            "ccea490ce26775a52dc6ea718cc1aa600aed05fbf35e084a6632f6072da9ad13",
            tohex(pub));
  Bytes id = ascii("1234567812345678"), msg = ascii("message digest");
  Bytes z(32), e(32);
  ASSERT_TRUE(sm2::compute_z(id.data(), id.size(), pub.data(), z.data()));
  EXPECT_EQ("b2e14c5c79c6df5b85f4fe7ed8db7a262b9da7e07ccb0ea9f4747b8ccda8a4f3", tohex(z));
  ASSERT_TRUE(sm2::compute_e(id.data(), id.size(), pub.data(), msg.data(), msg.size(), e.data()));
  EXPECT_EQ("f0b43e94ba45accaace692ed534382eb17e6ab5a19ce7b31f4486fdfc0d28640", tohex(e));
  Bytes sig(64);
  ASSERT_EQ(sm2::SignStatus::kOk, sm2::sign_digest(e.data(), kD.data(), kK.data(), sig.data()));
  EXPECT_EQ("f5a03b0648d2c4630eeac513e1bb81a15944da3827d5b74143ac7eaceee720b3"
            "b1b6aa29df212fd8763182bc0d421ca1bb9038fd1f7f42d4840b69c485bbc1aa",
            tohex(sig));
  EXPECT_TRUE(sm2::verify_digest(e.data(), sig.data(), pub.data()));
}

TEST_P(Sm2Arith, PublishedEncryptionExample) {
  Bytes pub = derive(kD);
  Bytes msg = ascii("encryption standard");
  Bytes c(sm2::kCipherOverhead + msg.size());
  ASSERT_EQ(sm2::CryptStatus::kOk, sm2::encrypt(pub.data(), kK.data(), msg.data(), msg.size(), c.data()));
  EXPECT_EQ("04"
            "04ebfc718e8d1798620432268e77feb6415e2ede0e073c0f4f640ecd2e149a73"
            "e858f9d81e5430a57b36daab8f950a3c64e6ee6a63094d99283aff767e124df0"
            "59983c18f809e262923c53aec295d30383b54e39d609d160afcb1908d0bd8766"
            "21886ca989ca9c7d58087307ca93092d651efa",
            tohex(c));
  Bytes back(msg.size());
  ASSERT_EQ(sm2::CryptStatus::kOk, sm2::decrypt(kD.data(), c.data(), c.size(), back.data()));
  EXPECT_EQ(tohex(msg), tohex(back));
}

// ---------------------------------------------------------------- scalar mult

// Scalars that stress the window recoding: small values, values near n,
// long runs of ones and zeros, single bits at window edges.
std::vector<Bytes> edge_scalars() {
  std::vector<Bytes> v;
  const Bytes n = curve().order();
  auto small = [](unsigned x) {
    Bytes b(32, 0);
    b[31] = static_cast<std::uint8_t>(x);
    b[30] = static_cast<std::uint8_t>(x >> 8);
    return b;
  };
  for (unsigned x : {1u, 2u, 3u, 63u, 64u, 65u, 127u, 128u, 129u, 255u, 256u}) v.push_back(small(x));
  for (unsigned x : {1u, 2u, 3u, 64u, 65u}) v.push_back(curve().sub(n, small(x)));
  for (int bit : {6, 7, 13, 14, 251, 252, 253, 254, 255}) {
    Bytes b(32, 0);
    b[31 - bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
    v.push_back(b);
  }
  Bytes ones(32, 0xff);
  v.push_back(curve().sub(ones, n));  // 2^256 - 1 - n
  Bytes alt(32, 0x55), alt2(32, 0xaa);
  v.push_back(alt);
  v.push_back(curve().sub(alt2, n));
  Bytes top(32, 0);
  top[0] = 0x7f;
  std::memset(top.data() + 1, 0xff, 31);
  v.push_back(top);
  return v;
}

// a * b / 2^256 mod p computed with OpenSSL's big numbers.
Bytes ref_mont_mul(const Bytes& a, const Bytes& b) {
  oracle::Bn x(a), y(b), p(Bytes(sm2::kP, sm2::kP + 32)), rinv, r, two, e;
  BN_CTX* ctx = BN_CTX_new();
  BN_set_word(two.b, 2);
  BN_set_word(e.b, 256);
  BN_mod_exp(rinv.b, two.b, e.b, p.b, ctx);
  BN_mod_inverse(rinv.b, rinv.b, p.b, ctx);
  BN_mod_mul(r.b, x.b, y.b, p.b, ctx);
  BN_mod_mul(r.b, r.b, rinv.b, p.b, ctx);
  BN_CTX_free(ctx);
  return r.bytes();
}

// Field elements whose limbs sit at the carry boundaries: all ones, one
// below p, powers of two at the limb and half-limb edges, and the limb
// patterns of p itself.
std::vector<Bytes> edge_field_elements() {
  const Bytes p(sm2::kP, sm2::kP + 32);
  auto below_p = [&](unsigned x) {
    oracle::Bn a(p), s;
    BN_sub_word(a.b, x);
    return a.bytes();
  };
  std::vector<Bytes> v = {Bytes(32, 0), below_p(1), below_p(2), below_p(0xffffffffu), below_p(0x80000000u)};
  for (int bit : {0, 1, 31, 32, 63, 64, 95, 96, 127, 128, 159, 160, 191, 192, 223, 224, 254, 255}) {
    Bytes b(32, 0);
    b[31 - bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
    v.push_back(b);
  }
  for (const char* h : {"fffffffeffffffffffffffffffffffffffffffff00000000fffffffffffffffe",
                        "00000000ffffffff00000000ffffffff00000000ffffffff00000000ffffffff",
                        "ffffffff00000000ffffffff00000000ffffffff00000000ffffffff00000000",
                        "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
                        "fffffffe00000000ffffffffffffffffffffffff000000000000000000000001",
                        "0000000000000000000000000000000000000000000000010000000000000000",
                        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"}) {
    Bytes b = hex(h);
    oracle::Bn x(b), pp(p);
    if (BN_cmp(x.b, pp.b) < 0) v.push_back(b);
  }
  return v;
}

// Every multiplication and squaring path against OpenSSL: all pairs of the
// edge values (squares included) and random values.
TEST_P(Sm2Arith, FieldProductsMatchOpenSsl) {
  ct::Gen g(0x6670);
  std::vector<Bytes> v = edge_field_elements();
  const Bytes p(sm2::kP, sm2::kP + 32);
  for (int i = 0; i < 200; ++i) {
    Bytes b = g.bytes(32);
    oracle::Bn x(b), pp(p);
    if (BN_cmp(x.b, pp.b) < 0) v.push_back(b);
  }
  Bytes out(32);
  for (const Bytes& a : v) {
    ASSERT_TRUE(sm2::field_mont_sqr(a.data(), out.data()));
    ASSERT_EQ(tohex(ref_mont_mul(a, a)), tohex(out)) << "square of " << tohex(a);
    for (std::size_t j = 0; j < v.size(); j += (j < 40 ? 1 : 17)) {
      ASSERT_TRUE(sm2::field_mont_mul(a.data(), v[j].data(), out.data()));
      ASSERT_EQ(tohex(ref_mont_mul(a, v[j])), tohex(out)) << tohex(a) << " * " << tohex(v[j]);
    }
  }
  EXPECT_FALSE(sm2::field_mont_sqr(p.data(), out.data())) << "p itself is not a field element";
  EXPECT_FALSE(sm2::field_mont_mul(v[1].data(), p.data(), out.data()));
}

// The inversion's exponentiation chain (hundreds of squarings in a row, the
// first place a mistranslated multiplication shows) against OpenSSL.
TEST_P(Sm2Arith, FieldInversionMatchesOpenSsl) {
  ct::Gen g(0x1e5);
  const Bytes p(sm2::kP, sm2::kP + 32);
  std::vector<Bytes> v = edge_field_elements();
  for (int i = 0; i < 40; ++i) v.push_back(g.bytes(32));
  BN_CTX* ctx = BN_CTX_new();
  Bytes out(32);
  for (const Bytes& a : v) {
    oracle::Bn x(a), pp(p), r;
    if (BN_is_zero(x.b) || BN_cmp(x.b, pp.b) >= 0) {
      EXPECT_FALSE(sm2::field_inv(a.data(), out.data())) << tohex(a);
      continue;
    }
    ASSERT_TRUE(sm2::field_inv(a.data(), out.data()));
    ASSERT_NE(nullptr, BN_mod_inverse(r.b, x.b, pp.b, ctx));
    ASSERT_EQ(tohex(r.bytes()), tohex(out)) << "inverse of " << tohex(a);
  }
  BN_CTX_free(ctx);
}

// The binary-GCD inversion (public values and blinded secrets) and the
// exponentiations, modulo p and modulo n, against OpenSSL. Besides the edge
// values: values whose top bits match the modulus's far down (the 64-bit
// stand-ins of the GCD then compare nearly equal values and may take the
// wrong branch, which the full update must undo), small values and powers
// of two (long runs of halvings), and Fibonacci numbers and their
// neighbours of the modulus (many rounds of near-equal subtractions).
TEST_P(Sm2Arith, ModularInversionMatchesOpenSsl) {
  ct::Gen g(0x9cd);
  BN_CTX* ctx = BN_CTX_new();
  for (bool order : {false, true}) {
    const Bytes m = order ? curve().order() : Bytes(sm2::kP, sm2::kP + 32);
    oracle::Bn mm(m);
    auto bn_bytes = [](const BIGNUM* x) {
      Bytes b(32);
      BN_bn2binpad(x, b.data(), 32);
      return b;
    };
    std::vector<Bytes> v = edge_field_elements();
    v.push_back(m);
    for (int k : {0, 1, 2, 31, 32, 33, 63, 64, 65, 100, 128, 192, 222, 223}) {
      oracle::Bn t, pw;
      BN_set_word(pw.b, 1);
      BN_lshift(pw.b, pw.b, k);
      BN_sub(t.b, mm.b, pw.b);  // m - 2^k
      v.push_back(bn_bytes(t.b));
      BN_rshift(t.b, mm.b, k + 1);  // m / 2^(k+1)
      v.push_back(bn_bytes(t.b));
    }
    {
      oracle::Bn t;
      BN_copy(t.b, mm.b);
      BN_add_word(t.b, 1);
      BN_rshift1(t.b, t.b);  // (m + 1) / 2, the inverse of 2
      v.push_back(bn_bytes(t.b));
      BN_div_word(t.b, 3);
      v.push_back(bn_bytes(t.b));
    }
    oracle::Bn f0, f1, t;
    BN_set_word(f0.b, 1);
    BN_set_word(f1.b, 2);
    while (BN_num_bits(f1.b) < 256) {
      v.push_back(bn_bytes(f1.b));
      BN_sub(t.b, mm.b, f1.b);
      v.push_back(bn_bytes(t.b));
      BN_add(t.b, f0.b, f1.b);
      BN_copy(f0.b, f1.b);
      BN_copy(f1.b, t.b);
    }
    for (int i = 0; i < 300; ++i) v.push_back(g.bytes(32));
    Bytes fast(32), slow(32);
    for (const Bytes& a : v) {
      oracle::Bn x(a), r;
      bool valid = !BN_is_zero(x.b) && BN_cmp(x.b, mm.b) < 0;
      ASSERT_EQ(valid, sm2::mod_inverse(a.data(), order, true, fast.data())) << tohex(a);
      ASSERT_EQ(valid, sm2::mod_inverse(a.data(), order, false, slow.data())) << tohex(a);
      if (!valid) continue;
      ASSERT_NE(nullptr, BN_mod_inverse(r.b, x.b, mm.b, ctx));
      ASSERT_EQ(tohex(bn_bytes(r.b)), tohex(fast)) << "binary GCD, inverse of " << tohex(a) << " mod " << tohex(m);
      ASSERT_EQ(tohex(bn_bytes(r.b)), tohex(slow)) << "exponentiation, inverse of " << tohex(a) << " mod " << tohex(m);
    }
  }
  BN_CTX_free(ctx);
}

// ---------------------------------------------------------------- Jacobian

// Montgomery form (a * 2^256 mod p) and back, for the Jacobian hooks.
Bytes to_mont(const Bytes& a) {
  oracle::Bn x(a), pp(Bytes(sm2::kP, sm2::kP + 32)), r;
  BN_lshift(r.b, x.b, 256);
  BN_mod(r.b, r.b, pp.b, curve().ctx());
  return r.bytes();
}

// x || y of a Jacobian point in Montgomery form; empty for Z = 0.
Bytes jacobian_to_affine(const Bytes& jac) {
  BN_CTX* ctx = curve().ctx();
  oracle::Bn pp(Bytes(sm2::kP, sm2::kP + 32)), rinv, x(Bytes(jac.begin(), jac.begin() + 32)),
      y(Bytes(jac.begin() + 32, jac.begin() + 64)), z(Bytes(jac.begin() + 64, jac.end())), zi, t;
  if (BN_is_zero(z.b)) return {};
  BN_set_word(t.b, 1);
  BN_lshift(t.b, t.b, 256);
  BN_mod_inverse(rinv.b, t.b, pp.b, ctx);
  for (BIGNUM* c : {x.b, y.b, z.b}) BN_mod_mul(c, c, rinv.b, pp.b, ctx);
  BN_mod_inverse(zi.b, z.b, pp.b, ctx);
  BN_mod_sqr(t.b, zi.b, pp.b, ctx);
  BN_mod_mul(x.b, x.b, t.b, pp.b, ctx);
  BN_mod_mul(t.b, t.b, zi.b, pp.b, ctx);
  BN_mod_mul(y.b, y.b, t.b, pp.b, ctx);
  return cat(x.bytes(), y.bytes());
}

// The affine point x || y (plain) as Jacobian coordinates with Z = z (plain),
// all in Montgomery form.
Bytes affine_to_jacobian(const Bytes& xy, const Bytes& z) {
  BN_CTX* ctx = curve().ctx();
  oracle::Bn pp(Bytes(sm2::kP, sm2::kP + 32)), x(Bytes(xy.begin(), xy.begin() + 32)),
      y(Bytes(xy.begin() + 32, xy.end())), zz(z), t;
  BN_mod_sqr(t.b, zz.b, pp.b, ctx);
  BN_mod_mul(x.b, x.b, t.b, pp.b, ctx);
  BN_mod_mul(t.b, t.b, zz.b, pp.b, ctx);
  BN_mod_mul(y.b, y.b, t.b, pp.b, ctx);
  return cat(cat(to_mont(x.bytes()), to_mont(y.bytes())), to_mont(z));
}

// One point operation through the chosen implementation; empty when refused.
Bytes jacobian_op(sm2::Impl impl, Bytes p, const Bytes* q, bool q_affine, unsigned n) {
  if (!sm2::select_impl(impl)) return {};
  bool ok = q != nullptr ? sm2::jacobian_add(p.data(), q->data(), q_affine) : sm2::jacobian_double(p.data(), n);
  sm2::select_impl(sm2::Impl::kAuto);
  return ok ? p : Bytes{};
}

// Verification's doublings and additions on the MULX/ADX path are whole
// assembly routines with their own reductions; the portable path composes
// the field operations (themselves checked against OpenSSL above). The two
// must agree value for value: on coordinates at the carry and reduction
// boundaries (sums that land exactly on p or just above, halves of odd
// values, zero and p - 1 in every place) and random ones, and on points of
// the curve, where chains of doublings and the additions of equal and
// opposite points (handed from the routines to the generic code) are also
// checked against OpenSSL.
TEST(Sm2, JacobianRoutinesMatchComposedFieldOperations) {
  if (!sm2::select_impl(sm2::Impl::kAdx)) GTEST_SKIP() << "no MULX/ADX on this CPU";
  sm2::select_impl(sm2::Impl::kAuto);
  auto agree = [](const Bytes& p, const Bytes* q, bool q_affine, unsigned n) {
    Bytes a = jacobian_op(sm2::Impl::kAdx, p, q, q_affine, n);
    Bytes b = jacobian_op(sm2::Impl::kPortable, p, q, q_affine, n);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(tohex(b), tohex(a)) << "p " << tohex(p) << (q != nullptr ? (q_affine ? " + affine " : " + ") : " doubled")
                                  << (q != nullptr ? tohex(*q) : std::to_string(n));
    return a;
  };
  // The co-Z addition: q + d, and d moved onto the sum's Z (both returned).
  auto agree_coz = [](const Bytes& d, const Bytes& q) {
    std::pair<Bytes, Bytes> out[2];
    int k = 0;
    for (sm2::Impl impl : {sm2::Impl::kAdx, sm2::Impl::kPortable}) {
      Bytes dd = d, qq = q;
      sm2::select_impl(impl);
      EXPECT_TRUE(sm2::jacobian_add_coz(dd.data(), qq.data()));
      out[k++] = {qq, dd};
    }
    sm2::select_impl(sm2::Impl::kAuto);
    EXPECT_EQ(tohex(out[1].first), tohex(out[0].first)) << "co-Z sum, d " << tohex(d) << " q " << tohex(q);
    EXPECT_EQ(tohex(out[1].second), tohex(out[0].second)) << "co-Z d, d " << tohex(d) << " q " << tohex(q);
    return out[0];
  };

  ct::Gen g(0x1acb);
  std::vector<Bytes> v = edge_field_elements();
  for (const char* h : {"7fffffff7fffffffffffffffffffffffffffffff800000007fffffffffffffff",    // (p - 1) / 2
                        "7fffffff7fffffffffffffffffffffffffffffff800000008000000000000000",    // (p + 1) / 2
                        "7fffffff7fffffffffffffffffffffffffffffff800000008000000000000001"})  // (p + 3) / 2
    v.push_back(hex(h));
  for (int i = 0; i < 16; ++i) v.push_back(to_mont(g.bytes(32)));
  const std::size_t m = v.size();
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < m; ++j) {
      const Bytes p = cat(cat(v[i], v[j]), v[(7 * i + 3 * j + 1) % m]);
      const Bytes q = cat(cat(v[j], v[(i + j) % m]), v[(5 * i + j + 2) % m]);
      agree(p, nullptr, false, 1);
      agree(p, &q, true, 0);
      if (q != cat(cat(v[j], v[(i + j) % m]), Bytes(32, 0))) agree(p, &q, false, 0);
      agree_coz(p, q);
    }
  }

  for (int round = 0; round < 12; ++round) {
    const Bytes k = random_key(g), k2 = random_key(g);
    const Bytes pa = curve().mul(k), qa = curve().mul(k2);
    const Bytes p = affine_to_jacobian(pa, g.bytes(31)), q = affine_to_jacobian(qa, g.bytes(31));
    for (unsigned n : {1u, 2u, 5u, 19u}) {
      Bytes two_n(32, 0);
      two_n[31 - n / 8] = static_cast<std::uint8_t>(1u << (n % 8));
      ASSERT_EQ(tohex(curve().mul(curve().mulmod(k, two_n))), tohex(jacobian_to_affine(agree(p, nullptr, false, n))))
          << n << " doublings";
    }
    const Bytes q_affine = affine_to_jacobian(qa, hex("01"));
    const Bytes sum = curve().mul(curve().add(k, k2));
    {
      const Bytes z = g.bytes(31);
      const auto [s2, d2] = agree_coz(affine_to_jacobian(pa, z), affine_to_jacobian(qa, z));
      EXPECT_EQ(tohex(sum), tohex(jacobian_to_affine(s2))) << "co-Z sum";
      EXPECT_EQ(tohex(pa), tohex(jacobian_to_affine(d2))) << "co-Z d keeps its point";
      EXPECT_EQ(tohex(Bytes(s2.end() - 32, s2.end())), tohex(Bytes(d2.end() - 32, d2.end()))) << "on one Z";
    }
    EXPECT_EQ(tohex(sum), tohex(jacobian_to_affine(agree(p, &q, false, 0))));
    EXPECT_EQ(tohex(sum), tohex(jacobian_to_affine(agree(p, &q_affine, true, 0))));
    // the same point again under another Z, and its opposite
    const Bytes p_again = affine_to_jacobian(pa, g.bytes(31)), p_affine = affine_to_jacobian(pa, hex("01"));
    const Bytes twice = curve().mul(curve().add(k, k));
    EXPECT_EQ(tohex(twice), tohex(jacobian_to_affine(agree(p, &p_again, false, 0))));
    EXPECT_EQ(tohex(twice), tohex(jacobian_to_affine(agree(p, &p_affine, true, 0))));
    const Bytes minus = curve().mul(curve().sub(Bytes(32, 0), k));
    const Bytes m_jac = affine_to_jacobian(minus, g.bytes(31)), m_affine = affine_to_jacobian(minus, hex("01"));
    EXPECT_TRUE(jacobian_to_affine(agree(p, &m_jac, false, 0)).empty()) << "P + (-P)";
    EXPECT_TRUE(jacobian_to_affine(agree(p, &m_affine, true, 0)).empty()) << "P + (-P)";
  }
  Bytes bad = cat(cat(v[0], v[1]), Bytes(sm2::kP, sm2::kP + 32));
  EXPECT_FALSE(sm2::jacobian_double(bad.data(), 1)) << "Z = p is not a field element";
}

TEST_P(Sm2Arith, FixedBaseMultipliesLikeOpenSsl) {
  ct::Gen g(0x6b47);
  std::vector<Bytes> ks = edge_scalars();
  for (int i = 0; i < 300; ++i) ks.push_back(random_key(g));
  for (const Bytes& k : ks) {
    Bytes pub(64);
    ASSERT_TRUE(sm2::derive_public(k.data(), pub.data())) << tohex(k);
    ASSERT_EQ(tohex(curve().mul(k)), tohex(pub)) << tohex(k);
  }
  Bytes zero(32, 0), pub(64);
  EXPECT_FALSE(sm2::derive_public(zero.data(), pub.data()));
  Bytes n = curve().order();
  EXPECT_FALSE(sm2::derive_public(n.data(), pub.data())) << "n reduces to 0";
}

TEST_P(Sm2Arith, VariableBaseMultipliesLikeOpenSsl) {
  ct::Gen g(0x7662);
  std::vector<Bytes> ks = edge_scalars();
  for (int i = 0; i < 150; ++i) ks.push_back(random_key(g));
  for (std::size_t i = 0; i < ks.size(); ++i) {
    Bytes p = curve().mul(random_key(g));
    Bytes blind = g.bytes(32);
    Bytes out(64);
    ASSERT_TRUE(sm2::shared_point(ks[i].data(), p.data(), i % 2 ? blind.data() : nullptr, out.data()));
    ASSERT_EQ(tohex(curve().mul(ks[i], p)), tohex(out)) << tohex(ks[i]);
  }
}

TEST(Sm2, PublicKeyValidation) {
  ct::Gen g(5);
  Bytes pub = curve().mul(random_key(g));
  EXPECT_TRUE(sm2::public_key_valid(pub.data()));
  Bytes bad = pub;
  bad[63] ^= 1;
  EXPECT_FALSE(sm2::public_key_valid(bad.data())) << "off the curve";
  Bytes zero(64, 0);
  EXPECT_FALSE(sm2::public_key_valid(zero.data())) << "the encoding of infinity";
  // x + p: same residue but not a canonical coordinate.
  Bytes xp = pub;
  oracle::Bn x(Bytes(pub.begin(), pub.begin() + 32)), p(Bytes(sm2::kP, sm2::kP + 32)), s;
  BN_add(s.b, x.b, p.b);
  if (BN_num_bytes(s.b) <= 32) {
    Bytes sb = s.bytes();
    std::copy(sb.begin(), sb.end(), xp.begin());
    EXPECT_FALSE(sm2::public_key_valid(xp.data()));
  }
  Bytes out(64), d = random_key(g);
  EXPECT_FALSE(sm2::shared_point(d.data(), bad.data(), nullptr, out.data())) << "no multiplication by foreign points";
}

// ---------------------------------------------------------------- signatures

TEST_P(Sm2Arith, SignaturesInteroperateWithOpenSsl) {
  ct::Gen g(0x5167);
  for (int i = 0; i < 150; ++i) {
    Bytes d = random_key(g);
    Bytes pub = derive(d);
    EVP_PKEY* pkey = oracle::make_pkey(d, pub);
    Bytes id = g.bytes(i % 3 == 0 ? 16 : g.below(100));
    Bytes msg = g.bytes(g.below(300));
    Bytes e(32), sig(64);
    ASSERT_TRUE(sm2::compute_e(id.data(), id.size(), pub.data(), msg.data(), msg.size(), e.data()));
    ASSERT_TRUE(sm2::sign_digest_random(e.data(), d.data(), sig.data()));
    ASSERT_TRUE(oracle::verify(pkey, id, msg, sig)) << "ours -> OpenSSL, round " << i;
    Bytes theirs = oracle::sign(pkey, id, msg);
    ASSERT_TRUE(sm2::verify_digest(e.data(), theirs.data(), pub.data())) << "OpenSSL -> ours, round " << i;
    // Any changed bit of e, r or s is rejected.
    Bytes e2 = e;
    e2[g.below(32)] ^= static_cast<std::uint8_t>(1u << g.below(8));
    EXPECT_FALSE(sm2::verify_digest(e2.data(), sig.data(), pub.data()));
    Bytes s2 = sig;
    s2[g.below(64)] ^= static_cast<std::uint8_t>(1u << g.below(8));
    EXPECT_FALSE(sm2::verify_digest(e.data(), s2.data(), pub.data()));
    EVP_PKEY_free(pkey);
  }
}

// Signatures built so that verification's chain (s G + t P, both halves in
// one doubling chain) passes through the special cases of its additions.
// With P = -G, s = 2^20 + 3 and t = 2^20 - 3 (r = n - 6): at bit 20 the
// accumulator -G meets +G (the point at infinity in the middle), and at bit
// 0 the accumulator 3G meets +3G (a doubling inside an addition). With
// P = G and s + t = 0 the whole sum is the point at infinity. For chosen r
// and s the digest that makes a signature valid is r - x((s -+ t) G) mod n,
// with OpenSSL's point.
TEST_P(Sm2Arith, VerifyHandlesCoincidingPartialSums) {
  const Bytes gpub = cat(Bytes(sm2::kGx, sm2::kGx + 32), Bytes(sm2::kGy, sm2::kGy + 32));
  auto word = [](std::uint32_t v) {
    Bytes b(32, 0);
    for (int i = 0; i < 4; ++i) b[31 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
  };
  const Bytes zero(32, 0);
  const Bytes minus_g = curve().mul(curve().sub(zero, word(1)));
  struct Case {
    const char* what;
    bool negated_g;  // P = -G, else P = G
    std::uint32_t s;
    std::uint32_t minus_r;  // r = n - minus_r
  } cases[] = {
      {"infinity in the middle, doubling at the end", true, (1u << 20) + 3, 6},
      // t = 123 with P = G: partial sums of the two halves meet
      {"P = G, small t", false, 133, 10},
      {"P = G, t close to n", false, (1u << 20) + 3, 1u << 21},
  };
  for (const auto& c : cases) {
    Bytes s = word(c.s), r = curve().sub(zero, word(c.minus_r));
    Bytes t = curve().add(r, s);
    Bytes k = c.negated_g ? curve().sub(s, t) : curve().add(s, t);
    Bytes point = curve().mul(k);
    ASSERT_FALSE(point.empty()) << c.what;
    Bytes e = curve().sub(r, Bytes(point.begin(), point.begin() + 32));
    Bytes sig = cat(r, s);
    const Bytes& pub = c.negated_g ? minus_g : gpub;
    EXPECT_TRUE(sm2::verify_digest(e.data(), sig.data(), pub.data())) << c.what;
    e[31] ^= 1;
    EXPECT_FALSE(sm2::verify_digest(e.data(), sig.data(), pub.data())) << c.what;
  }
  // s + t = 0 with P = G: the sum is the point at infinity, never a valid
  // signature.
  Bytes s = word(133), r = curve().sub(zero, word(266));
  Bytes sig = cat(r, s);
  for (const Bytes& e : {zero, word(1), r, curve().sub(r, word(1))})
    EXPECT_FALSE(sm2::verify_digest(e.data(), sig.data(), gpub.data())) << tohex(e);
}

// Scalars whose recoding takes the unusual turns: whole zero limbs, zero
// runs that end in the top bit of a limb, long runs of ones (signed digits
// carry through them), the largest and smallest values. For chosen s and t
// the signature (t - s, s) is valid for the digest r - x(s G + t P) mod n.
TEST_P(Sm2Arith, VerifyRecodesExtremeScalars) {
  ct::Gen g(31);
  const Bytes d = random_key(g), pub = derive(d);
  const Bytes n1 = curve().sub(Bytes(32, 0), hex("0000000000000000000000000000000000000000000000000000000000000001"));
  const struct {
    const char* s;
    const char* t;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000001", "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54122"},
      {"0000000000000001000000000000000000000000000000000000000000000000", "0000000000000000000000000000000000000000000000010000000000000001"},
      {"8000000000000000000000000000000000000000000000000000000000000001", "0000000000000000000000000000000080000000000000000000000000000000"},
      {"00000000000000000000000000000000ffffffffffffffffffffffffffffffff", "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
      {"fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54121", "00000000000000000000000000000000000000000000000000000000000003ff"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "5555555555555555555555555555555555555555555555555555555555555555"},
      {"00000000000000000000000000000000000000000000000000000000000001ff", "fffffffe00000000000000000000000000000000000000000000000000000001"},
  };
  ASSERT_EQ(tohex(n1), cases[0].t);
  for (const auto& c : cases) {
    const Bytes s = hex(c.s), t = hex(c.t);
    const Bytes r = curve().sub(t, s);
    const Bytes point = curve().mul(curve().add(s, curve().mulmod(t, d)));
    ASSERT_FALSE(point.empty()) << c.s;
    Bytes e = curve().sub(r, Bytes(point.begin(), point.begin() + 32));
    const Bytes sig = cat(r, s);
    EXPECT_TRUE(sm2::verify_digest(e.data(), sig.data(), pub.data())) << c.s << " " << c.t;
    e[31] ^= 1;
    EXPECT_FALSE(sm2::verify_digest(e.data(), sig.data(), pub.data())) << c.s << " " << c.t;
  }
}

TEST_P(Sm2Arith, VerifyRejectsOutOfRangeValues) {
  ct::Gen g(8);
  Bytes d = random_key(g), pub = derive(d), e = g.bytes(32), sig(64);
  ASSERT_TRUE(sm2::sign_digest_random(e.data(), d.data(), sig.data()));
  Bytes n = curve().order();
  struct Case {
    const char* what;
    Bytes sig;
  } cases[] = {
      {"r = 0", cat(Bytes(32, 0), Bytes(sig.begin() + 32, sig.end()))},
      {"s = 0", cat(Bytes(sig.begin(), sig.begin() + 32), Bytes(32, 0))},
      {"r = n", cat(n, Bytes(sig.begin() + 32, sig.end()))},
      {"s = n", cat(Bytes(sig.begin(), sig.begin() + 32), n)},
      {"r + n", cat(curve().add(Bytes(sig.begin(), sig.begin() + 32), Bytes(32, 0)), Bytes(sig.begin() + 32, sig.end()))},
      {"r + s = n", cat(Bytes(sig.begin(), sig.begin() + 32), curve().sub(n, Bytes(sig.begin(), sig.begin() + 32)))},
  };
  // "r + n" above equals r itself after the helper's reduction; make it the
  // unreduced value r + n when that still fits 256 bits.
  {
    oracle::Bn r(Bytes(sig.begin(), sig.begin() + 32)), nn(n), s;
    BN_add(s.b, r.b, nn.b);
    if (BN_num_bytes(s.b) <= 32) cases[4].sig = cat(s.bytes(), Bytes(sig.begin() + 32, sig.end()));
    else cases[4].sig = cat(Bytes(32, 0xff), Bytes(sig.begin() + 32, sig.end()));
  }
  EXPECT_TRUE(sm2::verify_digest(e.data(), sig.data(), pub.data()));
  for (const auto& c : cases) EXPECT_FALSE(sm2::verify_digest(e.data(), c.sig.data(), pub.data())) << c.what;
  Bytes bad = pub;
  bad[10] ^= 4;
  EXPECT_FALSE(sm2::verify_digest(e.data(), sig.data(), bad.data())) << "key off the curve";
}

// With a caller-chosen nonce the three degenerate outcomes of the signing
// equation are refused instead of producing an invalid signature.
TEST_P(Sm2Arith, SigningRefusesDegenerateNonces) {
  ct::Gen g(12);
  for (int i = 0; i < 20; ++i) {
    Bytes d = random_key(g), k = random_key(g), sig(64, 0xee);
    Bytes kg = curve().mul(k);
    Bytes x1(kg.begin(), kg.begin() + 32);
    Bytes x1n = curve().add(x1, Bytes(32, 0));  // x1 mod n
    Bytes n = curve().order();
    // r = 0 when e = -x1; r + k = n when e = -k - x1; s = 0 when r = k / d.
    Bytes e_r0 = curve().sub(Bytes(32, 0), x1n);
    Bytes e_rk = curve().sub(curve().sub(Bytes(32, 0), k), x1n);
    Bytes e_s0 = curve().sub(curve().mulmod(k, curve().inv(d)), x1n);
    for (const Bytes* e : {&e_r0, &e_rk, &e_s0}) {
      EXPECT_EQ(sm2::SignStatus::kRetryNonce, sm2::sign_digest(e->data(), d.data(), k.data(), sig.data()));
      EXPECT_EQ(Bytes(64, 0xee), sig) << "nothing written";
    }
    // The same digests sign fine with a fresh nonce.
    for (const Bytes* e : {&e_r0, &e_rk, &e_s0}) {
      ASSERT_TRUE(sm2::sign_digest_random(e->data(), d.data(), sig.data()));
      EXPECT_TRUE(sm2::verify_digest(e->data(), sig.data(), derive(d).data()));
    }
  }
  Bytes e(32, 1), sig(64), zero(32, 0), k(32, 9);
  Bytes n = curve().order();
  EXPECT_EQ(sm2::SignStatus::kBadNonce, sm2::sign_digest(e.data(), kD.data(), zero.data(), sig.data()));
  EXPECT_EQ(sm2::SignStatus::kBadNonce, sm2::sign_digest(e.data(), kD.data(), n.data(), sig.data()));
  EXPECT_EQ(sm2::SignStatus::kBadKey, sm2::sign_digest(e.data(), zero.data(), k.data(), sig.data()));
  Bytes nm1 = curve().sub(n, hex("0000000000000000000000000000000000000000000000000000000000000001"));
  EXPECT_EQ(sm2::SignStatus::kBadKey, sm2::sign_digest(e.data(), nm1.data(), k.data(), sig.data()));
}

// ---------------------------------------------------------------- encryption

TEST_P(Sm2Arith, EncryptionInteroperatesWithOpenSsl) {
  ct::Gen g(0x456e);
  for (int i = 0; i < 100; ++i) {
    Bytes d = random_key(g), pub = derive(d);
    EVP_PKEY* pkey = oracle::make_pkey(d, pub);
    Bytes msg = g.bytes(1 + g.below(300));
    Bytes c(sm2::kCipherOverhead + msg.size()), k = random_key(g);
    ASSERT_EQ(sm2::CryptStatus::kOk, sm2::encrypt(pub.data(), k.data(), msg.data(), msg.size(), c.data()));
    Bytes plain;
    ASSERT_TRUE(oracle::decrypt(pkey, c, plain)) << "ours -> OpenSSL, round " << i;
    ASSERT_EQ(tohex(msg), tohex(plain));

    Bytes theirs = oracle::encrypt(pkey, msg);
    Bytes back(msg.size());
    ASSERT_EQ(sm2::CryptStatus::kOk, sm2::decrypt(d.data(), theirs.data(), theirs.size(), back.data()));
    ASSERT_EQ(tohex(msg), tohex(back));

    // A changed bit in C2 or C3 is a check-value mismatch and leaves no
    // plaintext behind; in C1 it is (almost always) a point off the curve.
    Bytes t = theirs;
    t[97 + g.below(msg.size())] ^= 0x10;
    Bytes out(msg.size(), 0x77);
    EXPECT_EQ(sm2::CryptStatus::kHashMismatch, sm2::decrypt(d.data(), t.data(), t.size(), out.data()));
    EXPECT_EQ(Bytes(msg.size(), 0), out);
    t = theirs;
    t[65 + g.below(32)] ^= 0x01;
    EXPECT_EQ(sm2::CryptStatus::kHashMismatch, sm2::decrypt(d.data(), t.data(), t.size(), out.data()));
    t = theirs;
    t[1 + g.below(64)] ^= 0x02;
    EXPECT_NE(sm2::CryptStatus::kOk, sm2::decrypt(d.data(), t.data(), t.size(), out.data()));
    EVP_PKEY_free(pkey);
  }
}

TEST(Sm2, EncryptionRejectsBadInputs) {
  ct::Gen g(77);
  Bytes d = random_key(g), pub = derive(d), k = random_key(g), msg = g.bytes(20);
  Bytes c(sm2::kCipherOverhead + msg.size());
  Bytes bad = pub;
  bad[0] ^= 0x80;
  EXPECT_EQ(sm2::CryptStatus::kBadKey, sm2::encrypt(bad.data(), k.data(), msg.data(), msg.size(), c.data()));
  Bytes zero(32, 0);
  EXPECT_EQ(sm2::CryptStatus::kBadNonce, sm2::encrypt(pub.data(), zero.data(), msg.data(), msg.size(), c.data()));
  Bytes out(1);
  EXPECT_EQ(sm2::CryptStatus::kBadLength, sm2::decrypt(d.data(), c.data(), sm2::kCipherOverhead, out.data()));
}

TEST(Sm2, ZForLongIdsMatchesDirectHash) {
  ct::Gen g(31);
  Bytes pub = derive(random_key(g));
  Bytes a = hex("fffffffeffffffffffffffffffffffffffffffff00000000fffffffffffffffc");
  Bytes b = hex("28e9fa9e9d9f5e344d5a9e4bcf6509a7f39789f515ab8f92ddbcbd414d940e93");
  Bytes gx = hex("32c4ae2c1f1981195f9904466a39c9948fe30bbff2660be1715a4589334c74c7");
  Bytes gy = hex("bc3736a2f4f6779c59bdcee36b692153d0a9877cc62a474002df32e52139f0a0");
  for (std::size_t len : {0u, 1u, 32u, 33u, 255u, 256u, 1000u, 8191u}) {
    Bytes id = g.bytes(len);
    Bytes in = {static_cast<std::uint8_t>((len * 8) >> 8), static_cast<std::uint8_t>(len * 8)};
    in = cat(cat(cat(cat(cat(cat(in, id), a), b), gx), gy), pub);
    Bytes want(32);
    unsigned wl = 0;
    EVP_Digest(in.data(), in.size(), want.data(), &wl, EVP_sm3(), nullptr);
    Bytes z(32);
    ASSERT_TRUE(sm2::compute_z(id.data(), id.size(), pub.data(), z.data())) << len;
    EXPECT_EQ(tohex(want), tohex(z)) << len;
  }
  Bytes id(8192, 'x'), z(32);
  EXPECT_FALSE(sm2::compute_z(id.data(), id.size(), pub.data(), z.data()));
}

INSTANTIATE_TEST_SUITE_P(All, Sm2Arith, ::testing::Values(sm2::Impl::kPortable, sm2::Impl::kAdx),
                         [](const auto& info) {
                           return std::string(info.param == sm2::Impl::kAdx ? "adx" : "portable");
                         });

}  // namespace
