// The tool's encodings against OpenSSL's: public keys, signatures and SM2
// cipher texts it writes must be what OpenSSL reads, and what OpenSSL writes
// must parse; malformed input is refused.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "codec.h"

using namespace skftool;

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

Pkey sm2_key() {
    return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
}

Bytes spki_of(EVP_PKEY* k) {
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(k, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

TEST(Codec, PublicKeyMatchesOpenSsl) {
    Pkey k = sm2_key();
    ASSERT_TRUE(k);
    Bytes ossl = spki_of(k.get());
    auto p = sm2_spki_parse(ossl);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(sm2_spki_der(*p), ossl);
    // And OpenSSL reads the PEM the tool writes.
    std::string pem = pem_encode("PUBLIC KEY", ossl);
    auto back = pem_decode("PUBLIC KEY", pem);
    ASSERT_TRUE(back.has_value());
    const unsigned char* q = back->data();
    Pkey read(d2i_PUBKEY(nullptr, &q, static_cast<long>(back->size())));
    ASSERT_TRUE(read);
    EXPECT_EQ(EVP_PKEY_eq(read.get(), k.get()), 1);
}

TEST(Codec, SignatureDerEqualsOpenSslForEveryShapeOfInteger) {
    struct Case {
        uint8_t r0, s0;  // first bytes: zero, small, high bit set
    } cases[] = {{0x00, 0x00}, {0x01, 0x7F}, {0x80, 0xFF}, {0x00, 0x80}};
    for (const auto& c : cases) {
        std::array<uint8_t, 32> r{}, s{};
        for (int i = 0; i < 32; i++) {
            r[i] = static_cast<uint8_t>(i * 3 + 1);
            s[i] = static_cast<uint8_t>(255 - i);
        }
        r[0] = c.r0;
        s[0] = c.s0;
        if (c.r0 == 0) r[1] = 0;  // two leading zero bytes
        ECDSA_SIG* sig = ECDSA_SIG_new();
        ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), 32, nullptr), BN_bin2bn(s.data(), 32, nullptr));
        unsigned char* der = nullptr;
        int n = i2d_ECDSA_SIG(sig, &der);
        Bytes ossl(der, der + n);
        OPENSSL_free(der);
        ECDSA_SIG_free(sig);
        EXPECT_EQ(sm2_signature_der(r, s), ossl) << int(c.r0) << " " << int(c.s0);
        std::array<uint8_t, 32> r2{}, s2{};
        ASSERT_TRUE(sm2_signature_parse(ossl, r2, s2));
        EXPECT_EQ(r2, r);
        EXPECT_EQ(s2, s);
    }
}

TEST(Codec, MalformedSignaturesAreRefused) {
    std::array<uint8_t, 32> r{}, s{};
    r.fill(0x11);
    s.fill(0x22);
    Bytes good = sm2_signature_der(r, s);
    std::vector<Bytes> bad;
    bad.push_back(Bytes(good.begin(), good.end() - 1));  // truncated
    Bytes longer = good;
    longer.push_back(0);  // trailing byte
    bad.push_back(longer);
    Bytes neg = good;
    neg[4] = 0x91;  // r negative
    bad.push_back(neg);
    Bytes wide = {0x30, 0x46, 0x02, 0x22, 0x01};  // r of 34 bytes
    wide.resize(2 + 0x46, 0x01);
    wide[2 + 2 + 0x22] = 0x02;
    wide[2 + 2 + 0x22 + 1] = 0x20;
    bad.push_back(wide);
    bad.push_back({});
    bad.push_back({0x30, 0x00});
    for (const auto& b : bad) EXPECT_FALSE(sm2_signature_parse(b, r, s)) << to_hex(b);
}

TEST(Codec, Sm2CipherTextOfOpenSslParsesAndEncodesBack) {
    Pkey k = sm2_key();
    ASSERT_TRUE(k);
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(k.get(), nullptr),
                                                              EVP_PKEY_CTX_free);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    const unsigned char msg[] = "a message of some length for SM2 encryption, longer than 127 bytes in "
                                "all so that the DER length takes its long form........................";
    size_t n = 0;
    ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &n, msg, sizeof msg), 1);
    Bytes ct(n);
    ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), ct.data(), &n, msg, sizeof msg), 1);
    ct.resize(n);
    auto parsed = sm2_cipher_parse(ct);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->cipher.size(), sizeof msg);
    EXPECT_EQ(sm2_cipher_der(*parsed), ct);
    // The raw form carries the same fields.
    auto raw = sm2_cipher_parse(sm2_cipher_raw(*parsed));
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->cipher, parsed->cipher);
    EXPECT_EQ(raw->hash, parsed->hash);
    // Any truncation is refused rather than read past the end.
    for (size_t cut = 0; cut < ct.size(); cut += 7)
        EXPECT_FALSE(sm2_cipher_parse(std::span<const uint8_t>(ct.data(), cut)).has_value()) << cut;
}

TEST(Codec, Base64AndHexRoundTripAndRefuseGarbage) {
    // Every length up to two base64 groups, cut from one source: filling a
    // vector of each length in a loop makes GCC 12 at -O3 warn falsely.
    static constexpr uint8_t kSource[] = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6};
    for (size_t len = 0; len < std::size(kSource); len++) {
        Bytes data(kSource, kSource + len);
        auto back = base64_decode(base64_encode(data));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, data);
        EXPECT_EQ(*from_hex(to_hex(data)), data);
    }
    EXPECT_FALSE(base64_decode("QUJD!").has_value());
    EXPECT_FALSE(base64_decode("QQ==QQ").has_value());
    EXPECT_FALSE(from_hex("abc").has_value());
    EXPECT_FALSE(from_hex("zz").has_value());
    EXPECT_FALSE(pem_decode("PUBLIC KEY", "-----BEGIN PUBLIC KEY-----\nQUJD\n").has_value());
}

}  // namespace
