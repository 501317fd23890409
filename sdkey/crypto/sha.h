/* SHA-1 of the SD key in two forms: a byte-oriented one working on the
 * current context of the calling thread, and the word-oriented transport form
 * whose result stays in the context as five words. */
#ifndef KESTREL_SHA_H
#define KESTREL_SHA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sha1_ctw {
  uint32_t h[5];           /* chaining words */
  unsigned char buf[64];   /* block buffer */
  unsigned int used;       /* bytes in buf */
  uint32_t blocks_hi;      /* processed 64-byte blocks, high word */
  uint32_t blocks_lo;      /* processed 64-byte blocks, low word */
} sha1_ctw;

/* The context that sha1Update/sha1Final/sha1_final/sha1_block work on; set by
 * sha1_init. Each thread has its own, so concurrent digests on different
 * threads do not mix. */
extern __thread sha1_ctw* gsha1crx;

/* One-shot 20-byte digest of `length` bytes (does not touch gsha1crx). */
void sha1(const unsigned char* data, unsigned short length, unsigned char* out);

void sha1_init(sha1_ctw* ctx);
void sha1Update(const unsigned char* data, unsigned int length);
/* Hashes the last data and writes the 20-byte digest. */
void sha1Final(const unsigned char* data, unsigned int length, unsigned char* out);
/* Finishes the digest; when bitCount is 1..7, the top bitCount bits of
 * lastByte are a final partial byte of the message. */
void sha1_final(unsigned char* out, unsigned char lastByte, unsigned int bitCount);
/* Compresses one 64-byte block into the current context. */
void sha1_block(const unsigned char* block);
/* Compresses one 64-byte block into five chaining words. */
void sha1_transform(uint32_t* h, const unsigned char* block);

typedef struct SDSCSHA1Context {
  uint32_t Message_Digest[5];        /* H0..H4 */
  uint32_t Length_Low;               /* message length in bits */
  uint32_t Length_High;
  unsigned char Message_Block[64];
  int Message_Block_Index;
  int Computed;
  int Corrupted;
} SDSCSHA1Context;

void SDSCSHA1Reset(SDSCSHA1Context* ctx);
void SDSCSHA1Input(SDSCSHA1Context* ctx, const unsigned char* data, unsigned int length);
/* Pads and finishes: 1 on success with the digest in Message_Digest, 0 when
 * the context is corrupted. */
int SDSCSHA1Result(SDSCSHA1Context* ctx);
void SDSCSHA1ProcessMessageBlock(SDSCSHA1Context* ctx);
void SDSCSHA1PadMessage(SDSCSHA1Context* ctx);

#ifdef __cplusplus
}
#endif

#endif
