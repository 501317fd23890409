// OpenSSL as the reference for SM2: point multiplication on the curve, keys,
// signatures with an ID, and encryption in OpenSSL's DER ciphertext form.
#pragma once

// Silences OpenSSL's deprecation warnings for the EC_POINT and EC_GROUP calls used below; it must
// come before the first OpenSSL header to take effect.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <memory>
#include <stdexcept>

#include "testutil.h"

namespace oracle {

using ct::Bytes;

// Writes the number as a 32-byte big-endian value, left-padded with zeros, which is the fixed
// width every helper here exchanges.
inline Bytes bn32(const BIGNUM* b) {
  Bytes out(32);
  BN_bn2binpad(b, out.data(), 32);
  return out;
}

// Owns one BIGNUM and frees it on destruction; copying is deleted so that no two objects free the
// same pointer.
struct Bn {
  BIGNUM* b;
  Bn() : b(BN_new()) {}
  // Reads the bytes as an unsigned big-endian number of any length.
  explicit Bn(const Bytes& be) : b(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr)) {}
  ~Bn() { BN_free(b); }
  Bn(const Bn&) = delete;
  Bn& operator=(const Bn&) = delete;
  Bytes bytes() const { return bn32(b); }
};

class Curve {
 public:
  // n_ is already constructed by the time the body runs, so EC_GROUP_get_order can write the group
  // order straight into it.
  Curve() : g_(EC_GROUP_new_by_curve_name(NID_sm2)), ctx_(BN_CTX_new()) {
    if (!g_) throw std::runtime_error("no SM2 group");
    EC_GROUP_get_order(g_, n_.b, ctx_);
  }
  ~Curve() {
    EC_GROUP_free(g_);
    BN_CTX_free(ctx_);
  }
  const BIGNUM* n() const { return n_.b; }
  BN_CTX* ctx() const { return ctx_; }

  // k * P (P = G when pub is empty); empty result for infinity.
  Bytes mul(const Bytes& k, const Bytes& pub = {}) const {
    Bn kb(k);
    EC_POINT* r = EC_POINT_new(g_);
    if (pub.empty()) {
      EC_POINT_mul(g_, r, kb.b, nullptr, nullptr, ctx_);
    } else {
      EC_POINT* p = point(pub);
      EC_POINT_mul(g_, r, nullptr, p, kb.b, ctx_);
      EC_POINT_free(p);
    }
    Bytes out = encode(r);
    EC_POINT_free(r);
    return out;
  }

  // Prefixes 0x04 so that OpenSSL reads the 64 bytes as an uncompressed x || y point, and throws
  // when OpenSSL rejects the encoding.
  EC_POINT* point(const Bytes& xy) const {
    Bytes o = {0x04};
    o.insert(o.end(), xy.begin(), xy.end());
    EC_POINT* p = EC_POINT_new(g_);
    if (!EC_POINT_oct2point(g_, p, o.data(), o.size(), ctx_)) {
      EC_POINT_free(p);
      throw std::runtime_error("bad point");
    }
    return p;
  }

  // Produces 65 bytes (0x04 || x || y) and drops the prefix, so the result has the same 64-byte
  // layout that point() accepts.
  Bytes encode(const EC_POINT* p) const {
    if (EC_POINT_is_at_infinity(g_, p)) return {};
    Bytes o(65);
    EC_POINT_point2oct(g_, p, POINT_CONVERSION_UNCOMPRESSED, o.data(), o.size(), ctx_);
    return Bytes(o.begin() + 1, o.end());
  }

  // (a op b) mod n helpers on 32-byte big-endian values
  Bytes add(const Bytes& a, const Bytes& b) const {
    Bn x(a), y(b), r;
    BN_mod_add(r.b, x.b, y.b, n_.b, ctx_);
    return r.bytes();
  }
  Bytes sub(const Bytes& a, const Bytes& b) const {
    Bn x(a), y(b), r;
    BN_mod_sub(r.b, x.b, y.b, n_.b, ctx_);
    return r.bytes();
  }
  Bytes mulmod(const Bytes& a, const Bytes& b) const {
    Bn x(a), y(b), r;
    BN_mod_mul(r.b, x.b, y.b, n_.b, ctx_);
    return r.bytes();
  }
  Bytes inv(const Bytes& a) const {
    Bn x(a), r;
    BN_mod_inverse(r.b, x.b, n_.b, ctx_);
    return r.bytes();
  }
  Bytes order() const { return bn32(n_.b); }

