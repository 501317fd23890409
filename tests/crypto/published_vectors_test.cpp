// Runs every value of the published test-vector file through the core, so the
// file itself (not a copy of its values) is what the implementation answers to.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "skfcrypto/des.h"
#include "skfcrypto/sha1.h"
#include "skfcrypto/sm2.h"
#include "skfcrypto/sm3.h"
#include "skfcrypto/sm4.h"
#include "testutil.h"

using ct::ascii;
using ct::Bytes;
using ct::hex;
using ct::tohex;

namespace {

// Lets unique_ptr free a parsed cJSON tree with cJSON_Delete.
struct JsonDeleter {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

class PublishedVectors : public ::testing::Test {
 protected:
  // The file is parsed once for the whole suite. If it cannot be opened or parsed, root_ stays
  // null and SetUp fails every test with the path.
  static void SetUpTestSuite() {
    std::ifstream in(SKF_TESTDATA_DIR "/gm_vectors.json");
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    // cJSON_Parse returns null on malformed text, which leads to the same SetUp failure.
    root_.reset(cJSON_Parse(text.str().c_str()));
  }
  // Frees the tree after the last test of the suite.
  static void TearDownTestSuite() { root_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(root_) << "cannot read " SKF_TESTDATA_DIR "/gm_vectors.json";
  }

  // A missing key is recorded as a non-fatal failure and null is returned. The cJSON lookups and
  // ArrayForEach give null or no iterations for a null object, so the test goes on.
  static const cJSON* get(const cJSON* obj, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
    if (item == nullptr) ADD_FAILURE() << "vector file lacks \"" << name << "\"";
    return item;
  }
  // Returns an empty string when the key is missing or is not a string, so the comparison fails
  // instead of crashing.
  static std::string str(const cJSON* obj, const char* name) {
    const cJSON* item = get(obj, name);
    return cJSON_IsString(item) ? item->valuestring : std::string();
  }

