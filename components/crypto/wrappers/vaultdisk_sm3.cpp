/*
 * Provides a streaming SM3 digest in which SM3_Init, any number of SM3_Update calls and then
 * SM3_Final share one SM3_CTX. Partial input waits in the 64-byte buffer until a block is full.
 * SM3_Final pads, writes the digest and wipes the context, so SM3_Init must run again before the
 * context is reused.
 */
#include "vaultdisk_sm3.h"

#include <cstring>

#include "skfcrypto/sm3.h"
#include "skfcrypto/util.h"

using skfcrypto::sm3_compress;

extern "C" void SM3_Init(SM3_CTX* ctx) {
  std::memcpy(ctx->state, skfcrypto::kSm3Iv, sizeof ctx->state);
  ctx->total = 0;
  ctx->used = 0;
}

extern "C" void SM3_Update(SM3_CTX* ctx, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (len == 0) return;
  ctx->total += len;
  // Tops up a partly filled buffer first. For example, with used 60 and len 10, 4 bytes complete
  // the block and the remaining 6 bytes are stored as the new tail.
  if (ctx->used > 0) {
    size_t take = 64 - ctx->used;
    if (take > len) take = len;
    std::memcpy(ctx->buffer + ctx->used, p, take);
    ctx->used += static_cast<uint32_t>(take);
    p += take;
    len -= take;
    if (ctx->used < 64) return;
    sm3_compress(ctx->state, ctx->buffer, 1);
    ctx->used = 0;
  }
  // Whole blocks are compressed straight from the caller's data without copying, which leaves used
  // below 64.
  size_t n = len / 64;
  if (n > 0) {
    sm3_compress(ctx->state, p, n);
    p += n * 64;
    len -= n * 64;
  }
  if (len > 0) {
    std::memcpy(ctx->buffer, p, len);
    ctx->used = static_cast<uint32_t>(len);
  }
}

extern "C" void SM3_Final(SM3_CTX* ctx, unsigned char digest[32]) {
  // The message length in bits, taken modulo 2^64.
  uint64_t bits = ctx->total << 3;
  uint32_t used = ctx->used;
  ctx->buffer[used++] = 0x80;
  // After the 0x80 byte, more than 56 used bytes leaves no room for the 8-byte length. For
  // example, used 56 becomes 57 and needs an extra block, while used 55 becomes 56 and fits.
  if (used > 56) {
    std::memset(ctx->buffer + used, 0, 64 - used);
    sm3_compress(ctx->state, ctx->buffer, 1);
    used = 0;
  }
  std::memset(ctx->buffer + used, 0, 56 - used);
  // The bit length is stored big-endian in the last 8 bytes, and the state words are written out
  // big-endian below.
  for (int i = 0; i < 8; ++i) ctx->buffer[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  sm3_compress(ctx->state, ctx->buffer, 1);
  for (int i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<uint8_t>(ctx->state[i] >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(ctx->state[i] >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(ctx->state[i] >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(ctx->state[i]);
  }
  skfcrypto::secure_wipe(ctx, sizeof *ctx);
}

extern "C" void SM3(const void* data, size_t len, unsigned char digest[32]) { skfcrypto::sm3(data, len, digest); }
