// The soft key's SM2 names: byte orders, lengths, return values and the
// diagnostic lines they print.
#include <gtest/gtest.h>

#include <cstring>

#include "skfcrypto/sm2.h"
#include "sm2.h"
#include "sm2_oracle.h"
#include "testutil.h"

using ct::ascii;
using ct::Bytes;
using ct::hex;
using ct::tohex;

namespace {

// kD and kK go to the SM2 calls in the same big-endian order as kPx and kPy. sm2_make_key below
// gives kD back unchanged as the private key and kPx, kPy as the point it derives.
const Bytes kD = hex("3945208f7b2144b13f36e38ac6d39f95889393692860b51a42fb81ef4df7c5b8");
const Bytes kK = hex("59276e27d506861a16680f3ad9c02dccef3cc1fa3cdbe4ce6d54b80deac1bc21");
const char* kPx = "09f9df311e5421a150dd7d161e4bc5c672179fad1833fc076bb08ff356f35020";
const char* kPy = "ccea490ce26775a52dc6ea718cc1aa600aed05fbf35e084a6632f6072da9ad13";

// Copies the big-endian hex straight into x and y, which is the order the hk_sm2 and sm2_ names
// take. The ecc_ helpers use the reverse order, which cat_be undoes.
EccPoint published_key() {
  EccPoint p;
  Bytes x = hex(kPx), y = hex(kPy);
  std::memcpy(p.x, x.data(), 32);
  std::memcpy(p.y, y.data(), 32);
  return p;
}

// Reverses byte order, converting between the little-endian native form of the ecc_ helpers and
// the big-endian oracle values.
Bytes rev(const Bytes& b) { return Bytes(b.rbegin(), b.rend()); }

// Big-endian x || y of a native-order point.
Bytes cat_be(const EccPoint& p) {
  Bytes x = rev(Bytes(p.x, p.x + 32)), y = rev(Bytes(p.y, p.y + 32));
  x.insert(x.end(), y.begin(), y.end());
  return x;
}

TEST(SoftKeySm2, MakeKeyFromPublishedScalar) {
  EccPoint pub;
  uint8_t d[32];
  Bytes rnd = kD;
  // sm2_make_key takes the 32-byte random value as the candidate private key and returns 1 when it
  // is usable.
  ASSERT_EQ(1, sm2_make_key(&pub, d, rnd.data()));
  EXPECT_EQ(tohex(kD), tohex(d, 32));
  EXPECT_EQ(kPx, tohex(pub.x, 32));
  EXPECT_EQ(kPy, tohex(pub.y, 32));
  // A random value of n + d reduces once to d.
  oracle::Curve c;
  oracle::Bn n(c.order()), dd(kD), s;
  BN_add(s.b, n.b, dd.b);
  // The n + d case runs only when the sum still fits the 32-byte input. Otherwise it cannot be
  // passed in, and the check is skipped.
  if (BN_num_bytes(s.b) <= 32) {
    Bytes big = s.bytes();
    ASSERT_EQ(1, sm2_make_key(&pub, d, big.data()));
    EXPECT_EQ(tohex(kD), tohex(d, 32));
  }
  // Zero and the order n itself are refused with 0, and so is n − 1 below.
  Bytes zero(32, 0), nb = c.order();
  EXPECT_EQ(0, sm2_make_key(&pub, d, zero.data()));
  EXPECT_EQ(0, sm2_make_key(&pub, d, nb.data()));
  Bytes nm1 = c.sub(nb, hex("0000000000000000000000000000000000000000000000000000000000000001"));
  EXPECT_EQ(0, sm2_make_key(&pub, d, nm1.data())) << "n - 1 could never sign";
}

TEST(SoftKeySm2, PublishedSignatureThroughOneShotFunctions) {
  EccPoint pub = published_key();
  uint8_t id[] = "1234567812345678";
  uint8_t msg[] = "message digest";
  EccSig sig;
  Bytes d = kD, k = kK;
  // With the fixed nonce kK the signature is deterministic, so r and s can be compared with fixed
  // hex. The ID is the 16-byte string without its NUL, and the message is 14 bytes.
  ASSERT_EQ(1, hk_sm2_sign(&sig, msg, 14, id, 16, d.data(), k.data()));
  EXPECT_EQ("f5a03b0648d2c4630eeac513e1bb81a15944da3827d5b74143ac7eaceee720b3", tohex(sig.r, 32));
  EXPECT_EQ("b1b6aa29df212fd8763182bc0d421ca1bb9038fd1f7f42d4840b69c485bbc1aa", tohex(sig.s, 32));
  EXPECT_EQ(1, hk_sm2_verify(&sig, msg, 14, id, 16, &pub));
  // Flipping one bit of the message must make verification fail. The bit is restored so the digest
  // checks below use the original message.
  msg[0] ^= 1;
  EXPECT_EQ(0, hk_sm2_verify(&sig, msg, 14, id, 16, &pub));
  msg[0] ^= 1;

  // get_e takes the ID to its first NUL.
  unsigned char e[32], e2[32];
  char idn[] = "1234567812345678\0garbage";
  // Length 0 and sizeof idn, which counts the trailing bytes, both give the same e, so the length
  // argument does not change the digest in these cases.
  ASSERT_EQ(1, hk_sm2_get_e(idn, 0, pub.x, pub.y, msg, 14, e));
  EXPECT_EQ("f0b43e94ba45accaace692ed534382eb17e6ab5a19ce7b31f4486fdfc0d28640", tohex(e, 32));
  ASSERT_EQ(1, hk_sm2_get_e(idn, sizeof idn, pub.x, pub.y, msg, 14, e2));
  EXPECT_EQ(tohex(e, 32), tohex(e2, 32));
  EccSig sig2;
  // Signing the precomputed e with the same d and k must reproduce the one-shot r, tying
  // hk_sm2_sign to hk_sm2_get_e followed by the no-preprocess signer.
  ASSERT_EQ(1, hk_sm2_sign_without_preprocess(&sig2, e, d.data(), k.data()));
  EXPECT_EQ(tohex(sig.r, 32), tohex(sig2.r, 32));
  EXPECT_EQ(1, hk_sm2_verify_without_preprocess(&sig2, e, &pub));
}

TEST(SoftKeySm2, DegenerateNonceFailsWithDiagnostic) {
  // e chosen so that r + k = n for the published nonce.
  oracle::Curve c;
  // x1 is the x-coordinate of k·G. With e = −k − x1, the signer's r = e + x1 comes out as −k, so r
  // + k is zero modulo n and signing must return 0.
  Bytes kg = c.mul(kK);
  Bytes x1 = c.add(Bytes(kg.begin(), kg.begin() + 32), Bytes(32, 0));
  Bytes e = c.sub(c.sub(Bytes(32, 0), kK), x1);
  EccSig sig;
  // Filling sig with 0xcc lets the last check see that a failed signing leaves the output
  // untouched.
  std::memset(&sig, 0xcc, sizeof sig);
  Bytes d = kD, k = kK;
  // Capture must start before the call so that its printed diagnostic line is collected.
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, hk_sm2_sign_without_preprocess(&sig, e.data(), d.data(), k.data()));
  EXPECT_EQ("ecdsa_sign error\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(0xcc, sig.r[0]);
}

TEST(SoftKeySm2, ZAcceptsLongIdsAndRefusesBeyondEntl) {
  EccPoint pub = published_key();
  unsigned char z[32];
  Bytes id = ascii("1234567812345678");
  // sm2_get_z reports success with 0 and refusal with −1, unlike the hk_ calls, which return 1 on
  // success.
  ASSERT_EQ(0, sm2_get_z(id.data(), 16, pub.x, pub.y, z));
  EXPECT_EQ("b2e14c5c79c6df5b85f4fe7ed8db7a262b9da7e07ccb0ea9f4747b8ccda8a4f3", tohex(z, 32));
  Bytes longid(33, 'A');
  unsigned char z33[32];
  ASSERT_EQ(0, sm2_get_z(longid.data(), 33, pub.x, pub.y, z33));
  Bytes full(8192, 'B');
  std::memset(z, 0x5a, sizeof z);
  // 8191 bytes is 65528 bits, which still fits a 16-bit bit-length field. 8192 bytes is 65536 bits
  // and does not, so it is refused, as is a negative length.
  EXPECT_EQ(0, sm2_get_z(full.data(), 8191, pub.x, pub.y, z));
  unsigned char untouched[32];
  std::memset(untouched, 0x5a, sizeof untouched);
  EXPECT_EQ(-1, sm2_get_z(full.data(), 8192, pub.x, pub.y, untouched));
  EXPECT_EQ(-1, sm2_get_z(full.data(), -1, pub.x, pub.y, untouched));
  EXPECT_EQ(Bytes(32, 0x5a), Bytes(untouched, untouched + 32)) << "Z not written on refusal";
}

TEST(SoftKeySm2, PublishedCiphertextAndLengthBounds) {
  EccPoint pub = published_key();
  uint8_t msg[] = "encryption standard";
  uint8_t ct[255];
  unsigned int clen = 0;
  Bytes k = kK, d = kD;
  // The fixed nonce makes the ciphertext reproducible. Its 116 bytes are 97 bytes of overhead (a
  // leading byte, 64 of C1 and 32 of C3) plus the 19-byte message.
  ASSERT_EQ(1, hk_sm2_encrypt(ct, &clen, &pub, k.data(), msg, 19));
  ASSERT_EQ(116u, clen);
  EXPECT_EQ("04"
            "04ebfc718e8d1798620432268e77feb6415e2ede0e073c0f4f640ecd2e149a73"
            "e858f9d81e5430a57b36daab8f950a3c64e6ee6a63094d99283aff767e124df0"
            "59983c18f809e262923c53aec295d30383b54e39d609d160afcb1908d0bd8766"
            "21886ca989ca9c7d58087307ca93092d651efa",
            tohex(ct, clen));
  uint8_t plain[160];
  // plen and the ciphertext length passed to decrypt are 8-bit, which caps ciphertexts at 255
  // bytes.
  uint8_t plen = 0;
  std::memset(plain, 0xAA, sizeof plain);
  ASSERT_EQ(1, hk_sm2_decrypt(plain, &plen, ct, static_cast<uint8_t>(clen), d.data()));
  EXPECT_EQ(19, plen);
  EXPECT_EQ(0, std::memcmp(plain, msg, 19));
  // Decrypt writes a NUL after the plaintext, so the output buffer needs one byte more than the
  // message.
  EXPECT_EQ(0, plain[19]) << "NUL after the plaintext";
  EXPECT_EQ(0xAA, plain[20]) << "nothing beyond it";

  // The largest plaintext whose ciphertext still has an 8-bit length.
  Bytes big(158, 0x42);
  clen = 0;
  // 158 + 97 = 255, the largest length the 8-bit field holds; 159 would give 256.
  ASSERT_EQ(1, hk_sm2_encrypt(ct, &clen, &pub, k.data(), big.data(), 158));
  ASSERT_EQ(255u, clen);
  ASSERT_EQ(1, hk_sm2_decrypt(plain, &plen, ct, 255, d.data()));
  EXPECT_EQ(158, plen);
  EXPECT_EQ(0, plain[158]);
  Bytes over(159, 0x42);
  EXPECT_EQ(0, hk_sm2_encrypt(ct, &clen, &pub, k.data(), over.data(), 159)) << "would wrap an 8-bit length";
  // An empty plaintext is refused as well.
  EXPECT_EQ(0, hk_sm2_encrypt(ct, &clen, &pub, k.data(), over.data(), 0));

  // Ciphertexts too short to hold C1, C3 and one byte of C2 are refused
  // before anything is written.
  for (uint8_t len : {0, 1, 64, 96, 97}) {
    std::memset(plain, 0xAA, sizeof plain);
    // int(len) prints the number; streaming a uint8_t would print a character.
    EXPECT_EQ(0, hk_sm2_decrypt(plain, &plen, ct, len, d.data())) << int(len);
    EXPECT_EQ(0xAA, plain[0]);
  }
}

TEST(SoftKeySm2, DecryptDiagnostics) {
  EccPoint pub = published_key();
  uint8_t msg[] = "encryption standard";
  uint8_t ct[255], plain[160], plen;
  unsigned int clen = 0;
  Bytes k = kK, d = kD;
  ASSERT_EQ(1, hk_sm2_encrypt(ct, &clen, &pub, k.data(), msg, 19));
  struct Case {
    int offset;
    const char* line;
  } cases[] = {{100, "hash error\n"}, {70, "hash error\n"}, {5, "C1 error\n"}};
  for (const auto& c : cases) {
    ct[c.offset] ^= 0x04;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, hk_sm2_decrypt(plain, &plen, ct, static_cast<uint8_t>(clen), d.data()));
    EXPECT_EQ(c.line, testing::internal::GetCapturedStdout()) << c.offset;
    // Restoring the byte keeps each case to a single altered byte.
    ct[c.offset] ^= 0x04;
  }
  EccPoint inf;
  std::memset(&inf, 0, sizeof inf);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, hk_sm2_encrypt(ct, &clen, &inf, k.data(), msg, 19));
  EXPECT_EQ("S at infinity...\n", testing::internal::GetCapturedStdout());
}