  // Shared by all tests of the suite and owned by the unique_ptr.
  static Json root_;
};
Json PublishedVectors::root_;

TEST_F(PublishedVectors, Sm3) {
  const cJSON* v;
  // Runs each element of the sm3 array, comparing the 32-byte digest in lower-case hex.
  cJSON_ArrayForEach(v, get(root_.get(), "sm3")) {
    Bytes msg = ascii(str(v, "msg_ascii"));
    std::uint8_t d[32];
    skfcrypto::sm3(msg.data(), msg.size(), d);
    EXPECT_EQ(str(v, "digest"), tohex(d, 32)) << str(v, "msg_ascii");
  }
}

TEST_F(PublishedVectors, HmacSm3AndKdf) {
  const cJSON* v;
  cJSON_ArrayForEach(v, get(root_.get(), "hmac_sm3")) {
    Bytes key = hex(str(v, "key")), msg = ascii(str(v, "msg_ascii"));
    std::uint8_t mac[32];
    skfcrypto::hmac_sm3(key.data(), key.size(), msg.data(), msg.size(), mac);
    EXPECT_EQ(str(v, "mac"), tohex(mac, 32));
  }
  cJSON_ArrayForEach(v, get(root_.get(), "kdf_x963_sm3")) {
    Bytes secret = hex(str(v, "secret"));
    Bytes out(static_cast<std::size_t>(get(v, "keylen")->valueint));
    // kdf_sm3 reports failure through its result, so a refused length stops the test.
    ASSERT_TRUE(skfcrypto::kdf_sm3(secret.data(), secret.size(), out.data(), out.size()));
    EXPECT_EQ(str(v, "out"), tohex(out));
  }
}

TEST_F(PublishedVectors, Sm4EcbCbcAndMillionIterations) {
  const cJSON* sm4 = get(root_.get(), "sm4");
  std::uint32_t rk[32];

  const cJSON* ecb = get(sm4, "ecb");
  // One key schedule fills 32 round keys. rk is rebuilt for each vector.
  skfcrypto::sm4_key_schedule(hex(str(ecb, "key")).data(), rk);
  Bytes block = hex(str(ecb, "plain"));
  skfcrypto::sm4_ecb(rk, block.data(), block.data(), 1);
  EXPECT_EQ(str(ecb, "cipher"), tohex(block));

  const cJSON* many = get(sm4, "ecb_1000000_iterations");
  skfcrypto::sm4_key_schedule(hex(str(many, "key")).data(), rk);
  block = hex(str(many, "plain"));
  // Encrypts in place, so each iteration encrypts the previous output.
  for (int i = 0; i < 1000000; ++i) skfcrypto::sm4_ecb(rk, block.data(), block.data(), 1);
  EXPECT_EQ(str(many, "cipher"), tohex(block));

  const cJSON* cbc = get(sm4, "cbc");
  skfcrypto::sm4_key_schedule(hex(str(cbc, "key")).data(), rk);
  Bytes iv = hex(str(cbc, "iv")), plain = hex(str(cbc, "plain"));
  Bytes cipher(plain.size());
  // The block count is the plaintext length divided by the 16-byte block size.
  skfcrypto::sm4_cbc_encrypt(rk, iv.data(), plain.data(), cipher.data(), plain.size() / 16);
  EXPECT_EQ(str(cbc, "cipher"), tohex(cipher));
}

TEST_F(PublishedVectors, Sm2SignatureExample) {
  const cJSON* v = get(root_.get(), "sm2_sign");
  Bytes d = hex(str(v, "d")), id = ascii(str(v, "id_ascii")), msg = ascii(str(v, "msg_ascii"));
  std::uint8_t pub[64];
  // The public key is the 64-byte x||y pair, compared with px and py joined.
  ASSERT_TRUE(skfcrypto::sm2::derive_public(d.data(), pub));
  EXPECT_EQ(str(v, "px") + str(v, "py"), tohex(pub, 64));

  std::uint8_t z[32], e[32], sig[64];
  ASSERT_TRUE(skfcrypto::sm2::compute_z(id.data(), id.size(), pub, z));
  EXPECT_EQ(str(v, "za"), tohex(z, 32));
  // e is the digest that signing and verification work on, derived from the ID, the public key and
  // the message.
  ASSERT_TRUE(skfcrypto::sm2::compute_e(id.data(), id.size(), pub, msg.data(), msg.size(), e));
  EXPECT_EQ(str(v, "e"), tohex(e, 32));

  // The fixed k from the file makes the signature deterministic, so r and s can be compared
  // exactly.
  ASSERT_EQ(skfcrypto::sm2::SignStatus::kOk, skfcrypto::sm2::sign_digest(e, d.data(), hex(str(v, "k")).data(), sig));
  EXPECT_EQ(str(v, "r") + str(v, "s"), tohex(sig, 64));
  EXPECT_TRUE(skfcrypto::sm2::verify_digest(e, sig, pub));
  // Flipping the lowest bit of s must make verification fail.
  sig[63] ^= 1;
  EXPECT_FALSE(skfcrypto::sm2::verify_digest(e, sig, pub));
}

TEST_F(PublishedVectors, Sm2EncryptionExample) {
  const cJSON* v = get(root_.get(), "sm2_encrypt");
  Bytes d = hex(str(v, "d")), msg = ascii(str(v, "msg_ascii"));
  std::uint8_t pub[64];
  ASSERT_TRUE(skfcrypto::sm2::derive_public(d.data(), pub));
  // The ciphertext is the message length plus the fixed overhead of C1 and C3.
  Bytes out(skfcrypto::sm2::kCipherOverhead + msg.size());
  ASSERT_EQ(skfcrypto::sm2::CryptStatus::kOk,
            skfcrypto::sm2::encrypt(pub, hex(str(v, "k")).data(), msg.data(), msg.size(), out.data()));
  // The output layout is 04, C1's x and y, then C3, then C2.
  EXPECT_EQ("04" + str(v, "c1x") + str(v, "c1y") + str(v, "c3") + str(v, "c2"), tohex(out));

  Bytes back(msg.size());
  ASSERT_EQ(skfcrypto::sm2::CryptStatus::kOk, skfcrypto::sm2::decrypt(d.data(), out.data(), out.size(), back.data()));
  EXPECT_EQ(msg, back);
}

TEST_F(PublishedVectors, Sha1AndDes) {
  const cJSON* v;
  cJSON_ArrayForEach(v, get(root_.get(), "sha1")) {
    Bytes msg = ascii(str(v, "msg_ascii"));
    std::uint8_t d[20];
    skfcrypto::sha1(msg.data(), msg.size(), d);
    EXPECT_EQ(str(v, "digest"), tohex(d, 20));
  }
  cJSON_ArrayForEach(v, get(root_.get(), "des")) {
    Bytes key = hex(str(v, "key")), plain = hex(str(v, "plain")), out(8);
    // The first call encrypts one block in ECB with a null IV. The second, with true, decrypts in
    // place and must return the plaintext.
    skfcrypto::des_crypt(key.data(), 1, false, nullptr, plain.data(), out.data(), 1);
    EXPECT_EQ(str(v, "cipher"), tohex(out));
    skfcrypto::des_crypt(key.data(), 1, true, nullptr, out.data(), out.data(), 1);
    EXPECT_EQ(plain, out);
  }
}

}  // namespace
