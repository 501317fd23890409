/* DES / triple DES of the TF-card device layer. */
#ifndef CITADEL_DES_H
#define CITADEL_DES_H

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char BYTE;

/* libCitadel exports these names; default visibility lets its version script
 * reach them through the hidden-by-default archive. */
#define CITADEL_DES_API __attribute__((visibility("default")))

/* Processes the whole 8-byte blocks of `data` in place (a trailing partial
 * block is left alone). keyLen up to 8: single DES with key[0..7]; 9 to 16:
 * two-key triple DES (K1 K2 K1); above 16: three-key triple DES (key[0..23]).
 * Only keyLen bytes of key are read; a shorter key than its form needs is
 * padded with zero bytes.
 * A null iv gives ECB, otherwise CBC from the 8 bytes at iv (not updated).
 * Returns 0, or -1 when data or key is null. */
CITADEL_DES_API int DO_DES_pri(BYTE* data, unsigned len, const BYTE* key, unsigned keyLen, int decrypt, BYTE* iv);

/* The tables of the standard (positions from 1 at the most significant bit). */
CITADEL_DES_API extern const unsigned char IPTable[64];
CITADEL_DES_API extern const unsigned char NIPTable[64];
CITADEL_DES_API extern const unsigned char ETable[48];
CITADEL_DES_API extern const unsigned char PTable[32];
CITADEL_DES_API extern const unsigned char PCTable1[56];
CITADEL_DES_API extern const unsigned char PCTable2[48];
CITADEL_DES_API extern const unsigned char KTable[16];
/* The eight S-boxes indexed directly by their 6 input bits. */
CITADEL_DES_API extern const unsigned char s[8][64];

#ifdef __cplusplus
}
#endif

#endif
