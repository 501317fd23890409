// SM4 of the soft key over the shared cryptographic core.
#include "sm4.h"

#include <cstdint>
#include <cstring>

#include "skfcrypto/sm4.h"
#include "skfcrypto/util.h"

// sk is declared as unsigned int, and round_keys reinterprets it as std::uint32_t. This assertion
// stops the build wherever the two widths differ.
static_assert(sizeof(unsigned int) == sizeof(std::uint32_t), "round keys are 32-bit words");

namespace {

// Gives the shared core a view of the context's 32 round keys as the word array it fills and
// reads.
std::uint32_t* round_keys(sm4_context* ctx) { return reinterpret_cast<std::uint32_t*>(ctx->sk); }

}  // namespace

extern "C" {

void hk_sm4_setkey_enc(sm4_context* ctx, unsigned char* key) {
  // Records the direction only; hk_sm4_crypt_ecb never reads it.
  ctx->mode = 1;
  skfcrypto::sm4_key_schedule(key, round_keys(ctx));
}

void hk_sm4_setkey_dec(sm4_context* ctx, unsigned char* key) {
  ctx->mode = 0;
  skfcrypto::sm4_key_schedule(key, round_keys(ctx));
  // The decryption schedule is the encryption schedule in reverse order, so the same block routine
  // decrypts.
  skfcrypto::sm4_reverse_round_keys(round_keys(ctx));
}

void hk_sm4_crypt_ecb(sm4_context* ctx, unsigned int /*mode*/, unsigned int length, unsigned char* input,
                      unsigned char* output) {
  // length / 16 counts whole blocks, so 40 bytes give 2 blocks and the last 8 input bytes are not
  // processed.
  skfcrypto::sm4_ecb(round_keys(ctx), input, output, length / 16);
}

void hk_sm4_crypt_cbc(sm4_context* ctx, unsigned int mode, unsigned int length, unsigned char* iv,
                      unsigned char* input, unsigned char* output) {
  // Here mode chooses the direction, unlike ECB: 1 encrypts and any other value decrypts.
  if (mode == 1)
    skfcrypto::sm4_cbc_encrypt(round_keys(ctx), iv, input, output, length / 16);
  else
    skfcrypto::sm4_cbc_decrypt(round_keys(ctx), iv, input, output, length / 16);
}

}  // extern "C"
