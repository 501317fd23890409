#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "skfcrypto/sha1.h"
#include "skfcrypto/sm4.h"
#include "testutil.h"

using ct::Bytes;
using ct::hex;
using ct::tohex;
using skfcrypto::Sm4Impl;

namespace {

Bytes ossl_cipher(const EVP_CIPHER* c, bool enc, const Bytes& key, const Bytes* iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 32);
  int l1 = 0, l2 = 0;
  EXPECT_EQ(1, EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv ? iv->data() : nullptr, enc ? 1 : 0));
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data(), &l1, in.data(), static_cast<int>(in.size())));
  EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + l1, &l2));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(l1 + l2));
  return out;
}

// Every engine the CPU offers runs the same checks.
class Sm4Engines : public ::testing::TestWithParam<Sm4Impl> {
 protected:
  void SetUp() override {
    if (!skfcrypto::sm4_select_impl(GetParam())) GTEST_SKIP() << "engine not available on this CPU";
  }
  void TearDown() override { skfcrypto::sm4_select_impl(Sm4Impl::kAuto); }
};

const Bytes kKey = hex("0123456789abcdeffedcba9876543210");

TEST_P(Sm4Engines, PublishedEcbAndCbcExamples) {
  std::uint32_t rk[32];
  skfcrypto::sm4_key_schedule(kKey.data(), rk);
  std::uint8_t out[32];
  skfcrypto::sm4_ecb(rk, kKey.data(), out, 1);
  EXPECT_EQ("681edf34d206965e86b3e94f536e4246", tohex(out, 16));
  skfcrypto::sm4_reverse_round_keys(rk);
  skfcrypto::sm4_ecb(rk, out, out, 1);
  EXPECT_EQ(tohex(kKey), tohex(out, 16));

  skfcrypto::sm4_reverse_round_keys(rk);
  Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
  Bytes plain = hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  skfcrypto::sm4_cbc_encrypt(rk, iv.data(), plain.data(), out, 2);
  EXPECT_EQ("4691e99a3261b6144f6aa68bea48dbbd16e96658f113bf22cbe041bb87f2e011", tohex(out, 32));
  EXPECT_EQ("16e96658f113bf22cbe041bb87f2e011", tohex(iv)) << "IV must end on the last ciphertext block";
}

// The published value after a million chained encryptions, on the engine
// the library picks for this CPU.
TEST(Sm4, MillionIterationsOnSelectedEngine) {
  skfcrypto::sm4_select_impl(Sm4Impl::kAuto);
  std::uint32_t rk[32];
  skfcrypto::sm4_key_schedule(kKey.data(), rk);
  std::uint8_t b[16];
  std::memcpy(b, kKey.data(), 16);
  for (int i = 0; i < 1000000; ++i) skfcrypto::sm4_ecb(rk, b, b, 1);
  EXPECT_EQ("595298c7c6fd271f0402f804c33d3f66", tohex(b, 16)) << skfcrypto::sm4_impl_name();
}

// Every engine: a long chain against OpenSSL's.
TEST_P(Sm4Engines, LongChainMatchesOpenSsl) {
  std::uint32_t rk[32];
  skfcrypto::sm4_key_schedule(kKey.data(), rk);
  std::uint8_t b[16];
  std::memcpy(b, kKey.data(), 16);
  const int iterations = 50000;
  for (int i = 0; i < iterations; ++i) skfcrypto::sm4_ecb(rk, b, b, 1);
  Bytes x = kKey;
  for (int i = 0; i < iterations; ++i) x = ossl_cipher(EVP_sm4_ecb(), true, kKey, nullptr, x);
  EXPECT_EQ(tohex(x), tohex(b, 16));
}

