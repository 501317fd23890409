// OpenSSL as an independent oracle for SM2, SM3 and SM4 in the soft-key tests.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace ossl {

using Bytes = std::vector<unsigned char>;

// A failed OpenSSL step throws with its name, so a test stops at that step instead of going on
// with a bad result.
inline void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

inline Bytes sm4_ecb(const unsigned char key[16], const Bytes& in, bool enc) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    check(EVP_CipherInit_ex(c, EVP_sm4_ecb(), nullptr, key, nullptr, enc ? 1 : 0) == 1, "sm4 init");
    // With padding off, the input length must be a multiple of 16, or the final step fails and
    // check throws. The output gets 16 bytes of spare room and is cut to the bytes actually
    // written.
    EVP_CIPHER_CTX_set_padding(c, 0);
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    check(EVP_CipherUpdate(c, out.data(), &n, in.data(), (int)in.size()) == 1, "sm4 update");
    check(EVP_CipherFinal_ex(c, out.data() + n, &m) == 1, "sm4 final");
    EVP_CIPHER_CTX_free(c);
    out.resize(n + m);
    return out;
}

// An SM2 key from a public point (and optionally the private scalar).
inline EVP_PKEY* sm2_key(const unsigned char x[32], const unsigned char y[32],
                         const unsigned char* d = nullptr) {
    // Uncompressed point encoding: the byte 4, then x, then y, 65 bytes in all.
    unsigned char pt[65];
    pt[0] = 4;
    memcpy(pt + 1, x, 32);
    memcpy(pt + 33, y, 32);
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt);
    BIGNUM* bn = nullptr;
    // Given a scalar, the key is built as a full key pair; otherwise it holds only the public
    // point.
    if (d) {
        bn = BN_bin2bn(d, 32, nullptr);
        OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PRIV_KEY, bn);
    }
    OSSL_PARAM* p = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_fromdata_init(ctx) == 1, "fromdata init");
    check(EVP_PKEY_fromdata(ctx, &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, p) == 1,
          "fromdata");
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(p);
    OSSL_PARAM_BLD_free(b);
    // BN_free does nothing when given null, which covers the case where no scalar was passed.
    BN_free(bn);
    return key;
}

// A fresh SM2 key pair: private scalar and public point, big-endian.
inline void sm2_generate(unsigned char d[32], unsigned char x[32], unsigned char y[32]) {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    check(k != nullptr, "keygen");
    BIGNUM* bn = nullptr;
    check(EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, &bn) == 1, "priv");
    // BN_bn2binpad left-pads with zero bytes, so a scalar with leading zero bytes still fills all
    // 32.
    BN_bn2binpad(bn, d, 32);
    BN_free(bn);
    unsigned char pt[65];
    size_t n = 0;
    // Only the 65-byte uncompressed form is accepted before the two coordinates are copied out.
    check(EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &n) == 1 &&
              n == 65,
          "pub");
    memcpy(x, pt + 1, 32);
    memcpy(y, pt + 33, 32);
    EVP_PKEY_free(k);
}

// d·G on the SM2 curve.
inline void sm2_public_of(const unsigned char d[32], unsigned char x[32], unsigned char y[32]) {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    EC_POINT* p = EC_POINT_new(g);
    BIGNUM* bn = BN_bin2bn(d, 32, nullptr);
    BIGNUM *bx = BN_new(), *by = BN_new();
    // With only the scalar set and no other point, EC_POINT_mul computes d·G; the coordinates are
    // then padded to 32 bytes each.
    check(EC_POINT_mul(g, p, bn, nullptr, nullptr, nullptr) == 1, "mul");
    check(EC_POINT_get_affine_coordinates(g, p, bx, by, nullptr) == 1, "affine");
    BN_bn2binpad(bx, x, 32);
    BN_bn2binpad(by, y, 32);
    BN_free(bx);
    BN_free(by);
    BN_free(bn);
    EC_POINT_free(p);
    EC_GROUP_free(g);
}

