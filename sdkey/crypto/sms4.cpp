/*
 * Offers SM4 helpers in two forms. The word-based functions take four-word blocks and keys and
 * encrypt or decrypt one block through the skfcrypto core, wiping the key copies and the caller's
 * input block afterwards. sm4_encrypt encrypts a byte buffer in ECB mode with 0x80-then-zeros
 * padding. The round, transform and key-schedule primitives are exported separately, and the block
 * functions do not use them.
 */
#include "sms4.h"

#include <cstring>

#include "skfcrypto/sm4.h"
#include "skfcrypto/util.h"

namespace {

// These four words are XORed into the key words before the 32-round schedule.
const unsigned int kFk[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

unsigned int ck(int i) {
  unsigned int w = 0;
  // Byte j of word i is (4i + j) * 7 mod 256, so i = 0 gives 0x00070E15.
  for (int j = 0; j < 4; ++j) w = (w << 8) | static_cast<unsigned int>(((4 * i + j) * 7) & 0xff);
  return w;
}

void words_to_bytes(const unsigned int* w, unsigned char* out) {
  for (int i = 0; i < 4; ++i) {
    out[4 * i] = static_cast<unsigned char>(w[i] >> 24);
    out[4 * i + 1] = static_cast<unsigned char>(w[i] >> 16);
    out[4 * i + 2] = static_cast<unsigned char>(w[i] >> 8);
    out[4 * i + 3] = static_cast<unsigned char>(w[i]);
  }
}

// One block through the core with the schedule in the given order.
void crypt_words(unsigned int* block, const unsigned int* key, unsigned char* out, bool decrypt) {
  unsigned char k[16], b[16];
  words_to_bytes(key, k);
  words_to_bytes(block, b);
  std::uint32_t rk[32];
  skfcrypto::sm4_key_schedule(k, rk);
  if (decrypt) skfcrypto::sm4_reverse_round_keys(rk);
  skfcrypto::sm4_ecb(rk, b, out, 1);
  skfcrypto::secure_wipe(rk, sizeof rk);
  skfcrypto::secure_wipe(k, sizeof k);
  skfcrypto::secure_wipe(b, sizeof b);
  // The caller's 16-byte input block is wiped after use, so it cannot be read again.
  skfcrypto::secure_wipe(block, 16);
}

}  // namespace

extern "C" {

unsigned int rotate_left(unsigned int x, int n) {
  // Masking to 0..31 and returning x for 0 avoids a shift by 32, which C++ leaves undefined.
  n &= 31;
  return n == 0 ? x : (x << n) | (x >> (32 - n));
}

unsigned int s_substitute(unsigned int x) { return skfcrypto::sm4_tau(x); }

unsigned int L_trans(unsigned int b) {
  return b ^ rotate_left(b, 2) ^ rotate_left(b, 10) ^ rotate_left(b, 18) ^ rotate_left(b, 24);
}

unsigned int key_L_trans(unsigned int b) { return b ^ rotate_left(b, 13) ^ rotate_left(b, 23); }

unsigned int T_trans(unsigned int x) { return L_trans(s_substitute(x)); }

unsigned int key_T_trans(unsigned int x) { return key_L_trans(s_substitute(x)); }

unsigned int sms4_round_func(unsigned int x0, unsigned int x1, unsigned int x2, unsigned int x3, unsigned int rk) {
  return x0 ^ T_trans(x1 ^ x2 ^ x3 ^ rk);
}

// Each round key comes from the previous four words and ck(i). The four words then shift left by
// one, so rk[i] depends on every earlier key.
void sms4_key_schedule(const unsigned int* key, unsigned int* rk) {
  unsigned int k[4];
  for (int i = 0; i < 4; ++i) k[i] = key[i] ^ kFk[i];
  for (int i = 0; i < 32; ++i) {
    unsigned int next = k[0] ^ key_T_trans(k[1] ^ k[2] ^ k[3] ^ ck(i));
    rk[i] = next;
    k[0] = k[1], k[1] = k[2], k[2] = k[3], k[3] = next;
  }
  skfcrypto::secure_wipe(k, sizeof k);
}

void sms4_reverse(const unsigned int* x, unsigned char* out) {
  // The four words are written in reverse order, each most significant byte first.
  unsigned int r[4] = {x[3], x[2], x[1], x[0]};
  words_to_bytes(r, out);
}

void sms4_encrypt(unsigned int* block, unsigned int* key, unsigned char* out) { crypt_words(block, key, out, false); }

void sms4_decrypt(unsigned int* block, unsigned int* key, unsigned char* out) { crypt_words(block, key, out, true); }

int sm4_encrypt(const unsigned char* plaintext, unsigned int plainLen, const unsigned char* ikey,
                unsigned char* ciphertext, unsigned int* cipherLen) {
  // A null plaintext is accepted only with length 0.
  if ((plaintext == nullptr && plainLen > 0) || ikey == nullptr || ciphertext == nullptr || cipherLen == nullptr)
    return -1;
  std::uint32_t rk[32];
  skfcrypto::sm4_key_schedule(ikey, rk);
  // Whole blocks straight from the input, then the padded final block; no
  // staging buffer, so any length is safe.
  unsigned int whole = plainLen / 16;
  skfcrypto::sm4_ecb(rk, plaintext, ciphertext, whole);
  unsigned char last[16] = {};
  unsigned int rest = plainLen - 16 * whole;
  if (rest > 0) std::memcpy(last, plaintext + 16 * whole, rest);
  last[rest] = 0x80;
  skfcrypto::sm4_ecb(rk, last, ciphertext + 16 * whole, 1);
  *cipherLen += 16 * (whole + 1);
  skfcrypto::secure_wipe(last, sizeof last);
  skfcrypto::secure_wipe(rk, sizeof rk);
  return 0;
}

}  // extern "C"