 private:
  EC_GROUP* g_;
  BN_CTX* ctx_;
  Bn n_;
};

// An EVP_PKEY for SM2 from a private scalar and its public point.
inline EVP_PKEY* make_pkey(const Bytes& d, const Bytes& pub) {
  // A non-empty d adds the private scalar and selects EVP_PKEY_KEYPAIR; an empty d gives a
  // public-only key. The caller owns the returned key and must release it with EVP_PKEY_free.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  Bn priv(d);
  Bytes o = {0x04};
  o.insert(o.end(), pub.begin(), pub.end());
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  if (!d.empty()) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv.b);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, o.data(), o.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &pkey, d.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (!pkey) throw std::runtime_error("EVP_PKEY_fromdata");
  return pkey;
}

// ---- minimal DER for SEQUENCE { INTEGER r/x, INTEGER s/y, ... }

inline void der_len(Bytes& out, std::size_t n) {
  // Short form below 128; otherwise 0x81 or 0x82 followed by one or two length bytes. For example,
  // 200 is written as 81 c8 and 300 as 82 01 2c.
  if (n < 128) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 256) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
}
// Strips leading zero bytes but keeps at least one, then prepends a zero byte when the top bit is
// set so the INTEGER stays positive. For example, 00 9a … (32 bytes) becomes 00 9a … (32 bytes)
// again, and 7f … becomes 31 bytes.
inline void der_int(Bytes& out, const Bytes& be) {
  std::size_t i = 0;
  while (i + 1 < be.size() && be[i] == 0) ++i;
  Bytes v(be.begin() + static_cast<long>(i), be.end());
  if (v[0] & 0x80) v.insert(v.begin(), 0);
  out.push_back(0x02);
  der_len(out, v.size());
  out.insert(out.end(), v.begin(), v.end());
}
inline void der_octets(Bytes& out, const Bytes& v) {
  out.push_back(0x04);
  der_len(out, v.size());
  out.insert(out.end(), v.begin(), v.end());
}
inline Bytes der_seq(const Bytes& body) {
  Bytes out = {0x30};
  der_len(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

struct DerReader {
  const Bytes& b;
  std::size_t pos = 0;
  // In the long form, the low seven bits give the count of big-endian length bytes that follow.
  std::size_t len() {
    std::size_t n = b.at(pos++);
    if (n & 0x80) {
      int k = n & 0x7f;
      n = 0;
      while (k--) n = (n << 8) | b.at(pos++);
    }
    return n;
  }
  Bytes take(std::uint8_t tag) {
    if (b.at(pos++) != tag) throw std::runtime_error("DER tag");
    std::size_t n = len();
    Bytes v(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos + n));
    pos += n;
    return v;
  }
  void enter_seq() {
    // Reads and discards the sequence length; the fields inside are then read one by one with
    // take.
    if (b.at(pos++) != 0x30) throw std::runtime_error("DER seq");
    len();
  }
  // Drops the sign-padding zero byte and left-pads to 32 bytes. A 33-byte 00 9a … becomes 32
  // bytes, and a 31-byte value gains one leading zero.
  Bytes integer32() {
    Bytes v = take(0x02);
    while (v.size() > 32 && v[0] == 0) v.erase(v.begin());
    Bytes out(32 - v.size(), 0);
    out.insert(out.end(), v.begin(), v.end());
    return out;
  }
};

// Takes a 64-byte r || s and produces SEQUENCE { INTEGER r, INTEGER s }.
inline Bytes sig_to_der(const Bytes& rs) {
  Bytes body;
  der_int(body, Bytes(rs.begin(), rs.begin() + 32));
  der_int(body, Bytes(rs.begin() + 32, rs.end()));
  return der_seq(body);
}

inline Bytes sig_from_der(const Bytes& der) {
  DerReader r{der};
  r.enter_seq();
  Bytes out = r.integer32();
  Bytes s = r.integer32();
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// C1 C3 C2 (with the 0x04 prefix) <-> OpenSSL's DER form.
inline Bytes c1c3c2_to_der(const Bytes& c) {
  Bytes body;
  der_int(body, Bytes(c.begin() + 1, c.begin() + 33));
  der_int(body, Bytes(c.begin() + 33, c.begin() + 65));
  der_octets(body, Bytes(c.begin() + 65, c.begin() + 97));
  der_octets(body, Bytes(c.begin() + 97, c.end()));
  return der_seq(body);
}

inline Bytes der_to_c1c3c2(const Bytes& der) {
  DerReader r{der};
  r.enter_seq();
  Bytes out = {0x04};
  Bytes x = r.integer32(), y = r.integer32(), h = r.take(0x04), c2 = r.take(0x04);
  for (const Bytes* p : {&x, &y, &h, &c2}) out.insert(out.end(), p->begin(), p->end());
  return out;
}

inline Bytes sign(EVP_PKEY* pkey, const Bytes& id, const Bytes& msg) {
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, nullptr);
  // The ID is set on the key context that is then attached to the digest context, so the SM3 hash
  // OpenSSL signs covers Z computed from this ID.
  EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size());
  EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
  // 80 bytes is enough room: the DER form of two 256-bit INTEGERs is at most 72 bytes.
  Bytes sig(80);
  std::size_t len = sig.size();
  if (EVP_DigestSignInit(mctx, nullptr, EVP_sm3(), nullptr, pkey) != 1 ||
      EVP_DigestSign(mctx, sig.data(), &len, msg.data(), msg.size()) != 1)
    throw std::runtime_error("EVP_DigestSign");
  EVP_MD_CTX_free(mctx);
  EVP_PKEY_CTX_free(pctx);
  sig.resize(len);
  return sig_from_der(sig);
}

