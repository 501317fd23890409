/* SM3 digest calls of the secure-disk library (PIN digests). */
#ifndef VAULTDISK_SM3_H
#define VAULTDISK_SM3_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SM3_CTX {
  uint32_t state[8];
  uint64_t total; /* bytes absorbed */
  uint8_t buffer[64];
  uint32_t used; /* bytes waiting in buffer */
} SM3_CTX;

void SM3_Init(SM3_CTX* ctx);
void SM3_Update(SM3_CTX* ctx, const void* data, size_t len);
/* Writes the 32-byte digest and wipes the context. */
void SM3_Final(SM3_CTX* ctx, unsigned char digest[32]);
/* One-shot digest of a buffer. */
void SM3(const void* data, size_t len, unsigned char digest[32]);

#ifdef __cplusplus
}
#endif

#endif
