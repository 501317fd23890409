// The named wrappers: the soft key's hk_* functions and the SD key's sms4/sha1
// functions, checked against published values, OpenSSL and each other.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "sha.h"
#include "sm3.h"
#include "sm4.h"
#include "sms4.h"
#include "testutil.h"

using ct::Bytes;
using ct::hex;
using ct::tohex;

namespace {

// OpenSSL reference for SM4 in ECB or CBC with padding off, so for whole-block input the output is
// exactly as long as the input; the buffer gets 16 spare bytes for whatever Final writes and is
// then cut to l1 + l2. The iv is passed only for CBC, and no return value is checked.
Bytes ossl_sm4(bool cbc, bool enc, const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int l1 = 0, l2 = 0;
  EVP_CipherInit_ex(ctx, cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key.data(), cbc ? iv.data() : nullptr, enc);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &l1, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + l1, &l2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(l1 + l2));
  return out;
}

// OpenSSL reference SM3 digest, always 32 bytes.
Bytes ossl_sm3(const Bytes& m) {
  Bytes d(32);
  unsigned l = 0;
  EVP_Digest(m.data(), m.size(), d.data(), &l, EVP_sm3(), nullptr);
  return d;
}

// In the standard example the plaintext equals the key, so the key buffer serves as the input
// block; the mode field shows setkey_enc stores 1 and setkey_dec stores 0.
TEST(SoftKeySm4, PublishedExampleBothDirections) {
  Bytes key = hex("0123456789abcdeffedcba9876543210");
  sm4_context enc, dec;
  hk_sm4_setkey_enc(&enc, key.data());
  hk_sm4_setkey_dec(&dec, key.data());
  EXPECT_EQ(1, enc.mode);
  EXPECT_EQ(0, dec.mode);
  unsigned char out[16], back[16];
  hk_sm4_crypt_ecb(&enc, 1, 16, key.data(), out);
  EXPECT_EQ("681edf34d206965e86b3e94f536e4246", tohex(out, 16));
  // The mode argument is not consulted: the schedule decides.
  hk_sm4_crypt_ecb(&dec, 1, 16, out, back);
  EXPECT_EQ(tohex(key), tohex(back, 16));
}

// With 37 bytes only the two whole blocks are encrypted: bytes 0 to 31 are written and the 5-byte
// tail yields nothing, so bytes 32 to 39 keep the 0xEE fill.
TEST(SoftKeySm4, EcbIgnoresTrailingPartialBlock) {
  Bytes key(16, 7);
  sm4_context enc;
  hk_sm4_setkey_enc(&enc, key.data());
  unsigned char in[40] = {}, out[40];
  std::memset(out, 0xEE, sizeof out);
  hk_sm4_crypt_ecb(&enc, 1, 37, in, out);
  for (int i = 32; i < 40; ++i) EXPECT_EQ(0xEE, out[i]) << i;
}

TEST(SoftKeySm4, CbcTwoBlocksEqualTwoSingleCallsAndMatchesOpenSsl) {
  ct::Gen g(3);
  for (int round = 0; round < 300; ++round) {
    Bytes key = g.bytes(16), iv = g.bytes(16);
    // below(20) gives 0 to 19, so lengths run from 16 to 320 bytes in whole blocks.
    std::size_t len = 16 * (1 + g.below(20));
    Bytes plain = g.bytes(len);
    sm4_context enc, dec;
    hk_sm4_setkey_enc(&enc, key.data());
    hk_sm4_setkey_dec(&dec, key.data());
    Bytes c1(len), ivw = iv;
    hk_sm4_crypt_cbc(&enc, 1, static_cast<unsigned>(len), ivw.data(), plain.data(), c1.data());
    ASSERT_EQ(tohex(ossl_sm4(true, true, key, iv, plain)), tohex(c1));
    // The iv buffer is updated in place to the last ciphertext block, which is what lets the
    // block-by-block loop below chain correctly when it reuses one iv buffer.
    ASSERT_EQ(tohex(c1.data() + len - 16, 16), tohex(ivw));
    Bytes c2(len), ivs = iv;
    for (std::size_t off = 0; off < len; off += 16)
      hk_sm4_crypt_cbc(&enc, 1, 16, ivs.data(), plain.data() + off, c2.data() + off);
    ASSERT_EQ(tohex(c1), tohex(c2));
    // In-place decryption with any mode value other than 1.
    Bytes ivd = iv;
    hk_sm4_crypt_cbc(&dec, 0, static_cast<unsigned>(len), ivd.data(), c1.data(), c1.data());
    ASSERT_EQ(tohex(plain), tohex(c1));
  }
}

