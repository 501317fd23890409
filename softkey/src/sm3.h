/* SM3 hash, HMAC-SM3 and the X9.63 KDF of the soft key. */
#ifndef HALCYON_SM3_H
#define HALCYON_SM3_H

#ifndef HK_CRYPTO_API
#define HK_CRYPTO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  unsigned int total[2];        /* bytes processed, low word first */
  unsigned int state[8];
  unsigned char buffer[64];
  unsigned char ipad[64];       /* HMAC inner pad */
  unsigned char opad[64];       /* HMAC outer pad */
} sm3_context;

HK_CRYPTO_API void hk_sm3_starts(sm3_context* ctx);
/* A negative length is treated as 0. */
HK_CRYPTO_API void hk_sm3_update(sm3_context* ctx, unsigned char* input, int ilen);
HK_CRYPTO_API void hk_sm3_finish(sm3_context* ctx, unsigned char output[32]);
/* Compresses one 64-byte block into the context's state. */
HK_CRYPTO_API void hk_sm3_process(sm3_context* ctx, unsigned char data[64]);
HK_CRYPTO_API void hk_sm3(unsigned char* input, int ilen, unsigned char output[32]);
/* 0 success, 1 the file cannot be opened, 2 read error. */
HK_CRYPTO_API int hk_sm3_file(char* path, unsigned char output[32]);

HK_CRYPTO_API void hk_sm3_hmac_starts(sm3_context* ctx, unsigned char* key, int keylen);
HK_CRYPTO_API void hk_sm3_hmac_update(sm3_context* ctx, unsigned char* input, int ilen);
HK_CRYPTO_API void hk_sm3_hmac_finish(sm3_context* ctx, unsigned char output[32]);
HK_CRYPTO_API void hk_sm3_hmac(unsigned char* key, int keylen, unsigned char* input, int ilen,
                               unsigned char output[32]);

/* output = SM3(share || 1) || SM3(share || 2) || ... cut to keylen bytes.
 * Returns 1; 0 for a null outkey or a zero keylen. */
HK_CRYPTO_API int hk_x9_63_kdf_sm3(const unsigned char* share, unsigned int sharelen, unsigned char* outkey,
                                   unsigned int keylen);

#ifdef __cplusplus
}
#endif

#endif
