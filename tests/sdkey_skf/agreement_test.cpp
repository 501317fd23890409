// SM2 key agreement: the card on both sides agrees on one key, and the
// responder's key equals the one an initiator computed with OpenSSL's curve
// arithmetic derives.
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>

#include "skf_helpers.h"

namespace skf_test {
namespace {

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) with OpenSSL.
Bytes zOf(const Bytes& id, const Bytes& pub) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new();
  EC_GROUP_get_curve(g, p, a, b, nullptr);
  EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx, gy, nullptr);
  // Room for all of it first: appending to a vector whose first allocation
  // held two bytes makes GCC 12 at -O3 warn falsely.
  Bytes in;
  in.reserve(2 + id.size() + 4 * 32 + pub.size());
  in.push_back(std::uint8_t((id.size() * 8) >> 8));
  in.push_back(std::uint8_t(id.size() * 8));
  in.insert(in.end(), id.begin(), id.end());
  for (BIGNUM* v : {a, b, gx, gy}) {
    Bytes f = oracle::bn32(v);
    in.insert(in.end(), f.begin(), f.end());
  }
  in.insert(in.end(), pub.begin(), pub.end());
  for (BIGNUM* v : {p, a, b, gx, gy}) BN_free(v);
  EC_GROUP_free(g);
  return digest("SM3", in);
}

// The initiator's key: t = dA + x̄1·rA, U = t·(PB + x̄2·RB), K = KDF(U || ZA || ZB).
Bytes initiatorKey(const Sm2Key& staticA, const Sm2Key& tempA, const Bytes& pubB, const Bytes& tempB,
                   const Bytes& idA, const Bytes& idB) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX* ctx = BN_CTX_new();
  auto bn = [](const std::uint8_t* p, int n) { return BN_bin2bn(p, n, nullptr); };
  auto xbar = [&](const Bytes& pt) {
    BIGNUM* v = bn(pt.data(), 32);
    BN_mask_bits(v, 127);
    BN_set_bit(v, 127);
    return v;
  };
  auto ecpoint = [&](const Bytes& pt) {
    EC_POINT* e = EC_POINT_new(g);
    BIGNUM *x = bn(pt.data(), 32), *y = bn(pt.data() + 32, 32);
    EC_POINT_set_affine_coordinates(g, e, x, y, ctx);
    BN_free(x);
    BN_free(y);
    return e;
  };
  BIGNUM *t = BN_new(), *dA = bn(staticA.d.data(), 32), *rA = bn(tempA.d.data(), 32);
  BIGNUM *x1 = xbar(tempA.pub), *x2 = xbar(tempB);
  BN_mod_mul(t, x1, rA, EC_GROUP_get0_order(g), ctx);
  BN_mod_add(t, t, dA, EC_GROUP_get0_order(g), ctx);
  EC_POINT *pb = ecpoint(pubB), *rb = ecpoint(tempB), *sum = EC_POINT_new(g), *u = EC_POINT_new(g);
  EC_POINT_mul(g, sum, nullptr, rb, x2, ctx);
  EC_POINT_add(g, sum, sum, pb, ctx);
  EC_POINT_mul(g, u, nullptr, sum, t, ctx);
  BIGNUM *ux = BN_new(), *uy = BN_new();
  EC_POINT_get_affine_coordinates(g, u, ux, uy, ctx);
  Bytes z = oracle::bn32(ux), uyb = oracle::bn32(uy), za = zOf(idA, staticA.pub), zb = zOf(idB, pubB);
  z.insert(z.end(), uyb.begin(), uyb.end());
  z.insert(z.end(), za.begin(), za.end());
  z.insert(z.end(), zb.begin(), zb.end());
  z.insert(z.end(), {0, 0, 0, 1});
  Bytes k = digest("SM3", z);
  k.resize(16);
  for (BIGNUM* v : {t, dA, rA, x1, x2, ux, uy}) BN_free(v);
  for (EC_POINT* e : {pb, rb, sum, u}) EC_POINT_free(e);
  BN_CTX_free(ctx);
  EC_GROUP_free(g);
  return k;
}

class Agreement : public ::testing::TestWithParam<Form> {
 protected:
  Bytes encryptWith(HANDLE key, const Bytes& plain) {
    BLOCKCIPHERPARAM param{};
    Bytes out(plain.size());
    ULONG n = ULONG(out.size());
    EXPECT_EQ(SAR_OK, SKF_EncryptInit(key, param));
    EXPECT_EQ(SAR_OK, SKF_Encrypt(key, const_cast<BYTE*>(plain.data()), ULONG(plain.size()), out.data(), &n));
    return out;
  }
};