TEST(SoftKeySm3, StreamingOneShotAndFileAgree) {
  ct::Gen g(5);
  for (int i = 0; i < 500; ++i) {
    Bytes m = g.bytes(g.below(3000));
    Bytes want = ossl_sm3(m);
    unsigned char d[32];
    hk_sm3(m.data(), static_cast<int>(m.size()), d);
    ASSERT_EQ(tohex(want), tohex(d, 32));
    sm3_context c;
    hk_sm3_starts(&c);
    std::size_t off = 0;
    while (off < m.size()) {
      // below(k) gives 0 to k-1, so each piece is 1 to min(remaining, 200) bytes: never zero and
      // never past the end, so off lands exactly on m.size(). An empty message skips the loop and
      // finishes a fresh context.
      std::size_t piece = 1 + g.below(m.size() - off < 200 ? m.size() - off : 200);
      hk_sm3_update(&c, m.data() + off, static_cast<int>(piece));
      off += piece;
    }
    hk_sm3_finish(&c, d);
    ASSERT_EQ(tohex(want), tohex(d, 32));
    if (i % 50 == 0) {
      // mkstemp needs a writable array ending in six X characters, which it replaces.
      char path[] = "/tmp/crypto_sm3_fileXXXXXX";
      int fd = mkstemp(path);
      ASSERT_GE(fd, 0);
      FILE* f = fdopen(fd, "wb");
      std::fwrite(m.data(), 1, m.size(), f);
      std::fclose(f);
      EXPECT_EQ(0, hk_sm3_file(path, d));
      EXPECT_EQ(tohex(want), tohex(d, 32));
      std::remove(path);
    }
  }
  // hk_sm3_file returns 0 on success, 1 when the file cannot be opened and 2 when it opens but
  // reading fails.
  unsigned char d[32];
  char missing[] = "/nonexistent/dir/file";
  EXPECT_EQ(1, hk_sm3_file(missing, d));
  char dir[] = "/tmp";
  EXPECT_EQ(2, hk_sm3_file(dir, d)) << "a directory opens but cannot be read";
}

TEST(SoftKeySm3, HmacMatchesOpenSsl) {
  Bytes key = hex("000102030405060708090a0b0c0d0e0f");
  unsigned char mac[32];
  unsigned char abc[] = "abc";
  hk_sm3_hmac(key.data(), 16, abc, 3, mac);
  EXPECT_EQ("83fd35b3ff6211428a38c070431ad42c23a86eaca25a5ea81a1ded4704a12c7c", tohex(mac, 32));
  ct::Gen g(11);
  for (int i = 0; i < 400; ++i) {
    // Keys up to 199 bytes cover both keys shorter than and longer than the 64-byte SM3 block;
    // half can be 0, so an empty update is exercised too.
    Bytes k = g.bytes(g.below(200)), m = g.bytes(g.below(500));
    Bytes want(32);
    unsigned l = 0;
    HMAC(EVP_sm3(), k.data(), static_cast<int>(k.size()), m.data(), m.size(), want.data(), &l);
    sm3_context c;
    hk_sm3_hmac_starts(&c, k.data(), static_cast<int>(k.size()));
    std::size_t half = m.size() / 2;
    hk_sm3_hmac_update(&c, m.data(), static_cast<int>(half));
    hk_sm3_hmac_update(&c, m.data() + half, static_cast<int>(m.size() - half));
    hk_sm3_hmac_finish(&c, mac);
    ASSERT_EQ(tohex(want), tohex(mac, 32)) << k.size();
  }
}