// Unlike sign, verify reports every OpenSSL failure as false rather than throwing.
inline bool verify(EVP_PKEY* pkey, const Bytes& id, const Bytes& msg, const Bytes& rs) {
  Bytes der = sig_to_der(rs);
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size());
  EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
  bool ok = EVP_DigestVerifyInit(mctx, nullptr, EVP_sm3(), nullptr, pkey) == 1 &&
            EVP_DigestVerify(mctx, der.data(), der.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(mctx);
  EVP_PKEY_CTX_free(pctx);
  return ok;
}

inline Bytes encrypt(EVP_PKEY* pkey, const Bytes& msg) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pkey, nullptr);
  std::size_t len = 0;
  EVP_PKEY_encrypt_init(c);
  // The first call passes a null output to obtain a size bound; the second call writes the
  // ciphertext and sets len to its real length.
  EVP_PKEY_encrypt(c, nullptr, &len, msg.data(), msg.size());
  Bytes out(len);
  if (EVP_PKEY_encrypt(c, out.data(), &len, msg.data(), msg.size()) != 1) throw std::runtime_error("encrypt");
  EVP_PKEY_CTX_free(c);
  out.resize(len);
  return der_to_c1c3c2(out);
}

// Empty optional-like result: ok=false when OpenSSL rejects.
inline bool decrypt(EVP_PKEY* pkey, const Bytes& c1c3c2, Bytes& plain) {
  Bytes der = c1c3c2_to_der(c1c3c2);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pkey, nullptr);
  // A plaintext is never longer than its ciphertext, so the DER size is enough room for the
  // output.
  std::size_t len = der.size();
  plain.assign(len, 0);
  EVP_PKEY_decrypt_init(c);
  bool ok = EVP_PKEY_decrypt(c, plain.data(), &len, der.data(), der.size()) == 1;
  EVP_PKEY_CTX_free(c);
  // When OpenSSL rejects the input, plain is emptied so no partial output is left behind.
  plain.resize(ok ? len : 0);
  return ok;
}

}  // namespace oracle
