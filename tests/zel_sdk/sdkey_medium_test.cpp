// libzel over the SD key (medium type 1): libkestrel loaded at run time
// beside the soft key that libzel links, over the simulated SD card with its
// SKF applet, against a real platform. The platform's session key arrives
// SM2-wrapped, is imported on the card and encrypts there; OpenSSL checks
// the cipher text under the exported key. Runs in a private mount namespace.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform_fixture.h"
#include "sdcard_fixture.h"
#include "zel.h"

namespace {

using Bytes = std::vector<unsigned char>;

#if defined(__SANITIZE_ADDRESS__)
#define ZEL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEL_TEST_ASAN 1
#endif
#endif

#ifndef ZEL_TEST_ASAN
Bytes sm4_cbc_pkcs7(const Bytes& key, const Bytes& in) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  const unsigned char iv[16] = {0};
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptInit_ex(c, EVP_sm4_cbc(), nullptr, key.data(), iv);
  EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(c, out.data() + n, &m);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}
#endif

TEST(SdKeyMedium, ASessionKeyRoundRunsOnTheSdKey) {
#ifdef ZEL_TEST_ASAN
  GTEST_SKIP() << "libzel loads libkestrel with RTLD_DEEPBIND, which the AddressSanitizer runtime refuses";
#else
  sdsim::SimOptions o;
  o.applet = "skf";
  sdsim::SdCardFixture card(o);
  std::string state = zeltest::temp_dir();
  zeltest::PlatformProcess platform(state);

  ASSERT_EQ(ZEL_Custom("UkeyType", "1"), ZEL_OK);
  ASSERT_EQ(ZEL_Custom("sdkeyLibrary", KESTREL_LIB), ZEL_OK);
  CSPS_INFO csps{};
  std::strcpy(csps.IP, "127.0.0.1");
  csps.Port = static_cast<uint16_t>(platform.port());
  APP_INFO app{};
  app.appType = 60;
  std::strcpy(app.appAccount, "sd-alice");
  AUTH_INFO auth{};
  std::strcpy(auth.authData, "SdPin#2718");

  // A wrong device key cannot create libzel's application on the card.
  ASSERT_EQ(ZEL_Custom("devAuthKey", "00112233445566778899AABBCCDDEEFF"), ZEL_OK);
  EXPECT_EQ(ZEL_Init(&csps, &app, &auth), ZEL_ERR_MEDIUM);
  // The factory key (the default) can.
  ASSERT_EQ(ZEL_Custom("devAuthKey", "1234567812345678"), ZEL_OK);
  ASSERT_EQ(ZEL_Init(&csps, &app, &auth), ZEL_OK);
  int provider = 0;
  ASSERT_EQ(ZELI_GetSEProvider(&provider), ZEL_OK);
  EXPECT_EQ(provider, 1);
  SPM_INFO spm{};
  ASSERT_EQ(ZEL_GetSPMInfo(&spm), ZEL_OK);
  EXPECT_NE(spm.spmID[0], '\0');

  char token[256];
  unsigned tlen = sizeof token, secs = 0;
  ASSERT_EQ(ZEL_Auth(token, &tlen, &secs), ZEL_OK);
  APP_INFO peer{};
  peer.appType = 60;
  std::strcpy(peer.appAccount, "sd-bob");
  ZEL_KEY_HANDLE h = nullptr;
  ASSERT_EQ(ZEL_ApplyKeyWithSessionID(token, 1, &peer, "sd-round-1", 0, 16, &h), ZEL_OK);

  Bytes plain(45);
  for (std::size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<unsigned char>(i * 7 + 3);
  Bytes cipher(plain.size() + 16), back(plain.size() + 16);
  unsigned clen = static_cast<unsigned>(cipher.size()), blen = static_cast<unsigned>(back.size());
  ASSERT_EQ(ZEL_EncryptUpdate(nullptr, h, 0x11, 0, plain.data(), static_cast<unsigned>(plain.size()), cipher.data(), &clen), ZEL_OK);
  cipher.resize(clen);
  ASSERT_EQ(ZEL_DecryptUpdate(nullptr, h, 0x11, 0, cipher.data(), clen, back.data(), &blen), ZEL_OK);
  back.resize(blen);
  EXPECT_EQ(back, plain);

  Bytes key(16);
  unsigned klen = 16;
  ASSERT_EQ(ZEL_ExportKey(h, key.data(), &klen), ZEL_OK);
  EXPECT_EQ(sm4_cbc_pkcs7(key, plain), cipher) << "the card's SM4 and OpenSSL's disagree under the platform's key";

  // A restart of the SDK finds the application and keys the card keeps,
  // and the platform accepts the same medium for the account again.
  EXPECT_EQ(ZEL_DestoryKey(h), ZEL_OK);
  ASSERT_EQ(ZEL_Finish(), ZEL_OK);
  ASSERT_EQ(ZEL_Init(&csps, &app, &auth), ZEL_OK);
  tlen = sizeof token;
  EXPECT_EQ(ZEL_Auth(token, &tlen, &secs), ZEL_OK);
  ASSERT_EQ(ZEL_ApplyKeyWithSessionID(token, 1, &peer, "sd-round-1", 0, 16, &h), ZEL_OK);
  Bytes again(16);
  klen = 16;
  ASSERT_EQ(ZEL_ExportKey(h, again.data(), &klen), ZEL_OK);
  EXPECT_EQ(again, key);
  ZEL_Finish();
  platform.stop();
  std::filesystem::remove_all(std::filesystem::path(state).parent_path());
#endif
}

}  // namespace