// SM2 signature (r, s) over msg with the given ID, checked by OpenSSL.
inline bool sm2_verify(const unsigned char x[32], const unsigned char y[32],
                       const unsigned char r[32], const unsigned char s[32], const std::string& id,
                       const Bytes& msg) {
    EVP_PKEY* key = sm2_key(x, y);
    // DER: SEQUENCE { INTEGER r, INTEGER s }. Each vector gets its room
    // before the first byte: appending to one whose first allocation held
    // two bytes makes GCC 12 at -O3 warn falsely.
    auto integer = [](const unsigned char* v) {
        size_t i = 0;  // leading zeros that a minimal INTEGER leaves out
        while (i < 31 && v[i] == 0 && !(v[i + 1] & 0x80)) i++;
        const bool pad = (v[i] & 0x80) != 0;
        Bytes out;
        out.reserve(35);
        out.push_back(0x02);
        out.push_back((unsigned char)(32 - i + (pad ? 1 : 0)));
        if (pad) out.push_back(0);
        out.insert(out.end(), v + i, v + 32);
        return out;
    };
    Bytes ri = integer(r), si = integer(s);
    Bytes der;
    der.reserve(2 + ri.size() + si.size());
    der.push_back(0x30);
    // Each INTEGER is at most 35 bytes, so the total of at most 70 fits the one-byte short length
    // form.
    der.push_back((unsigned char)(ri.size() + si.size()));
    der.insert(der.end(), ri.begin(), ri.end());
    der.insert(der.end(), si.begin(), si.end());
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(key, nullptr);
    // The ID goes into the key context, which is attached to the digest context so verification
    // uses that context and its ID. That context is freed separately afterwards.
    EVP_PKEY_CTX_set1_id(pc, id.data(), id.size());
    EVP_MD_CTX_set_pkey_ctx(m, pc);
    bool ok = EVP_DigestVerifyInit(m, nullptr, EVP_sm3(), nullptr, key) == 1 &&
              EVP_DigestVerify(m, der.data(), der.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(m);
    EVP_PKEY_CTX_free(pc);
    EVP_PKEY_free(key);
    return ok;
}

// C1 is held as the point (x, y), C3 is the 32-byte hash, and C2 holds the ciphertext bytes.
struct Sm2Cipher {
    unsigned char x[32], y[32], hash[32];
    Bytes c2;
};

// SM2 encryption by OpenSSL, its DER output taken apart into C1, C3, C2.
inline Sm2Cipher sm2_encrypt(const unsigned char x[32], const unsigned char y[32], const Bytes& m) {
    EVP_PKEY* key = sm2_key(x, y);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
    check(EVP_PKEY_encrypt_init(c) == 1, "enc init");
    size_t n = 0;
    // The first call with no output only reports a maximum size; the second writes and sets n to
    // the real length.
    check(EVP_PKEY_encrypt(c, nullptr, &n, m.data(), m.size()) == 1, "enc size");
    Bytes der(n);
    check(EVP_PKEY_encrypt(c, der.data(), &n, m.data(), m.size()) == 1, "enc");
    der.resize(n);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(key);
    size_t i = 0;
    // Reads a DER length at i. A single byte below 0x80 is the length itself; otherwise its low
    // seven bits count the big-endian bytes that follow, so 81 90 gives 144.
    auto len = [&]() {
        size_t l = der[i++];
        if (l & 0x80) {
            size_t k = l & 0x7F;
            l = 0;
            while (k--) l = (l << 8) | der[i++];
        }
        return l;
    };
    Sm2Cipher out{};
    check(der[i++] == 0x30, "seq");
    len();
    // A coordinate may arrive with a leading sign byte (33 bytes) or shorter than 32. Extra
    // leading bytes are dropped, and the rest is right-aligned in 32 zero-filled bytes.
    auto integer = [&](unsigned char* dst) {
        check(der[i++] == 0x02, "int");
        size_t l = len();
        Bytes v(der.begin() + i, der.begin() + i + l);
        i += l;
        while (v.size() > 32) v.erase(v.begin());
        memset(dst, 0, 32);
        memcpy(dst + 32 - v.size(), v.data(), v.size());
    };
    integer(out.x);
    integer(out.y);
    // Next come C3 as a 32-byte OCTET STRING and C2 as an OCTET STRING of any length.
    check(der[i++] == 0x04, "hash");
    check(len() == 32, "hash len");
    memcpy(out.hash, &der[i], 32);
    i += 32;
    check(der[i++] == 0x04, "c2");
    size_t l = len();
    out.c2.assign(der.begin() + i, der.begin() + i + l);
    return out;
}

}  // namespace ossl
