// SM2 of the soft key over the shared cryptographic core.
#include "sm2.h"

#include <cstdio>
#include <cstring>

#include "skfcrypto/sm2.h"
#include "skfcrypto/util.h"

namespace sm2 = skfcrypto::sm2;
using skfcrypto::secure_wipe;

namespace {

// Largest plaintext hk_sm2_encrypt accepts. It keeps the ciphertext (kCipherOverhead plus the
// plaintext) within the uint8_t cipher_len of hk_sm2_decrypt: 158 bytes of plaintext give 255
// bytes of ciphertext.
constexpr unsigned kMaxPlain = 255 - sm2::kCipherOverhead;  // 158

// Copies x and then y unchanged, giving the 64-byte big-endian x||y buffer that the core functions
// take.
void point_bytes(const EccPoint* p, uint8_t out[64]) {
  std::memcpy(out, p->x, 32);
  std::memcpy(out + 32, p->y, 32);
}

// Native order is the 32-byte little-endian form of the same numbers.
void reverse32(const uint8_t* in, uint8_t* out) {
  for (int i = 0; i < 32; ++i) out[i] = in[31 - i];
}

// Same x||y layout as point_bytes, but each little-endian coordinate is reversed into big-endian
// for the native-order helpers.
void native_point_bytes(const EccPoint* p, uint8_t out[64]) {
  reverse32(p->x, out);
  reverse32(p->y, out + 32);
}

// ORs every byte into one accumulator instead of returning at the first nonzero byte, so all n
// bytes are always read.
bool all_zero(const uint8_t* p, std::size_t n) {
  uint8_t acc = 0;
  for (std::size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

// The ID runs to its first NUL byte, within the IDLen bytes the caller
// declares when it declares any.
std::size_t id_length(const char* id, long declared) {
  // A null ID counts as empty, whatever length is declared.
  if (id == nullptr) return 0;
  // A declared length of zero or less leaves only kIdMaxBytes as the bound. A larger declared
  // length is clamped to kIdMaxBytes.
  std::size_t bound = declared > 0 ? static_cast<std::size_t>(declared) : sm2::kIdMaxBytes;
  if (bound > sm2::kIdMaxBytes) bound = sm2::kIdMaxBytes;
  return strnlen(id, bound);
}

// d must be in [1, n-2]: 0 is no key and n-1 makes 1 + d vanish, so it could
// never sign.
bool make_key(const uint8_t* random_be, uint8_t d_be[32], uint8_t pub[64]) {
  sm2::reduce_once_mod_n(random_be, d_be);
  uint8_t d1[32];
  std::memcpy(d1, d_be, 32);
  // Adds one to the big-endian copy, carrying leftward while a byte wraps to 0; for example, a
  // tail of 12 FF becomes 13 00. Comparing d+1 with n then detects d = n-1 without a subtraction.
  for (int i = 31; i >= 0 && ++d1[i] == 0; --i) {
  }
  uint8_t n[32];
  std::memcpy(n, sm2::kN, 32);
  bool is_n_minus_1 = std::memcmp(d1, n, 32) == 0;
  // The incremented copy is derived from the private key, so it is wiped before the result is
  // used.
  secure_wipe(d1, sizeof d1);
  // Rejects both excluded ends of the range. The caller must then supply fresh random bytes.
  if (is_n_minus_1 || all_zero(d_be, 32)) return false;
  return sm2::derive_public(d_be, pub);
}

}  // namespace

extern "C" {

int sm2_make_key(EccPoint* p_publicKey, uint8_t* p_privateKey, uint8_t* p_random) {
  if (p_publicKey == nullptr || p_privateKey == nullptr || p_random == nullptr) return 0;
  uint8_t d[32], pub[64];
  bool ok = make_key(p_random, d, pub);
  // The outputs are written only on success, so a rejected key leaves the caller's buffers
  // untouched.
  if (ok) {
    std::memcpy(p_privateKey, d, 32);
    std::memcpy(p_publicKey->x, pub, 32);
    std::memcpy(p_publicKey->y, pub + 32, 32);
  }
  // The local private key is wiped whether or not it was accepted.
  secure_wipe(d, sizeof d);
  return ok ? 1 : 0;
}

int sm2_get_z(unsigned char* IDa, int IDLen, unsigned char* xa, unsigned char* ya, unsigned char* Za) {
  // Unlike hk_sm2_get_e, this takes IDLen as given without cutting at a NUL, and it reports 0 or
  // -1 instead of 1 or 0.
  if (IDLen < 0 || static_cast<std::size_t>(IDLen) > sm2::kIdMaxBytes) return -1;
  if ((IDa == nullptr && IDLen > 0) || xa == nullptr || ya == nullptr || Za == nullptr) return -1;
  uint8_t pub[64];
  std::memcpy(pub, xa, 32);
  std::memcpy(pub + 32, ya, 32);
  return sm2::compute_z(IDa, static_cast<std::size_t>(IDLen), pub, Za) ? 0 : -1;
}

int hk_sm2_get_e(char* IDa, int IDLen, unsigned char* xa, unsigned char* ya, unsigned char* plaintext,
                 unsigned int plainLen, unsigned char* e) {
  if (xa == nullptr || ya == nullptr || e == nullptr || (plaintext == nullptr && plainLen > 0)) return 0;
  uint8_t pub[64];
  std::memcpy(pub, xa, 32);
  std::memcpy(pub + 32, ya, 32);
  std::size_t idlen = id_length(IDa, IDLen);
  return sm2::compute_e(reinterpret_cast<const uint8_t*>(IDa), idlen, pub, plaintext, plainLen, e) ? 1 : 0;
}

int hk_sm2_sign_without_preprocess(EccSig* sig, uint8_t* hash, uint8_t* p_privateKey, uint8_t* p_random) {
  if (sig == nullptr || hash == nullptr || p_privateKey == nullptr || p_random == nullptr) return 0;
  uint8_t out[64];
  // Any status other than kOk fails without writing sig. On success the core's 64-byte output is
  // split into r and s.
  if (sm2::sign_digest(hash, p_privateKey, p_random, out) != sm2::SignStatus::kOk) {
    std::printf("ecdsa_sign error\n");
    return 0;
  }
  std::memcpy(sig->r, out, 32);
  std::memcpy(sig->s, out + 32, 32);
  return 1;
}

int hk_sm2_sign(EccSig* sig, uint8_t* msg, unsigned int msg_len, uint8_t* IDa, uint8_t IDa_len,
                uint8_t* p_privateKey, uint8_t* p_random) {
  if (p_privateKey == nullptr || (msg == nullptr && msg_len > 0)) return 0;
  uint8_t pub[64], e[32];
  // The public key needed for Z is derived here from the private key, so callers pass only d.
  if (!sm2::derive_public(p_privateKey, pub)) {
    std::printf("ecdsa_sign error\n");
    return 0;
  }
  // IDa_len is a uint8_t, so the declared bound is at most 255, and the ID is still cut at its
  // first NUL.
  std::size_t idlen = id_length(reinterpret_cast<const char*>(IDa), IDa_len);
  sm2::compute_e(IDa, idlen, pub, msg, msg_len, e);
  return hk_sm2_sign_without_preprocess(sig, e, p_privateKey, p_random);
}

int hk_sm2_verify_without_preprocess(EccSig* sig, uint8_t* hash, EccPoint* p_pubk) {
  if (sig == nullptr || hash == nullptr || p_pubk == nullptr) return 0;
  uint8_t s[64], pub[64];
  // Packs r and s into the 64-byte r||s layout that verify_digest takes.
  std::memcpy(s, sig->r, 32);
  std::memcpy(s + 32, sig->s, 32);
  point_bytes(p_pubk, pub);
  return sm2::verify_digest(hash, s, pub) ? 1 : 0;
}

int hk_sm2_verify(EccSig* sig, uint8_t* msg, unsigned int msg_len, uint8_t* IDa, uint8_t IDa_len,
                  EccPoint* p_pubk) {
  if (sig == nullptr || p_pubk == nullptr || (msg == nullptr && msg_len > 0)) return 0;
  uint8_t pub[64], e[32];
  point_bytes(p_pubk, pub);
  std::size_t idlen = id_length(reinterpret_cast<const char*>(IDa), IDa_len);
  // Hashes the ID, public key and message the same way hk_sm2_sign does, so a signature made there
  // verifies here.
  sm2::compute_e(IDa, idlen, pub, msg, msg_len, e);
  return hk_sm2_verify_without_preprocess(sig, e, p_pubk);
}

int hk_sm2_encrypt(uint8_t* cipher_text, unsigned int* cipher_len, EccPoint* p_publicKey, uint8_t* p_random,
                   uint8_t* plain_text, unsigned int plain_len) {
  // Zero-length plaintext is refused, as is anything over kMaxPlain.
  if (cipher_text == nullptr || cipher_len == nullptr || p_publicKey == nullptr || p_random == nullptr ||
      plain_text == nullptr || plain_len == 0 || plain_len > kMaxPlain)
    return 0;
  uint8_t pub[64];
  point_bytes(p_publicKey, pub);
  // An all-zero public point is refused before encrypting and is reported like an infinity result
  // from the core.
  if (all_zero(pub, 64)) {
    std::printf("S at infinity...\n");
    return 0;
  }
  sm2::CryptStatus st = sm2::encrypt(pub, p_random, plain_text, plain_len, cipher_text);
  if (st == sm2::CryptStatus::kInfinity) std::printf("S at infinity...\n");
  if (st != sm2::CryptStatus::kOk) return 0;
  *cipher_len = static_cast<unsigned int>(sm2::kCipherOverhead) + plain_len;
  return 1;
}

int hk_sm2_decrypt(uint8_t* plain_text, uint8_t* plain_len, uint8_t* cipher_text, uint8_t cipher_len,
                   uint8_t* p_privateKey) {
  if (plain_text == nullptr || plain_len == nullptr || cipher_text == nullptr || p_privateKey == nullptr) return 0;
  // A ciphertext of kCipherOverhead bytes or fewer carries no plaintext. Since cipher_len is at
  // most 255, len is at most 158.
  if (cipher_len <= sm2::kCipherOverhead) return 0;
  std::size_t len = cipher_len - sm2::kCipherOverhead;
  sm2::CryptStatus st = sm2::decrypt(p_privateKey, cipher_text, cipher_len, plain_text);
  switch (st) {
    case sm2::CryptStatus::kOk:
      // Writes a NUL after the plaintext, so plain_text must hold len + 1 bytes. Because len is at
      // most 158, it fits in the uint8_t *plain_len.
      plain_text[len] = 0;
      *plain_len = static_cast<uint8_t>(len);
      return 1;
    case sm2::CryptStatus::kBadPoint:
      std::printf("C1 error\n");
      break;
    case sm2::CryptStatus::kInfinity:
      std::printf("S at infinity...\n");
      break;
    case sm2::CryptStatus::kHashMismatch:
      std::printf("hash error\n");
      break;
    // Any other status fails without a message.
    default:
      break;
  }
  return 0;
}

int ecc_make_key(EccPoint* p_publicKey, uint8_t* p_privateKey, uint8_t* p_random) {
  if (p_publicKey == nullptr || p_privateKey == nullptr || p_random == nullptr) return 0;
  uint8_t r[32], d[32], pub[64];
  // The native helper reverses the random bytes, runs the big-endian make_key, then reverses d and
  // each coordinate back into little-endian order.
  reverse32(p_random, r);
  bool ok = make_key(r, d, pub);
  if (ok) {
    reverse32(d, p_privateKey);
    reverse32(pub, p_publicKey->x);
    reverse32(pub + 32, p_publicKey->y);
  }
  secure_wipe(r, sizeof r);
  secure_wipe(d, sizeof d);
  return ok ? 1 : 0;
}

int ecc_valid_public_key(EccPoint* p_publicKey) {
  if (p_publicKey == nullptr) return 0;
  uint8_t pub[64];
  native_point_bytes(p_publicKey, pub);
  return sm2::public_key_valid(pub) ? 1 : 0;
}

int ecdh_shared_secret(uint8_t* p_secret, EccPoint* p_publicKey, uint8_t* p_privateKey, uint8_t* p_random) {
  // p_random is optional: when it is null, shared_point is given no blinding value.
  if (p_secret == nullptr || p_publicKey == nullptr || p_privateKey == nullptr) return 0;
  uint8_t pub[64], d[32], blind[32], out[64];
  native_point_bytes(p_publicKey, pub);
  reverse32(p_privateKey, d);
  if (p_random != nullptr) reverse32(p_random, blind);
  bool ok = sm2::shared_point(d, pub, p_random != nullptr ? blind : nullptr, out);
  // Only the first 32 bytes of the 64-byte result are reversed into p_secret, so the caller
  // receives 32 little-endian bytes.
  if (ok) reverse32(out, p_secret);
  // All secret-derived locals are wiped on both the success and the failure path.
  secure_wipe(d, sizeof d);
  secure_wipe(blind, sizeof blind);
  secure_wipe(out, sizeof out);
  return ok ? 1 : 0;
}

// Takes the point by value in native order and applies the same public_key_valid check as
// ecc_valid_public_key, printing a message only when the check fails.
int EccPoint_is_on_curve(EccPoint C1) {
  uint8_t pub[64];
  native_point_bytes(&C1, pub);
  if (sm2::public_key_valid(pub)) return 1;
  std::printf("not on curve: y^2 == x^3 + ax + b\n");
  return 0;
}

}  // extern "C"
