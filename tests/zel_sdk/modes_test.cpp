// SM4 ECB/CBC with zero or PKCS7 padding as libzel does it, checked against
// OpenSSL's SM4 for every length class around the block size.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "modes.h"
#include "skfcrypto/sm4.h"

namespace {

using Bytes = std::vector<unsigned char>;
const unsigned char kKey[16] = {1, 35, 69, 103, 137, 171, 205, 239, 254, 220, 186, 152, 118, 84, 50, 16};

unsigned run(int mode, bool enc, const Bytes& in, Bytes* out) {
  std::uint32_t rk[32];
  skfcrypto::sm4_key_schedule(kKey, rk);
  if (!enc) skfcrypto::sm4_reverse_round_keys(rk);
  auto ecb = [&](const std::uint8_t* i, std::uint8_t* o, std::size_t n) {
    skfcrypto::sm4_ecb(rk, i, o, n / 16);
    return (unsigned)ZEL_OK;
  };
  out->assign(in.size() + 32, 0);
  unsigned len = (unsigned)out->size();
  unsigned rv = zel::sm4_modes(ecb, mode, enc, in.data(), (unsigned)in.size(), out->data(), &len);
  out->resize(rv == ZEL_OK ? len : 0);
  return rv;
}

Bytes openssl(bool cbc, bool pkcs7, const Bytes& plain) {
  Bytes in = plain;
  if (!pkcs7) in.resize((plain.size() + 15) / 16 * 16, 0);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  unsigned char iv[16] = {0};
  EVP_EncryptInit_ex(c, cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, kKey, iv);
  EVP_CIPHER_CTX_set_padding(c, pkcs7 ? 1 : 0);
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptUpdate(c, out.data(), &n, in.data(), (int)in.size());
  EVP_EncryptFinal_ex(c, out.data() + n, &m);
  EVP_CIPHER_CTX_free(c);
  out.resize(n + m);
  return out;
}

TEST(Sm4Modes, MatchOpenSslForEveryLengthClass) {
  for (int mode : {0x00, 0x01, 0x10, 0x11}) {
    bool cbc = mode & 0x10, pkcs7 = mode & 1;
    for (std::size_t len : {1u, 15u, 16u, 17u, 32u, 33u, 1000u}) {
      Bytes plain(len);
      for (std::size_t i = 0; i < len; i++) plain[i] = (unsigned char)(i * 7 + 3);
      Bytes c, back;
      ASSERT_EQ(run(mode, true, plain, &c), ZEL_OK);
      EXPECT_EQ(c, openssl(cbc, pkcs7, plain)) << "mode " << mode << " length " << len;
      ASSERT_EQ(run(mode, false, c, &back), ZEL_OK);
      Bytes want = plain;
      if (!pkcs7) want.resize(c.size(), 0);  // zero padding stays on
      EXPECT_EQ(back, want) << "mode " << mode << " length " << len;
    }
  }
}

TEST(Sm4Modes, RefusesBadPaddingBadLengthsAndShortBuffers) {
  Bytes plain(20, 0x5A), c, back;
  ASSERT_EQ(run(0x11, true, plain, &c), ZEL_OK);
  Bytes tampered = c;
  tampered.back() ^= 0x01;  // the last block no longer ends in valid padding
  EXPECT_EQ(run(0x11, false, tampered, &back), (unsigned)ZEL_ERR_CRYPTO);
  EXPECT_EQ(run(0x01, false, Bytes(31, 0), &back), (unsigned)ZEL_ERR_PARAM);
  EXPECT_EQ(run(0x01, false, Bytes(), &back), (unsigned)ZEL_ERR_PARAM);
  EXPECT_EQ(run(0x21, true, plain, &back), (unsigned)ZEL_ERR_PARAM);
  EXPECT_EQ(run(0x02, true, plain, &back), (unsigned)ZEL_ERR_PARAM);

  // Too little room: refused, nothing written, the needed size reported.
  std::uint32_t rk[32];
  skfcrypto::sm4_key_schedule(kKey, rk);
  auto ecb = [&](const std::uint8_t* i, std::uint8_t* o, std::size_t n) {
    skfcrypto::sm4_ecb(rk, i, o, n / 16);
    return (unsigned)ZEL_OK;
  };
  // The buffer is one block larger than the room claimed, so a write past
  // the claim shows (and the compiler sees no copy past the buffer's end).
  Bytes out(48, 0xEE);
  unsigned len = 31;
  EXPECT_EQ(zel::sm4_modes(ecb, 0x01, true, plain.data(), 20, out.data(), &len), (unsigned)ZEL_ERR_BUFFER);
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(out, Bytes(48, 0xEE));
}

}  // namespace