// Random keys and lengths (covering the partial tails of every engine's
// batch size) against OpenSSL, in both directions, in and out of place.
TEST_P(Sm4Engines, MatchesOpenSslOnRandomInputs) {
  ct::Gen g(0x534d34 + static_cast<int>(GetParam()));
  for (int i = 0; i < 600; ++i) {
    Bytes key = g.bytes(16), iv = g.bytes(16);
    std::size_t nblocks = i < 40 ? static_cast<std::size_t>(i) : g.below(70);
    Bytes plain = g.bytes(16 * nblocks);
    std::uint32_t rk[32];
    skfcrypto::sm4_key_schedule(key.data(), rk);
    Bytes ecb(plain.size());
    skfcrypto::sm4_ecb(rk, plain.data(), ecb.data(), nblocks);
    ASSERT_EQ(tohex(ossl_cipher(EVP_sm4_ecb(), true, key, nullptr, plain)), tohex(ecb)) << i;
    Bytes cbc(plain.size());
    Bytes iv1 = iv;
    skfcrypto::sm4_cbc_encrypt(rk, iv1.data(), plain.data(), cbc.data(), nblocks);
    ASSERT_EQ(tohex(ossl_cipher(EVP_sm4_cbc(), true, key, &iv, plain)), tohex(cbc)) << i;
    // In place, and the chaining value left behind is the last ciphertext block.
    Bytes inplace = plain, iv3 = iv;
    skfcrypto::sm4_cbc_encrypt(rk, iv3.data(), inplace.data(), inplace.data(), nblocks);
    ASSERT_EQ(tohex(cbc), tohex(inplace)) << i;
    ASSERT_EQ(tohex(nblocks > 0 ? Bytes(cbc.end() - 16, cbc.end()) : iv), tohex(iv3)) << i;

    skfcrypto::sm4_reverse_round_keys(rk);
    Bytes back = ecb;
    skfcrypto::sm4_ecb(rk, back.data(), back.data(), nblocks);
    ASSERT_EQ(tohex(plain), tohex(back));
    Bytes iv2 = iv;
    back = cbc;
    skfcrypto::sm4_cbc_decrypt(rk, iv2.data(), back.data(), back.data(), nblocks);
    ASSERT_EQ(tohex(plain), tohex(back));
    if (nblocks > 0) {
      ASSERT_EQ(tohex(iv1), tohex(iv2));
    }
  }
}

TEST_P(Sm4Engines, CbcChainsAcrossCalls) {
  ct::Gen g(99);
  Bytes key = g.bytes(16), iv = g.bytes(16), plain = g.bytes(16 * 37);
  std::uint32_t rk[32];
  skfcrypto::sm4_key_schedule(key.data(), rk);
  Bytes whole(plain.size()), pieces(plain.size());
  Bytes iv_a = iv, iv_b = iv;
  skfcrypto::sm4_cbc_encrypt(rk, iv_a.data(), plain.data(), whole.data(), 37);
  std::size_t done = 0;
  for (std::size_t step : {1u, 5u, 17u, 14u}) {
    skfcrypto::sm4_cbc_encrypt(rk, iv_b.data(), plain.data() + 16 * done, pieces.data() + 16 * done, step);
    done += step;
  }
  EXPECT_EQ(tohex(whole), tohex(pieces));
  skfcrypto::sm4_reverse_round_keys(rk);
  Bytes iv_c = iv, dec(plain.size());
  done = 0;
  for (std::size_t step : {20u, 1u, 16u}) {
    skfcrypto::sm4_cbc_decrypt(rk, iv_c.data(), whole.data() + 16 * done, dec.data() + 16 * done, step);
    done += step;
  }
  EXPECT_EQ(tohex(plain), tohex(dec));
}

INSTANTIATE_TEST_SUITE_P(All, Sm4Engines,
                         ::testing::Values(Sm4Impl::kPortable, Sm4Impl::kAesNi, Sm4Impl::kGfni),
                         [](const auto& info) {
                           switch (info.param) {
                             case Sm4Impl::kPortable: return std::string("portable");
                             case Sm4Impl::kAesNi: return std::string("aesni");
                             case Sm4Impl::kGfni: return std::string("gfni");
                             default: return std::string("auto");
                           }
                         });

TEST(Sha1, PublishedAndRandomAgainstOpenSsl) {
  std::uint8_t d[20];
  skfcrypto::sha1("abc", 3, d);
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", tohex(d, 20));
  ct::Gen g(0x51);
  for (int i = 0; i < 2000; ++i) {
    std::size_t len = i < 200 ? static_cast<std::size_t>(i) : g.below(2000);
    Bytes m = g.bytes(len);
    Bytes want(20);
    unsigned wl = 0;
    ASSERT_EQ(1, EVP_Digest(m.data(), m.size(), want.data(), &wl, EVP_sha1(), nullptr));
    skfcrypto::Sha1 h;
    std::size_t off = 0;
    while (off < len) {
      std::size_t piece = 1 + g.below(len - off < 100 ? len - off : 100);
      h.update(m.data() + off, piece);
      off += piece;
    }
    h.finish(d);
    ASSERT_EQ(tohex(want), tohex(d, 20)) << len;
  }
}

}  // namespace
