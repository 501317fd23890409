/*
 * Checks DO_DES_pri against a published single-DES example and, for every key length from 1 to 24,
 * against OpenSSL's triple DES with keys built the same way, in ECB and CBC, both directions. The
 * key24 helper expands a short key into the 24-byte key OpenSSL needs: one key repeated three
 * times, or a first key reused as the third. Further tests show that a doubled 8-byte key acts as
 * single DES, that bytes past the last whole block are left untouched and that null data gives -1.
 * The last test checks the permutation, S-box and shift tables.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "citadel_des.h"
#include "skfcrypto/des.h"
#include "testutil.h"

using ct::Bytes;
using ct::hex;
using ct::tohex;

namespace {

// Triple DES from OpenSSL's default provider; single DES is triple DES with
// three equal keys.
Bytes ossl_3des(const Bytes& key24, bool enc, const Bytes* iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The extra 8 bytes leave room for a final block. Since the inputs are whole blocks and padding
  // is off, the resize below trims the output back to the input length.
  Bytes out(in.size() + 8);
  int l1 = 0, l2 = 0;
  EVP_CipherInit_ex(ctx, iv ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb(), nullptr, key24.data(),
                    iv ? iv->data() : nullptr, enc);
  // Padding off makes OpenSSL treat the input as raw whole blocks, as DO_DES_pri does.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &l1, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + l1, &l2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(l1 + l2));
  return out;
}

// keylen 8 or less gives K1K1K1 (plain DES), 9 to 16 gives K1K2K1, and longer keys stay as given.
// For keylen 5, bytes 5 to 7 are the zeros from padding, and those 8 bytes are repeated.
Bytes key24(const Bytes& key, std::size_t keylen) {
  Bytes k(key.begin(), key.begin() + static_cast<long>(keylen));
  k.resize(24, 0);
  if (keylen <= 8) {
    std::memcpy(k.data() + 8, k.data(), 8);
    std::memcpy(k.data() + 16, k.data(), 8);
  } else if (keylen <= 16) {
    std::memcpy(k.data() + 16, k.data(), 8);
  }
  return k;
}

TEST(Des, PublishedExample) {
  Bytes key = hex("133457799bbcdff1"), data = hex("0123456789abcdef");
  // Mode 0 encrypts and mode 1 decrypts: the second call restores the plaintext.
  ASSERT_EQ(0, DO_DES_pri(data.data(), 8, key.data(), 8, 0, nullptr));
  EXPECT_EQ("85e813540f0ab405", tohex(data));
  ASSERT_EQ(0, DO_DES_pri(data.data(), 8, key.data(), 8, 1, nullptr));
  EXPECT_EQ("0123456789abcdef", tohex(data));
}

// Random keys of every length form, ECB and CBC, both directions.
TEST(Des, MatchesOpenSslForAllKeyForms) {
  ct::Gen g(0xde5);
  for (int i = 0; i < 1500; ++i) {
    // Key lengths run from 1 to 24, covering every expansion branch of key24.
    std::size_t keylen = 1 + g.below(24);
    Bytes key = g.bytes(keylen);
    Bytes padded = key;
    padded.resize(24, 0);
    // From 0 to 11 blocks, so an empty input is included.
    std::size_t nblocks = g.below(12);
    Bytes plain = g.bytes(8 * nblocks);
    Bytes iv = g.bytes(8), iv_copy = iv;
    bool cbc = i % 2;
    Bytes data = plain;
    ASSERT_EQ(0, DO_DES_pri(data.data(), static_cast<unsigned>(data.size()), key.data(), static_cast<unsigned>(keylen),
                            0, cbc ? iv.data() : nullptr));
    ASSERT_EQ(tohex(ossl_3des(key24(padded, keylen), true, cbc ? &iv : nullptr, plain)), tohex(data))
        << "keylen " << keylen;
    // DO_DES_pri leaves the caller's IV buffer unchanged in CBC mode, so the same iv serves for
    // decryption.
    EXPECT_EQ(tohex(iv_copy), tohex(iv)) << "IV not updated";
    ASSERT_EQ(0, DO_DES_pri(data.data(), static_cast<unsigned>(data.size()), key.data(), static_cast<unsigned>(keylen),
                            1, cbc ? iv.data() : nullptr));
    ASSERT_EQ(tohex(plain), tohex(data));
  }
}

TEST(Des, DoubledKeyEqualsSingleDesAndTailIsLeftAlone) {
  ct::Gen g(4);
  Bytes k1 = g.bytes(8), k11 = k1;
  k11.insert(k11.end(), k1.begin(), k1.end());
  // 29 bytes is three whole blocks plus a 5-byte tail.
  Bytes a = g.bytes(29), b = a;
  ASSERT_EQ(0, DO_DES_pri(a.data(), 29, k1.data(), 8, 0, nullptr));
  ASSERT_EQ(0, DO_DES_pri(b.data(), 29, k11.data(), 16, 0, nullptr));
  EXPECT_EQ(tohex(a), tohex(b));
  Bytes orig = g.bytes(29);
  Bytes c = orig;
  ASSERT_EQ(0, DO_DES_pri(c.data(), 29, k1.data(), 8, 0, nullptr));
  // Only the 24 bytes of whole blocks change. The last 5 bytes come back as they were.
  EXPECT_EQ(tohex(Bytes(orig.begin() + 24, orig.end())), tohex(Bytes(c.begin() + 24, c.end())));
  EXPECT_NE(tohex(Bytes(orig.begin(), orig.begin() + 24)), tohex(Bytes(c.begin(), c.begin() + 24)));
  EXPECT_EQ(-1, DO_DES_pri(nullptr, 8, k1.data(), 8, 0, nullptr));
}

TEST(Des, NamedTables) {
  // The initial permutation and its inverse undo each other.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(i + 1, NIPTable[IPTable[i] - 1]) << i;
  // Direct indexing: input 0b011011 is row 01 (1), column 1101 (13).
  EXPECT_EQ(5, s[0][0x1b]);
  EXPECT_EQ(14, s[0][0]);
  EXPECT_EQ(0, s[0][1]);   // row 1, column 0
  EXPECT_EQ(11, s[7][63]); // row 3, column 15 of the last box
  int total = 0;
  // The left shifts of the 16 rounds must total 28, the width of each key half.
  for (int k : KTable) total += k;
  EXPECT_EQ(28, total) << "the shifts bring C and D back round";
}

}  // namespace