TEST(SoftKeySm3, KdfPublishedValueAndRejections) {
  // z is 31 bytes; 48 bytes of output take two digests of z with a counter, the second cut to 16
  // bytes.
  Bytes z = hex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Bytes out(48);
  EXPECT_EQ(1, hk_x9_63_kdf_sm3(z.data(), static_cast<unsigned>(z.size()), out.data(), 48));
  EXPECT_EQ("6040f41cbc28160d640c6ca97b69c9fe7d30e5641407af91deabbf2f7aa9045adc033d952a109c5c0b4d08029a37a462",
            tohex(out));
  // Both rejected calls print the same line to stdout and return 0, one for a zero output length
  // and one for a null output.
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, hk_x9_63_kdf_sm3(z.data(), 31, out.data(), 0));
  EXPECT_EQ(0, hk_x9_63_kdf_sm3(z.data(), 31, nullptr, 16));
  EXPECT_EQ("invalid parameter, null\ninvalid parameter, null\n", testing::internal::GetCapturedStdout());
}

// ---- SD key

TEST(SdKeySms4, StandardExampleInFirstBlockAndPaddingLengths) {
  // sm4_encrypt appends 0x80 and then zeros up to the next multiple of 16, so 16 bytes become 32,
  // 10 become 16 and 130 become 144; here pt is also the key.
  const unsigned char pt[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  unsigned char ct[160];
  unsigned int clen = 0;
  ASSERT_EQ(0, sm4_encrypt(pt, 16, pt, ct, &clen));
  EXPECT_EQ(32u, clen) << "a whole block gets a whole padding block";
  EXPECT_EQ("681edf34d206965e86b3e94f536e4246", tohex(ct, 16));
  // The padding block is 0x80 00 .. 00 encrypted under the same key.
  Bytes pad(16, 0);
  pad[0] = 0x80;
  EXPECT_EQ(tohex(ossl_sm4(false, true, Bytes(pt, pt + 16), {}, pad)), tohex(ct + 16, 16));

  clen = 0;
  ASSERT_EQ(0, sm4_encrypt(pt, 10, pt, ct, &clen));
  EXPECT_EQ(16u, clen);
  Bytes ten(pt, pt + 10);
  ten.push_back(0x80);
  ten.resize(16, 0);
  EXPECT_EQ(tohex(ossl_sm4(false, true, Bytes(pt, pt + 16), {}, ten)), tohex(ct, 16));

  // Longer than the historic 128-byte staging buffer: still padded and
  // encrypted correctly, nothing written past the padded length.
  ct::Gen g(17);
  Bytes big = g.bytes(130), key = g.bytes(16);
  std::vector<unsigned char> out(200, 0xAB);
  // A start of 5 ending at 149 shows the length is added to, not overwritten.
  clen = 5;  // the count accumulates
  ASSERT_EQ(0, sm4_encrypt(big.data(), 130, key.data(), out.data(), &clen));
  EXPECT_EQ(5u + 144u, clen);
  Bytes padded = big;
  padded.push_back(0x80);
  padded.resize(144, 0);
  EXPECT_EQ(tohex(ossl_sm4(false, true, key, {}, padded)), tohex(out.data(), 144));
  // The 0xAB fill at byte 144 shows nothing was written past the padded length.
  EXPECT_EQ(0xAB, out[144]);
  // A null input returns -1.
  EXPECT_EQ(-1, sm4_encrypt(nullptr, 4, key.data(), out.data(), &clen));
}

TEST(SdKeySms4, WordInterfaceAndRoundSteps) {
  unsigned int block[4] = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210};
  unsigned int key[4] = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210};
  unsigned char out[16];
  sms4_encrypt(block, key, out);
  EXPECT_EQ("681edf34d206965e86b3e94f536e4246", tohex(out, 16));
  unsigned int cblock[4];
  // Packs the ciphertext bytes back into big-endian words, the form sms4_decrypt takes.
  for (int i = 0; i < 4; ++i)
    cblock[i] = (unsigned)out[4 * i] << 24 | (unsigned)out[4 * i + 1] << 16 | (unsigned)out[4 * i + 2] << 8 | out[4 * i + 3];
  sms4_decrypt(cblock, key, out);
  EXPECT_EQ("0123456789abcdeffedcba9876543210", tohex(out, 16));

  // The exposed steps compose into the same cipher.
  unsigned int rk[32], x[36] = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210};
  sms4_key_schedule(key, rk);
  for (int i = 0; i < 32; ++i) x[i + 4] = sms4_round_func(x[i], x[i + 1], x[i + 2], x[i + 3], rk[i]);
  sms4_reverse(x + 32, out);
  EXPECT_EQ("681edf34d206965e86b3e94f536e4246", tohex(out, 16));
  EXPECT_EQ(0xd6u, s_substitute(0) >> 24);        // first S-box entry in every byte
  EXPECT_EQ(0xd6d6d6d6u, s_substitute(0));
  EXPECT_EQ(0x48u, s_substitute(0xff) & 0xff);    // last S-box entry
  // 0xc0000000 rotated left by one moves the top bit to bit 0, giving 0x80000000 | 1.
  EXPECT_EQ(0x80000001u, rotate_left(0xc0000000u, 1));
}

