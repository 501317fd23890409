/*
 * Performs the card's RSA operations with the OpenSSL 3 EVP interface. Private keys travel as DER
 * bytes and are parsed again by from_der on every call, while public keys are rebuilt from modulus
 * and exponent by from_public. The unique_ptr aliases free the OpenSSL objects on every return
 * path. Signing, verifying and both directions of encryption use PKCS#1 v1.5 padding and call the
 * operation twice, first to learn the output size and then to fill it.
 */
#include "skf_rsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

namespace sdsim::skf {

namespace {

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct CtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct BnFree { void operator()(BIGNUM* p) const { BN_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// d2i_PrivateKey advances the pointer it is given, so a local copy is passed; a null result means
// the bytes are not an RSA private key.
Pkey from_der(const Bytes& der) {
  const unsigned char* p = der.data();
  return Pkey(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(der.size())));
}

Pkey from_public(const RsaPublic& pub) {
  // BN_bin2bn reads unsigned big-endian bytes, so leading zero bytes in the modulus or exponent do
  // not change the value.
  Bn n(BN_bin2bn(pub.modulus.data(), int(pub.modulus.size()), nullptr));
  Bn e(BN_bin2bn(pub.exponent.data(), int(pub.exponent.size()), nullptr));
  if (!n || !e) return nullptr;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return nullptr;
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  if (!params) return nullptr;
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0) EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
  OSSL_PARAM_free(params);
  return Pkey(key);
}

}  // namespace

std::optional<Bytes> rsa_generate(unsigned bits) {
  Pkey key(EVP_RSA_gen(bits));
  if (!key) return std::nullopt;
  // The first i2d call with a null buffer only returns the length; the second writes the DER and
  // moves p past it.
  int n = i2d_PrivateKey(key.get(), nullptr);
  if (n <= 0) return std::nullopt;
  Bytes der(std::size_t(n), 0);
  unsigned char* p = der.data();
  i2d_PrivateKey(key.get(), &p);
  return der;
}

std::optional<Bytes> rsa_from_parts(const std::vector<std::span<const std::uint8_t>>& parts) {
  // The order of these names fixes the order of the parts: modulus, public exponent, private
  // exponent, the two primes, the two prime exponents and the coefficient.
  static const char* const names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                      OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                      OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                      OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  if (parts.size() != 8) return std::nullopt;
  std::vector<Bn> bns;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return std::nullopt;
  for (std::size_t i = 0; i < 8; ++i) {
    bns.emplace_back(BN_bin2bn(parts[i].data(), int(parts[i].size()), nullptr));
    if (!bns.back() || !OSSL_PARAM_BLD_push_BN(bld, names[i], bns.back().get())) {
      OSSL_PARAM_BLD_free(bld);
      return std::nullopt;
    }
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  if (!params) return std::nullopt;
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0) EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params);
  OSSL_PARAM_free(params);
  Pkey key(raw);
  if (!key) return std::nullopt;
  // The parts must make one key pair.
  Ctx check(EVP_PKEY_CTX_new(key.get(), nullptr));
  // The pairwise check makes OpenSSL confirm that the private values belong to the modulus and
  // public exponent, so parts that do not match are refused here instead of at the first
  // signature.
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) return std::nullopt;
  int n = i2d_PrivateKey(key.get(), nullptr);
  if (n <= 0) return std::nullopt;
  Bytes der(std::size_t(n), 0);
  unsigned char* p = der.data();
  i2d_PrivateKey(key.get(), &p);
  return der;
}

std::optional<RsaPublic> rsa_public(const Bytes& der, unsigned bits) {
  Pkey key = from_der(der);
  if (!key) return std::nullopt;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  // Each successful get_bn_param allocates a BIGNUM this function must free; BN_free ignores null,
  // so both can be freed when only one fetch worked.
  if (!EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) ||
      !EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e)) {
    BN_free(n);
    BN_free(e);
    return std::nullopt;
  }
  RsaPublic pub;
  // BN_bn2binpad left-pads with zeros to the buffer size: for 2048 bits the modulus is 256 bytes,
  // and exponent 65537 becomes 00 01 00 01.
  pub.modulus.resize(bits / 8);
  pub.exponent.resize(4);
  BN_bn2binpad(n, pub.modulus.data(), int(pub.modulus.size()));
  BN_bn2binpad(e, pub.exponent.data(), 4);
  BN_free(n);
  BN_free(e);
  return pub;
}

std::optional<Bytes> rsa_sign(const Bytes& der, std::span<const std::uint8_t> data, bool sha1) {
  Pkey key = from_der(der);
  if (!key) return std::nullopt;
  Ctx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    return std::nullopt;
  // With a signature digest set, OpenSSL takes data as a 20-byte SHA-1 hash and wraps it in its
  // DigestInfo; without one, data itself is padded and signed and must be at least 11 bytes
  // shorter than the modulus.
  if (sha1 && EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) <= 0) return std::nullopt;
  std::size_t len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, data.data(), data.size()) <= 0) return std::nullopt;
  Bytes sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, data.data(), data.size()) <= 0) return std::nullopt;
  // The first call reports the largest possible length; the second stores the real one, and the
  // buffer is shrunk to it.
  sig.resize(len);
  return sig;
}

bool rsa_verify(const RsaPublic& pub, std::span<const std::uint8_t> data, bool sha1,
                std::span<const std::uint8_t> sig) {
  Pkey key = from_public(pub);
  if (!key) return false;
  Ctx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    return false;
  if (sha1 && EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) <= 0) return false;
  // Only 1 means a valid signature; 0 for a mismatch and negative values for errors both give
  // false.
  return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

std::optional<Bytes> rsa_encrypt(const RsaPublic& pub, std::span<const std::uint8_t> data) {
  Pkey key = from_public(pub);
  if (!key) return std::nullopt;
  Ctx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    return std::nullopt;
  std::size_t len = 0;
  // PKCS#1 v1.5 encryption adds random padding, so data may be at most the modulus length minus 11
  // bytes and the result is as long as the modulus.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, data.data(), data.size()) <= 0) return std::nullopt;
  Bytes out(len);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, data.data(), data.size()) <= 0) return std::nullopt;
  out.resize(len);
  return out;
}

std::optional<Bytes> rsa_decrypt(const Bytes& der, std::span<const std::uint8_t> data) {
  Pkey key = from_der(der);
  if (!key) return std::nullopt;
  Ctx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    return std::nullopt;
  std::size_t len = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, data.data(), data.size()) <= 0) return std::nullopt;
  Bytes out(len);
  // The padding is stripped here, so the plaintext is usually shorter than the length the size
  // query reported.
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, data.data(), data.size()) <= 0) return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace sdsim::skf