TEST(SoftKeySm2, NativeOrderHelpers) {
  ct::Gen g(41);
  oracle::Curve c;
  for (int i = 0; i < 30; ++i) {
    Bytes ra = g.bytes(32), rb = g.bytes(32), blind = g.bytes(32);
    EccPoint qa, qb;
    uint8_t da[32], db[32];
    // ecc_make_key returns the private scalar and the point in little-endian native order.
    ASSERT_EQ(1, ecc_make_key(&qa, da, ra.data()));
    ASSERT_EQ(1, ecc_make_key(&qb, db, rb.data()));
    // Native order is little-endian: compare with the big-endian oracle.
    Bytes da_be = rev(Bytes(da, da + 32));
    Bytes pa = c.mul(da_be);
    EXPECT_EQ(tohex(pa), tohex(cat_be(qa)));
    EXPECT_EQ(1, ecc_valid_public_key(&qa));
    EXPECT_EQ(1, EccPoint_is_on_curve(qa));
    uint8_t s1[32], s2[32];
    // One side passes a blinding value and the other passes nullptr. Both must reach the same
    // secret, which is the x-coordinate of da·Qb in native order.
    ASSERT_EQ(1, ecdh_shared_secret(s1, &qb, da, blind.data()));
    ASSERT_EQ(1, ecdh_shared_secret(s2, &qa, db, nullptr));
    EXPECT_EQ(tohex(s1, 32), tohex(s2, 32));
    Bytes shared = c.mul(da_be, cat_be(qb));
    EXPECT_EQ(tohex(Bytes(shared.begin(), shared.begin() + 32)), tohex(rev(Bytes(s1, s1 + 32))));
  }
  EccPoint bad;
  uint8_t d[32];
  Bytes r = g.bytes(32);
  ASSERT_EQ(1, ecc_make_key(&bad, d, r.data()));
  // Flipping the low bit of y's least significant byte moves the point off the curve.
  bad.y[0] ^= 1;
  EXPECT_EQ(0, ecc_valid_public_key(&bad));
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, EccPoint_is_on_curve(bad));
  EXPECT_EQ("not on curve: y^2 == x^3 + ax + b\n", testing::internal::GetCapturedStdout());
  uint8_t s[32];
  EXPECT_EQ(0, ecdh_shared_secret(s, &bad, d, nullptr)) << "foreign points are refused";
}

}  // namespace
