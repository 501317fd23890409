/*
 * Keeps one simulated card per form name in a function-local map; card() creates each one on first
 * use, and a global test environment stops them all after the last test and expects each simulator
 * to exit with status zero. Dev connects to a card's mount point and authenticates by encrypting
 * an eight-byte challenge, zero-padded to one block, with SM4-ECB under the key. App uses an
 * authenticated Dev to create, open and PIN-verify a uniquely named application, and deletes it on
 * destruction. The OpenSSL wrappers and Sm2Key give reference values, while blob and fill place
 * 32-byte values in bytes 32 to 63 of the 64-byte SKF fields.
 */
#include "skf_helpers.h"

#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace skf_test {

namespace {

// Built on first use, so the map is constructed before the environment's TearDown reaches it.
std::map<std::string, std::unique_ptr<sdsim::SdCardFixture>>& cards() {
  static std::map<std::string, std::unique_ptr<sdsim::SdCardFixture>> m;
  return m;
}

sdsim::SimOptions options(const Form& form) {
  sdsim::SimOptions o;
  o.variant = form.variant;
  o.interface = form.interface;
  o.applet = "skf";
  return o;
}

// Stops every card after the last test, so that the simulators' own checks
// (exit status) are seen.
class CardsEnvironment : public ::testing::Environment {
 public:
  // The log of this run alone is checked afterwards.
  void SetUp() override { std::remove("CardReader.log"); }
  void TearDown() override {
    for (auto& [name, c] : cards()) {
      c->stop();
      EXPECT_EQ(c->exit_status(), 0) << "simulator of " << name;
    }
    // Fixtures are destroyed only after every exit status has been checked.
    cards().clear();
  }
};
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new CardsEnvironment);

// Together with the process id this makes each App name distinct, e.g. "T4321-0", then "T4321-1".
std::atomic<int> g_appCounter{0};

}  // namespace

sdsim::SdCardFixture& card(const Form& form) {
  // operator[] inserts an empty slot for a new name, so one fixture is made per name; a later form
  // with the same name reuses it even if its variant or interface differ.
  auto& slot = cards()[form.name];
  if (!slot) slot = std::make_unique<sdsim::SdCardFixture>(options(form));
  return *slot;
}

void restartCard(const Form& form) { card(form).restart(); }

Bytes sm4(const char* cipher, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, cipher, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Sixteen spare bytes cover a final block; with padding off the result is as long as the input.
  Bytes out(data.size() + 16);
  int n = 0, m = 0;
  EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, data.data(), int(data.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  out.resize(std::size_t(n + m));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  return out;
}

Bytes digest(const char* md, const Bytes& data) {
  EVP_MD* m = EVP_MD_fetch(nullptr, md, nullptr);
  // Sixty-four bytes hold any EVP digest; the resize trims to the real length, e.g. 32 for SM3 or
  // 20 for SHA-1.
  Bytes out(64);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, m, nullptr);
  EVP_MD_free(m);
  out.resize(n);
  return out;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // Example: seed 0 gives 0, 29, 58 at i = 0 to 2; at i = 128, 3712 + 1 wraps to 129.
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(seed + i * 29 + (i >> 7));
  return b;
}

Dev::Dev(const Form& form) {
  std::string name = card(form).mount_point();
  connectRc = SKF_ConnectDev(name.data(), &h);
}

Dev::~Dev() {
  if (h) SKF_DisConnectDev(h);
}

ULONG Dev::auth(const Bytes& key) {
  BYTE challenge[8];
  // A failing random call returns its code, and authentication is not attempted.
  if (ULONG rc = SKF_GenRandom(h, challenge, 8)) return rc;
  Bytes block(challenge, challenge + 8);
  block.resize(16, 0);
  Bytes cry = sm4("SM4-ECB", true, key, {}, block);
  return SKF_DevAuth(h, cry.data(), ULONG(cry.size()));
}

App::App(Dev& d, ULONG userRetries, ULONG fileRights) : dev(d) {
  // Formatted, not concatenated: `"T" + std::string` trips GCC 12's false
  // -Wrestrict at -O3.
  char buf[48];
  std::snprintf(buf, sizeof buf, "T%ld-%d", long(::getpid()), g_appCounter++);
  name = buf;
  EXPECT_EQ(SAR_OK, dev.auth());
  EXPECT_EQ(SAR_OK, SKF_CreateApplication(dev.h, name.data(), const_cast<char*>(kAdminPin), 6,
                                          const_cast<char*>(kUserPin), userRetries, fileRights, nullptr));
  EXPECT_EQ(SAR_OK, SKF_OpenApplication(dev.h, name.data(), &h));
  ULONG retries = 0;
  EXPECT_EQ(SAR_OK, SKF_VerifyPIN(h, USER_TYPE, const_cast<char*>(kUserPin), &retries));
}

App::~App() {
  if (h) SKF_CloseApplication(h);
  // The device is authenticated again before the application is deleted.
  EXPECT_EQ(SAR_OK, dev.auth());
  EXPECT_EQ(SAR_OK, SKF_DeleteApplication(dev.h, name.data()));
}

Sm2Key::Sm2Key() {
  pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  BIGNUM* priv = nullptr;
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &priv);
  d = oracle::bn32(priv);
  BN_free(priv);
  std::uint8_t point[65];
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
  // Drops the leading 0x04 of the 65-byte uncompressed point, keeping x || y.
  pub.assign(point + 1, point + 65);
}

Sm2Key::~Sm2Key() { EVP_PKEY_free(pkey); }

ECCPUBLICKEYBLOB Sm2Key::blob() const {
  ECCPUBLICKEYBLOB b{};
  b.BitLen = 256;
  // The upper 32 bytes of each field stay zero from value-initialisation.
  std::memcpy(b.XCoordinate + 32, pub.data(), 32);
  std::memcpy(b.YCoordinate + 32, pub.data() + 32, 32);
  return b;
}

void CipherBuf::fill(const Bytes& c) {
  ECCCIPHERBLOB* b = get();
  std::memset(b, 0, sizeof *b);
  // C1 spans offsets 1 to 64, C3 offsets 65 to 96, and C2 starts at 97; for example, 129 input
  // bytes give CipherLen 32.
  std::memcpy(b->XCoordinate + 32, c.data() + 1, 32);
  std::memcpy(b->YCoordinate + 32, c.data() + 33, 32);
  std::memcpy(b->HASH, c.data() + 65, 32);
  b->CipherLen = ULONG(c.size() - 97);
  std::memcpy(b->Cipher, c.data() + 97, b->CipherLen);
}

}  // namespace skf_test