// OpenSSL reference SHA-1 digest, 20 bytes.
Bytes ossl_sha1(const Bytes& m) {
  Bytes d(20);
  unsigned l = 0;
  EVP_Digest(m.data(), m.size(), d.data(), &l, EVP_sha1(), nullptr);
  return d;
}

TEST(SdKeySha1, ByteFormMatchesOpenSsl) {
  unsigned char d[20];
  sha1(reinterpret_cast<const unsigned char*>("abc"), 3, d);
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", tohex(d, 20));
  ct::Gen g(23);
  for (int i = 0; i < 500; ++i) {
    Bytes m = g.bytes(g.below(1200));
    // Message lengths stay below 1200, so the cast to unsigned short keeps them whole.
    sha1(m.data(), static_cast<unsigned short>(m.size()), d);
    ASSERT_EQ(tohex(ossl_sha1(m)), tohex(d, 20));
    sha1_ctw c;
    sha1_init(&c);
    // split is 0 to size-1, or 0 for an empty message.
    std::size_t split = m.empty() ? 0 : g.below(m.size());
    // sha1Update and sha1Final take no context argument; they continue the digest that sha1_init
    // began.
    sha1Update(m.data(), static_cast<unsigned>(split));
    sha1Final(m.data() + split, static_cast<unsigned>(m.size() - split), d);
    ASSERT_EQ(tohex(ossl_sha1(m)), tohex(d, 20));
  }
}

TEST(SdKeySha1, PartialFinalByte) {
  // 0x98 with 5 bits is the bit string 10011; as a whole byte with the
  // padding bit it becomes 1001 1100 = 0x9c, then the length 5 (not 8) in
  // bits. Compare against a hand-built final block compressed by the core.
  sha1_ctw c;
  unsigned char d[20];
  sha1_init(&c);
  sha1_final(d, 0x98, 5);
  // The final block holds the padded byte first and the 64-bit bit length big-endian in the last
  // eight bytes, so a length of 5 needs only byte 63.
  unsigned char block[64] = {0x9c};
  block[63] = 5;
  // SHA-1's initial chaining values; the digest is then read out as five big-endian words.
  uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  sha1_transform(h, block);
  unsigned char want[20];
  for (int i = 0; i < 5; ++i)
    for (int b = 0; b < 4; ++b) want[4 * i + b] = static_cast<unsigned char>(h[i] >> (24 - 8 * b));
  EXPECT_EQ(tohex(want, 20), tohex(d, 20));
  // Bits below the partial length are ignored.
  sha1_init(&c);
  unsigned char d2[20];
  // 0x9f and 0x98 share their top five bits, 10011, and differ only in the three bits past the
  // length.
  sha1_final(d2, 0x9f, 5);
  EXPECT_EQ(tohex(d, 20), tohex(d2, 20));
}

