// Shared pieces of the end-to-end SKF tests: one simulated card per transfer
// form (mounted once per test binary), a connected device with device
// authentication, a scratch application that cleans up after itself, and
// OpenSSL as the reference for SM2, SM3, SM4, SHA-1 and RSA.
#pragma once

#define SKF_NATURAL_ALIGN 1
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdcard_fixture.h"
#include "skf.h"
#include "sm2_oracle.h"

namespace skf_test {

using Bytes = std::vector<std::uint8_t>;

struct Form {
  const char* name;
  const char* variant;
  const char* interface;
};
// The single-sector ISO 7816 form and one multi-sector form.
inline const Form kForms[] = {{"iso7816", "generic", "iso7816"}, {"multirw", "sg2280", "multirw"}};

inline std::string formName(const ::testing::TestParamInfo<Form>& info) { return info.param.name; }

// The card of a form, started on first use and stopped at the end of the run.
sdsim::SdCardFixture& card(const Form& form);
// Stops and starts the card of `form` again (its state directory stays).
void restartCard(const Form& form);

// The factory device-authentication key of the simulated card.
inline const Bytes kDevKey = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};

// PINs of the scratch applications: distinctive, so that the log check can
// look for them.
inline const char kAdminPin[] = "AdmPin#3307";
inline const char kUserPin[] = "UsrPin#8841";

Bytes sm4(const char* cipher, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data);
Bytes digest(const char* md, const Bytes& data);
Bytes pattern(std::size_t n, std::uint8_t seed);

// A connected device; authenticated with the factory key on request.
class Dev {
 public:
  explicit Dev(const Form& form);
  ~Dev();
  Dev(const Dev&) = delete;
  Dev& operator=(const Dev&) = delete;
  DEVHANDLE h = nullptr;
  ULONG connectRc = 0;
  // The cryptogram of device authentication for a fresh challenge.
  ULONG auth(const Bytes& key = kDevKey);
};

// A fresh application with the two PINs of this file, opened and with the
// user PIN verified; deleted again at the end.
class App {
 public:
  explicit App(Dev& dev, ULONG userRetries = 5, ULONG fileRights = SECURE_USER_ACCOUNT);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  Dev& dev;
  std::string name;
  HAPPLICATION h = nullptr;
};

// SM2 key pair made by OpenSSL: d, x || y, and its EVP_PKEY.
struct Sm2Key {
  Bytes d, pub;
  EVP_PKEY* pkey = nullptr;
  Sm2Key();
  ~Sm2Key();
  Sm2Key(const Sm2Key&) = delete;
  Sm2Key& operator=(const Sm2Key&) = delete;
  ECCPUBLICKEYBLOB blob() const;
};

inline Bytes pubOf(const ECCPUBLICKEYBLOB& b) {
  Bytes p(b.XCoordinate + 32, b.XCoordinate + 64);
  p.insert(p.end(), b.YCoordinate + 32, b.YCoordinate + 64);
  return p;
}
inline Bytes rsOf(const ECCSIGNATUREBLOB& s) {
  Bytes p(s.r + 32, s.r + 64);
  p.insert(p.end(), s.s + 32, s.s + 64);
  return p;
}
// 04 || C1 || C3 || C2 of a cipher blob.
inline Bytes c1c3c2Of(const ECCCIPHERBLOB& c) {
  Bytes out{0x04};
  out.insert(out.end(), c.XCoordinate + 32, c.XCoordinate + 64);
  out.insert(out.end(), c.YCoordinate + 32, c.YCoordinate + 64);
  out.insert(out.end(), c.HASH, c.HASH + 32);
  out.insert(out.end(), c.Cipher, c.Cipher + c.CipherLen);
  return out;
}
// A cipher blob with room for `c2` bytes, filled from 04 || C1 || C3 || C2.
struct CipherBuf {
  std::vector<std::uint8_t> storage;
  explicit CipherBuf(std::size_t c2 = 256) : storage(sizeof(ECCCIPHERBLOB) + c2) {}
  ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(storage.data()); }
  void fill(const Bytes& c1c3c2);
};

// A connected card with an application and a container "c1" in it, on each
// form of the parameter.
class CardWithContainer : public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    dev = std::make_unique<Dev>(GetParam());
    ASSERT_EQ(SAR_OK, dev->connectRc);
    app = std::make_unique<App>(*dev);
    ASSERT_EQ(SAR_OK, SKF_CreateContainer(app->h, const_cast<char*>("c1"), &cont));
  }
  void TearDown() override {
    if (cont) SKF_CloseContainer(cont);
    app.reset();
    dev.reset();
  }
  std::unique_ptr<Dev> dev;
  std::unique_ptr<App> app;
  HCONTAINER cont = nullptr;
};

}  // namespace skf_test