TEST_P(Agreement, BothSidesOnTheCardAgreeOnOneKey) {
  Dev dev(GetParam());
  ASSERT_EQ(SAR_OK, dev.connectRc);
  App app(dev);
  HCONTAINER a = nullptr, b = nullptr;
  ECCPUBLICKEYBLOB pubA{}, pubB{}, tempA{}, tempB{};
  // A created container carries no identifier until it is opened (the card
  // takes 00 00 as the one created last), so both are opened for use.
  for (const char* name : {"alice", "bob"}) {
    HCONTAINER created = nullptr;
    ASSERT_EQ(SAR_OK, SKF_CreateContainer(app.h, const_cast<char*>(name), &created));
    SKF_CloseContainer(created);
  }
  ASSERT_EQ(SAR_OK, SKF_OpenContainer(app.h, const_cast<char*>("alice"), &a));
  ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(a, SGD_SM2_1, &pubA));
  ASSERT_EQ(SAR_OK, SKF_OpenContainer(app.h, const_cast<char*>("bob"), &b));
  ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(b, SGD_SM2_1, &pubB));
  Bytes idA = ct::ascii("alice@example"), idB = ct::ascii("bob@example");
  HANDLE agreement = nullptr, keyA = nullptr, keyB = nullptr;
  EXPECT_EQ(SAR_NOTSUPPORTYETERR,
            SKF_GenerateAgreementDataWithECC(a, SGD_SM4_CBC, &tempA, idA.data(), ULONG(idA.size()), &agreement));
  ASSERT_EQ(SAR_OK, SKF_GenerateAgreementDataWithECC(a, SGD_SM4_ECB, &tempA, idA.data(), ULONG(idA.size()), &agreement));
  ASSERT_EQ(SAR_OK, SKF_GenerateAgreementDataAndKeyWithECC(b, SGD_SM4_ECB, &pubA, &tempA, &tempB, idB.data(),
                                                          ULONG(idB.size()), idA.data(), ULONG(idA.size()), &keyB));
  EXPECT_EQ(tempB.BitLen, 256u);
  // The initiator's completion takes its identifiers from the current
  // container: open Alice's again.
  HCONTAINER again = nullptr;
  ASSERT_EQ(SAR_OK, SKF_OpenContainer(app.h, const_cast<char*>("alice"), &again));
  ASSERT_EQ(SAR_OK, SKF_GenerateKeyWithECC(agreement, &pubB, &tempB, idB.data(), ULONG(idB.size()), &keyA));
  Bytes plain = pattern(48, 6);
  EXPECT_EQ(encryptWith(keyA, plain), encryptWith(keyB, plain));
  // The agreement is used up on the card; its handle lives until closed.
  HANDLE keyC = nullptr;
  EXPECT_NE(SAR_OK, SKF_GenerateKeyWithECC(agreement, &pubB, &tempB, idB.data(), ULONG(idB.size()), &keyC));
  for (HANDLE h : {agreement, keyA, keyB}) EXPECT_EQ(SAR_OK, SKF_CloseHandle(h));
  for (HCONTAINER c : {a, b, again}) SKF_CloseContainer(c);
}

TEST_P(Agreement, ResponderKeyEqualsTheInitiatorsComputedOutside) {
  Dev dev(GetParam());
  ASSERT_EQ(SAR_OK, dev.connectRc);
  App app(dev);
  HCONTAINER b = nullptr;
  ECCPUBLICKEYBLOB pubB{}, tempB{};
  ASSERT_EQ(SAR_OK, SKF_CreateContainer(app.h, const_cast<char*>("bob"), &b));
  ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(b, SGD_SM2_1, &pubB));
  Sm2Key staticA, tempA;
  ECCPUBLICKEYBLOB pubA = staticA.blob(), tA = tempA.blob();
  Bytes idA = ct::ascii("1234567812345678"), idB = ct::ascii("responder");
  HANDLE keyB = nullptr;
  ASSERT_EQ(SAR_OK, SKF_GenerateAgreementDataAndKeyWithECC(b, SGD_SM4_ECB, &pubA, &tA, &tempB, idB.data(),
                                                          ULONG(idB.size()), idA.data(), ULONG(idA.size()), &keyB));
  Bytes k = initiatorKey(staticA, tempA, pubOf(pubB), pubOf(tempB), idA, idB);
  Bytes plain = pattern(32, 9);
  EXPECT_EQ(encryptWith(keyB, plain), sm4("SM4-ECB", true, k, {}, plain));
  SKF_CloseHandle(keyB);
  SKF_CloseContainer(b);
}

INSTANTIATE_TEST_SUITE_P(Forms, Agreement, ::testing::ValuesIn(kForms), formName);

}  // namespace
}  // namespace skf_test
