/* Software SM4 of the SD key: one-block primitives and the padded ECB
 * routine that builds PIN cryptograms. */
#ifndef KESTREL_SMS4_H
#define KESTREL_SMS4_H

#ifdef __cplusplus
extern "C" {
#endif

/* One 16-byte block. `block` and `key` hold four 32-bit words in host order
 * whose values are the big-endian words of the block and key; `block` is used
 * as working space. The result goes to `out` as 16 bytes in standard order. */
void sms4_encrypt(unsigned int* block, unsigned int* key, unsigned char* out);
void sms4_decrypt(unsigned int* block, unsigned int* key, unsigned char* out);

/* Pads `plaintext` (0x80 then zeros; a whole padding block when the length
 * is already a multiple of 16) and encrypts it in ECB mode under the 16-byte
 * `ikey`. Adds 16 to *cipherLen for every block written: the caller sets it to
 * 0 first and provides room for (plainLen / 16 + 1) * 16 bytes.
 * Returns 0, or -1 for a null pointer. */
int sm4_encrypt(const unsigned char* plaintext, unsigned int plainLen, const unsigned char* ikey,
                unsigned char* ciphertext, unsigned int* cipherLen);

/* The steps of the cipher, named after the functions of the standard. */
unsigned int rotate_left(unsigned int x, int n);
unsigned int s_substitute(unsigned int x);  /* tau: S-box on each byte */
unsigned int L_trans(unsigned int b);      /* L */
unsigned int key_L_trans(unsigned int b);  /* L' */
unsigned int T_trans(unsigned int x);      /* T = L(tau(x)) */
unsigned int key_T_trans(unsigned int x);  /* T' = L'(tau(x)) */
/* X0 ^ T(X1 ^ X2 ^ X3 ^ rk) */
unsigned int sms4_round_func(unsigned int x0, unsigned int x1, unsigned int x2, unsigned int x3, unsigned int rk);
/* 32 encryption round keys from four key words (values as above). */
void sms4_key_schedule(const unsigned int* key, unsigned int* rk);
/* The reverse transform R: writes X35, X34, X33, X32 as 16 bytes. */
void sms4_reverse(const unsigned int* x, unsigned char* out);

#ifdef __cplusplus
}
#endif

#endif