TEST(SdKeySha1, ThreadsKeepTheirOwnContext) {
  Bytes a(1000, 'a'), b(1000, 'b');
  std::string da, db;
  // Each thread hashes its 1000 bytes 200 times in 10-byte pieces; a digest that differs from the
  // previous round replaces the result with "mismatch", so interference between the threads fails
  // the check against OpenSSL.
  auto run = [](const Bytes& m, std::string& out) {
    for (int r = 0; r < 200; ++r) {
      sha1_ctw c;
      sha1_init(&c);
      for (std::size_t off = 0; off < m.size(); off += 10) sha1Update(m.data() + off, 10);
      unsigned char d[20];
      // Zero final bits: the message ends on a whole byte.
      sha1_final(d, 0, 0);
      std::string h = tohex(d, 20);
      if (r > 0 && h != out) {
        out = "mismatch";
        return;
      }
      out = h;
    }
  };
  std::thread t1(run, std::cref(a), std::ref(da)), t2(run, std::cref(b), std::ref(db));
  t1.join();
  t2.join();
  EXPECT_EQ(tohex(ossl_sha1(a)), da);
  EXPECT_EQ(tohex(ossl_sha1(b)), db);
}

TEST(SdKeySha1, TransportFormAndCorruption) {
  ct::Gen g(29);
  for (int i = 0; i < 300; ++i) {
    Bytes m = g.bytes(g.below(700));
    SDSCSHA1Context c;
    SDSCSHA1Reset(&c);
    std::size_t split = m.empty() ? 0 : g.below(m.size());
    SDSCSHA1Input(&c, m.data(), static_cast<unsigned>(split));
    SDSCSHA1Input(&c, m.data() + split, static_cast<unsigned>(m.size() - split));
    ASSERT_EQ(1, SDSCSHA1Result(&c));
    unsigned char d[20];
    // Message_Digest holds five words; writing them big-endian gives the usual byte digest.
    for (int w = 0; w < 5; ++w)
      for (int b = 0; b < 4; ++b) d[4 * w + b] = static_cast<unsigned char>(c.Message_Digest[w] >> (24 - 8 * b));
    ASSERT_EQ(tohex(ossl_sha1(m)), tohex(d, 20));
  }
  SDSCSHA1Context c;
  SDSCSHA1Reset(&c);
  SDSCSHA1Input(&c, reinterpret_cast<const unsigned char*>("abc"), 3);
  EXPECT_EQ(1, SDSCSHA1Result(&c));
  // Result returns 1 on success and 0 once the context is corrupted.
  EXPECT_EQ(1, SDSCSHA1Result(&c)) << "asking again keeps the result";
  EXPECT_EQ(0xa9993e36u, c.Message_Digest[0]);
  SDSCSHA1Input(&c, reinterpret_cast<const unsigned char*>("x"), 1);
  EXPECT_EQ(0, SDSCSHA1Result(&c)) << "input after the result corrupts the context";
  // A message length past 2^64 - 1 bits corrupts too.
  SDSCSHA1Reset(&c);
  c.Length_High = 0xffffffffu;
  // One more byte adds 8 bits, and 0xfffffff8 + 8 overflows the low word while the high word is
  // already all ones.
  c.Length_Low = 0xfffffff8u;
  SDSCSHA1Input(&c, reinterpret_cast<const unsigned char*>("y"), 1);
  EXPECT_EQ(0, SDSCSHA1Result(&c));
}

}  // namespace
