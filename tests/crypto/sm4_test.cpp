/*
 * Checks the SM4 block cipher in skfcrypto on each engine the CPU offers, against fixed values and
 * OpenSSL's EVP_sm4 ciphers, and checks SHA-1 against EVP_sha1. The Sm4Engines fixture selects one
 * engine per instantiation, skips it when unavailable and afterwards restores automatic selection.
 * sm4_key_schedule fills 32 round keys. The same sm4_ecb encrypts with them and decrypts once
 * sm4_reverse_round_keys has reversed them in place; a second reversal restores encryption order.
 * The CBC functions update the caller's IV to the chaining value, so consecutive calls continue
 * one chain.
 */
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

// Padding is turned off, so the input must be whole 16-byte blocks. The 32 spare bytes cover
// whatever Final writes, and the result is cut to the bytes actually produced.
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
    // GTEST_SKIP in SetUp skips the test body, so an unsupported engine is reported as skipped
    // rather than failed.
    if (!skfcrypto::sm4_select_impl(GetParam())) GTEST_SKIP() << "engine not available on this CPU";
  }
  // Resetting to automatic keeps a forced engine from carrying over into the non-parameterized
  // tests.
  void TearDown() override { skfcrypto::sm4_select_impl(Sm4Impl::kAuto); }
};

const Bytes kKey = hex("0123456789abcdeffedcba9876543210");

TEST_P(Sm4Engines, PublishedEcbAndCbcExamples) {
  std::uint32_t rk[32];
  skfcrypto::sm4_key_schedule(kKey.data(), rk);
  std::uint8_t out[32];
  // sm4_ecb takes round keys, input, output and a block count.
  skfcrypto::sm4_ecb(rk, kKey.data(), out, 1);
  EXPECT_EQ("681edf34d206965e86b3e94f536e4246", tohex(out, 16));
  // Reversing the round keys turns the same ECB call into decryption, run here in place.
  skfcrypto::sm4_reverse_round_keys(rk);
  skfcrypto::sm4_ecb(rk, out, out, 1);
  EXPECT_EQ(tohex(kKey), tohex(out, 16));

  // A second reversal puts the keys back in encryption order for CBC.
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
  // Selects automatic explicitly so the check runs on the library's own choice, whatever earlier
  // tests selected.
  skfcrypto::sm4_select_impl(Sm4Impl::kAuto);
  std::uint32_t rk[32];
  skfcrypto::sm4_key_schedule(kKey.data(), rk);
  std::uint8_t b[16];
  std::memcpy(b, kKey.data(), 16);
  // Each output is encrypted again in place, starting from the key bytes as plaintext.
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
  // The OpenSSL chain builds a new context for each call and encrypts one block at a time.
  for (int i = 0; i < iterations; ++i) x = ossl_cipher(EVP_sm4_ecb(), true, kKey, nullptr, x);
  EXPECT_EQ(tohex(x), tohex(b, 16));
}

