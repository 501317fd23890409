// Feeds arbitrary ciphertexts, signatures and points to the SM2 paths that
// take outside data: decryption, verification, point checks and the shared-
// point computation; plus encryption round trips with arbitrary plaintexts
// and nonces, which must always decrypt to the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "skfcrypto/sm2.h"
#include "sm2.h"

namespace sm2 = skfcrypto::sm2;

namespace {

struct Key {
  uint8_t d[32];
  uint8_t pub[64];
  Key() {
    for (int i = 0; i < 32; ++i) d[i] = static_cast<uint8_t>(0x39 + 7 * i);
    if (!sm2::derive_public(d, pub)) std::abort();
  }
};

const Key& key() {
  static const Key k;
  return k;
}

// Copies up to n bytes of the input into out, zero-filling the rest.
void take(const uint8_t*& data, size_t& size, uint8_t* out, size_t n) {
  size_t k = size < n ? size : n;
  std::memcpy(out, data, k);
  std::memset(out + k, 0, n - k);
  data += k;
  size -= k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Key& k = key();
  uint8_t mode = data[0];
  ++data;
  --size;
  switch (mode % 4) {
    case 0: {  // ciphertexts
      uint8_t out[1024];
      if (size <= sizeof out + sm2::kCipherOverhead && size > sm2::kCipherOverhead)
        sm2::decrypt(k.d, data, size, out);
      uint8_t ct[255], plain[256], plen = 0;
      size_t n = size < sizeof ct ? size : sizeof ct;
      std::memcpy(ct, data, n);
      uint8_t d[32];
      std::memcpy(d, k.d, 32);
      hk_sm2_decrypt(plain, &plen, ct, static_cast<uint8_t>(n), d);
      break;
    }
    case 1: {  // signatures and keys
      uint8_t e[32], sig[64], pub[64];
      take(data, size, e, 32);
      take(data, size, sig, 64);
      take(data, size, pub, 64);
      sm2::verify_digest(e, sig, pub);
      sm2::verify_digest(e, sig, k.pub);
      EccSig s;
      EccPoint p;
      std::memcpy(s.r, sig, 32);
      std::memcpy(s.s, sig + 32, 32);
      std::memcpy(p.x, pub, 32);
      std::memcpy(p.y, pub + 32, 32);
      hk_sm2_verify_without_preprocess(&s, e, &p);
      // The one-shot functions take the ID as a NUL-terminated string.
      uint8_t id[65];
      size_t idlen = size < sizeof id - 1 ? size : sizeof id - 1;
      std::memcpy(id, data, idlen);
      id[idlen] = 0;
      hk_sm2_verify(&s, e, 32, id, static_cast<uint8_t>(idlen), &p);
      break;
    }
    case 2: {  // points
      uint8_t pub[64], d[32], out[64];
      take(data, size, pub, 64);
      take(data, size, d, 32);
      bool valid = sm2::public_key_valid(pub);
      bool shared = sm2::shared_point(d, pub, nullptr, out);
      if (shared && !valid) std::abort();  // never multiply a foreign point
      EccPoint p;
      std::memcpy(p.x, pub, 32);
      std::memcpy(p.y, pub + 32, 32);
      ecc_valid_public_key(&p);
      EccPoint_is_on_curve(p);
      uint8_t secret[32];
      ecdh_shared_secret(secret, &p, d, nullptr);
      break;
    }
    case 3: {  // encryption round trip
      uint8_t nonce[32];
      take(data, size, nonce, 32);
      if (size == 0 || size > 158) break;
      uint8_t ct[255], back[160], plen = 0;
      unsigned clen = 0;
      EccPoint p;
      std::memcpy(p.x, k.pub, 32);
      std::memcpy(p.y, k.pub + 32, 32);
      uint8_t msg[158];
      std::memcpy(msg, data, size);
      if (hk_sm2_encrypt(ct, &clen, &p, nonce, msg, static_cast<unsigned>(size)) == 1) {
        uint8_t d[32];
        std::memcpy(d, k.d, 32);
        if (hk_sm2_decrypt(back, &plen, ct, static_cast<uint8_t>(clen), d) != 1) std::abort();
        if (plen != size || std::memcmp(back, msg, size) != 0) std::abort();
      }
      break;
    }
  }
  return 0;
}
