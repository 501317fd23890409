/* SM2 on the recommended 256-bit curve: keys, signatures with and without
 * the Z preprocessing, public-key encryption and an ECDH helper.
 * Numbers and points at this interface are big-endian, 32 bytes per scalar
 * or coordinate, except for the ecc_* / ecdh_* / EccPoint_is_on_curve helpers
 * which take little-endian ("native") values. All functions return 1 on
 * success and 0 on failure unless stated otherwise. */
#ifndef HALCYON_SM2_H
#define HALCYON_SM2_H

#include <stdint.h>

#ifndef HK_CRYPTO_API
#define HK_CRYPTO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint8_t x[32];
  uint8_t y[32];
} EccPoint;

typedef struct {
  uint8_t r[32];
  uint8_t s[32];
} EccSig;

/* d = random mod n (big-endian 32 bytes in p_random); d = 0 fails. */
HK_CRYPTO_API int sm2_make_key(EccPoint* p_publicKey, uint8_t* p_privateKey, uint8_t* p_random);
/* Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA). IDLen 0..8191
 * bytes; returns 0 on success and -1 for a length outside that range. */
HK_CRYPTO_API int sm2_get_z(unsigned char* IDa, int IDLen, unsigned char* xa, unsigned char* ya, unsigned char* Za);
/* e = SM3(Z || M); the ID is taken up to its first NUL byte. */
HK_CRYPTO_API int hk_sm2_get_e(char* IDa, int IDLen, unsigned char* xa, unsigned char* ya, unsigned char* plaintext,
                               unsigned int plainLen, unsigned char* e);
/* Signs the 32-byte e with the nonce p_random. Fails (0) when the nonce
 * yields r = 0, r + k = n or s = 0: the caller draws another nonce. */
HK_CRYPTO_API int hk_sm2_sign_without_preprocess(EccSig* sig, uint8_t* hash, uint8_t* p_privateKey,
                                                 uint8_t* p_random);
HK_CRYPTO_API int hk_sm2_sign(EccSig* sig, uint8_t* msg, unsigned int msg_len, uint8_t* IDa, uint8_t IDa_len,
                              uint8_t* p_privateKey, uint8_t* p_random);
HK_CRYPTO_API int hk_sm2_verify_without_preprocess(EccSig* sig, uint8_t* hash, EccPoint* p_pubk);
HK_CRYPTO_API int hk_sm2_verify(EccSig* sig, uint8_t* msg, unsigned int msg_len, uint8_t* IDa, uint8_t IDa_len,
                                EccPoint* p_pubk);
/* Writes 0x04 || C1 || C3 || C2 (97 + plain_len bytes) and sets
 * *cipher_len. plain_len must be 1..158, so that the ciphertext stays within
 * the 255 bytes that hk_sm2_decrypt takes. */
HK_CRYPTO_API int hk_sm2_encrypt(uint8_t* cipher_text, unsigned int* cipher_len, EccPoint* p_publicKey,
                                 uint8_t* p_random, uint8_t* plain_text, unsigned int plain_len);
/* Decrypts a C1 C3 C2 ciphertext of cipher_len (98..255) bytes; plain_text
 * must hold cipher_len - 96 bytes (the plaintext and a terminating NUL). */
HK_CRYPTO_API int hk_sm2_decrypt(uint8_t* plain_text, uint8_t* plain_len, uint8_t* cipher_text, uint8_t cipher_len,
                                 uint8_t* p_privateKey);

/* Native-order (little-endian) helpers. */
HK_CRYPTO_API int ecc_make_key(EccPoint* p_publicKey, uint8_t* p_privateKey, uint8_t* p_random);
HK_CRYPTO_API int ecc_valid_public_key(EccPoint* p_publicKey);
HK_CRYPTO_API int ecdh_shared_secret(uint8_t* p_secret, EccPoint* p_publicKey, uint8_t* p_privateKey,
                                     uint8_t* p_random);
HK_CRYPTO_API int EccPoint_is_on_curve(EccPoint C1);

#ifdef __cplusplus
}
#endif

#endif