// Random keys and lengths (covering the partial tails of every engine's
// batch size) against OpenSSL, in both directions, in and out of place.
TEST_P(Sm4Engines, MatchesOpenSslOnRandomInputs) {
  ct::Gen g(0x534d34 + static_cast<int>(GetParam()));
  for (int i = 0; i < 600; ++i) {
    Bytes key = g.bytes(16), iv = g.bytes(16);
    // Block counts run 0 to 39 in order, then are random below 70, covering empty input and short
    // tails.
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
    // With zero blocks the IV must come back unchanged; otherwise it holds the last ciphertext
    // block.
    ASSERT_EQ(tohex(nblocks > 0 ? Bytes(cbc.end() - 16, cbc.end()) : iv), tohex(iv3)) << i;

    skfcrypto::sm4_reverse_round_keys(rk);
    Bytes back = ecb;
    skfcrypto::sm4_ecb(rk, back.data(), back.data(), nblocks);
    ASSERT_EQ(tohex(plain), tohex(back));
    Bytes iv2 = iv;
    back = cbc;
    skfcrypto::sm4_cbc_decrypt(rk, iv2.data(), back.data(), back.data(), nblocks);
    ASSERT_EQ(tohex(plain), tohex(back));
    // After decryption the IV also ends on the last ciphertext block, matching what encryption
    // left in iv1.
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
  // The steps 1 + 5 + 17 + 14 add up to 37 blocks. Because iv_b carries over between calls, the
  // pieces must match the single call over all 37.
  for (std::size_t step : {1u, 5u, 17u, 14u}) {
    skfcrypto::sm4_cbc_encrypt(rk, iv_b.data(), plain.data() + 16 * done, pieces.data() + 16 * done, step);
    done += step;
  }
  EXPECT_EQ(tohex(whole), tohex(pieces));
  skfcrypto::sm4_reverse_round_keys(rk);
  Bytes iv_c = iv, dec(plain.size());
  done = 0;
  // Decryption chains the same way, in steps of 20 + 1 + 16 blocks.
  for (std::size_t step : {20u, 1u, 16u}) {
    skfcrypto::sm4_cbc_decrypt(rk, iv_c.data(), whole.data() + 16 * done, dec.data() + 16 * done, step);
    done += step;
  }
  EXPECT_EQ(tohex(plain), tohex(dec));
}

// Blocks built so that the first round's S-box sees every value in every
// byte position (a different value in each position), through the bulk
// ECB paths (256 blocks) and the one-block chained path, against OpenSSL.
TEST_P(Sm4Engines, FirstRoundCoversEverySboxInputInBulkAndChainedPaths) {
  ct::Gen g(7);
  std::uint32_t rk[32];
  skfcrypto::sm4_key_schedule(kKey.data(), rk);
  Bytes plain = g.bytes(16 * 256);
  for (std::uint32_t v = 0; v < 256; ++v) {
    std::uint8_t* blk = plain.data() + 16 * v;
    std::uint32_t want = 0;
    // Byte j of block v's target S-box input is (v + 67j) mod 256, big-endian, so v = 0 gives 00
    // 43 86 c9. Adding a constant mod 256 is a bijection, so each byte position sees all 256
    // values. The offsets 0, 67, 134 and 201 differ, so positions never share a value.
    for (int j = 0; j < 4; ++j) want |= ((v + 67u * j) & 0xff) << (24 - 8 * j);
    std::uint32_t x1 = 0, x2 = 0;
    for (int i = 0; i < 4; ++i) {
      // Words 1 and 2 are read big-endian from the random block.
      x1 = (x1 << 8) | blk[4 + i];
      x2 = (x2 << 8) | blk[8 + i];
    }
    // The first round's S-box input is X1 ^ X2 ^ X3 ^ rk[0], so solving for X3 forces that input
    // to equal want.
    std::uint32_t x3 = want ^ x1 ^ x2 ^ rk[0];
    for (int i = 0; i < 4; ++i) blk[12 + i] = static_cast<std::uint8_t>(x3 >> (24 - 8 * i));
  }
  Bytes want = ossl_cipher(EVP_sm4_ecb(), true, kKey, nullptr, plain);
  Bytes ecb(plain.size());
  skfcrypto::sm4_ecb(rk, plain.data(), ecb.data(), 256);
  ASSERT_EQ(tohex(want), tohex(ecb));
  // A one-block CBC call with a zero IV equals ECB of that block, so OpenSSL's ECB output serves
  // as the expected value.
  for (std::size_t b = 0; b < 256; ++b) {
    std::uint8_t iv[16] = {}, out[16];
    skfcrypto::sm4_cbc_encrypt(rk, iv, plain.data() + 16 * b, out, 1);
    ASSERT_EQ(tohex(Bytes(want.begin() + 16 * b, want.begin() + 16 * (b + 1))), tohex(out, 16)) << "block " << b;
  }
}

// The S-box as published, against every engine's S-box (the portable one is
// a generated Boolean circuit) for all 256 inputs in each byte of a word.
constexpr std::uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

TEST_P(Sm4Engines, SboxMatchesPublishedTableInEveryBytePosition) {
  for (int pos = 0; pos < 4; ++pos)
    for (std::uint32_t v = 0; v < 256; ++v) {
      // The other bytes carry different values so a mix-up between lanes shows.
      std::uint32_t word = (v << (8 * pos)) | ((v ^ 0x5a) << (8 * ((pos + 1) & 3)));
      // Byte pos carries v, and the next byte (wrapping from 3 to 0) carries v ^ 0x5a. The other
      // two bytes are zero, so their expected output is kSbox[0]. For pos 3, v sits in the top
      // byte and v ^ 0x5a in the lowest.
      std::uint32_t want = (static_cast<std::uint32_t>(kSbox[v]) << (8 * pos)) |
                           (static_cast<std::uint32_t>(kSbox[v ^ 0x5a]) << (8 * ((pos + 1) & 3))) |
                           (static_cast<std::uint32_t>(kSbox[0]) << (8 * ((pos + 2) & 3))) |
                           (static_cast<std::uint32_t>(kSbox[0]) << (8 * ((pos + 3) & 3)));
      // sm4_tau must apply the S-box to each byte of the word on its own.
      ASSERT_EQ(want, skfcrypto::sm4_tau(word)) << "input " << v << " in byte " << pos;
    }
}

// Instantiates the suite once per engine. The lambda turns each enum value into a test name, and
// any value not listed is named auto.
INSTANTIATE_TEST_SUITE_P(All, Sm4Engines,
                         ::testing::Values(Sm4Impl::kPortable, Sm4Impl::kAesNi, Sm4Impl::kAesNiAvx2, Sm4Impl::kGfni),
                         [](const auto& info) {
                           switch (info.param) {
                             case Sm4Impl::kPortable: return std::string("portable");
                             case Sm4Impl::kAesNi: return std::string("aesni");
                             case Sm4Impl::kAesNiAvx2: return std::string("aesni_avx2");
                             case Sm4Impl::kGfni: return std::string("gfni");
                             default: return std::string("auto");
                           }
                         });

// SHA-1 is checked once against a fixed digest, then on 2000 messages of lengths 0 to 199 and
// random ones, streamed in pieces of 1 to 100 bytes.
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
