/* SM4 block cipher of the soft key. */
#ifndef HALCYON_SM4_H
#define HALCYON_SM4_H

#ifndef HK_CRYPTO_API
#define HK_CRYPTO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int mode;              /* 1 encrypt, 0 decrypt */
  unsigned int sk[32];   /* round keys */
} sm4_context;

/* 16-byte key: encryption round keys, mode 1. */
HK_CRYPTO_API void hk_sm4_setkey_enc(sm4_context* ctx, unsigned char* key);
/* 16-byte key: the round keys in reverse order, mode 0. */
HK_CRYPTO_API void hk_sm4_setkey_dec(sm4_context* ctx, unsigned char* key);
/* ECB over the whole 16-byte blocks of `length` (a trailing partial block is
 * not touched); the direction comes from the key schedule, `mode` is unused. */
HK_CRYPTO_API void hk_sm4_crypt_ecb(sm4_context* ctx, unsigned int mode, unsigned int length, unsigned char* input,
                                    unsigned char* output);
/* CBC over the whole 16-byte blocks of `length`; mode 1 encrypts, anything
 * else decrypts. `iv` is updated to the last ciphertext block; decryption
 * may run in place. */
HK_CRYPTO_API void hk_sm4_crypt_cbc(sm4_context* ctx, unsigned int mode, unsigned int length, unsigned char* iv,
                                    unsigned char* input, unsigned char* output);

#ifdef __cplusplus
}
#endif

#endif
