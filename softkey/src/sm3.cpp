// SM3, HMAC-SM3 and the X9.63 KDF of the soft key over the shared core.
#include "sm3.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "skfcrypto/sm3.h"
#include "skfcrypto/util.h"

// state() hands ctx->state to sm3_compress as a uint32_t array, which is only valid when unsigned
// int is 32 bits wide.
static_assert(sizeof(unsigned int) == sizeof(std::uint32_t), "state words are 32-bit");

namespace {

std::uint32_t* state(sm3_context* ctx) { return reinterpret_cast<std::uint32_t*>(ctx->state); }

void update(sm3_context* ctx, const unsigned char* input, std::size_t len) {
  if (len == 0) return;
  // The low six bits of the byte count give how many bytes of a partial block are waiting in
  // buffer. The count is therefore read before it is advanced.
  std::size_t left = ctx->total[0] & 0x3f;
  // Carries the byte count as one 64-bit value, so an overflow of total[0] reaches total[1].
  std::uint64_t total = (static_cast<std::uint64_t>(ctx->total[1]) << 32 | ctx->total[0]) + len;
  ctx->total[0] = static_cast<unsigned int>(total);
  ctx->total[1] = static_cast<unsigned int>(total >> 32);
  if (left > 0) {
    std::size_t take = 64 - left;
    if (take > len) take = len;
    std::memcpy(ctx->buffer + left, input, take);
    input += take;
    len -= take;
    // For example, left 60 and len 3 fill the buffer to 63 bytes and return to wait for more. Left
    // 60 and len 10 complete the block with 4 bytes, compress it, and buffer the remaining 6.
    if (left + take < 64) return;
    skfcrypto::sm3_compress(state(ctx), ctx->buffer, 1);
  }
  // Whole blocks are compressed straight from input without being copied.
  std::size_t n = len / 64;
  if (n > 0) {
    skfcrypto::sm3_compress(state(ctx), input, n);
    input += 64 * n;
    len -= 64 * n;
  }
  if (len > 0) std::memcpy(ctx->buffer, input, len);
}

}  // namespace

extern "C" {

void hk_sm3_starts(sm3_context* ctx) {
  ctx->total[0] = ctx->total[1] = 0;
  std::memcpy(ctx->state, skfcrypto::kSm3Iv, sizeof ctx->state);
}

void hk_sm3_update(sm3_context* ctx, unsigned char* input, int ilen) {
  if (ilen > 0) update(ctx, input, static_cast<std::size_t>(ilen));
}

// Compresses without touching total or buffer, so these bytes are not counted in the length that
// hk_sm3_finish pads with.
void hk_sm3_process(sm3_context* ctx, unsigned char data[64]) { skfcrypto::sm3_compress(state(ctx), data, 1); }

void hk_sm3_finish(sm3_context* ctx, unsigned char output[32]) {
  // Padding needs the message length in bits, so the byte count is multiplied by 8.
  std::uint64_t bits = (static_cast<std::uint64_t>(ctx->total[1]) << 32 | ctx->total[0]) << 3;
  std::size_t used = ctx->total[0] & 0x3f;
  ctx->buffer[used++] = 0x80;
  // The 0x80 marker and the 8 length bytes must fit in the final block. With 60 data bytes, used
  // becomes 61, so this block is zero-filled and compressed, and a second block carries only the
  // length. With 55 data bytes, used becomes 56 and everything fits in one block.
  if (used > 56) {
    std::memset(ctx->buffer + used, 0, 64 - used);
    skfcrypto::sm3_compress(state(ctx), ctx->buffer, 1);
    used = 0;
  }
  std::memset(ctx->buffer + used, 0, 56 - used);
  // Stores the bit length big-endian in the last 8 bytes of the block.
  for (int i = 0; i < 8; ++i) ctx->buffer[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  skfcrypto::sm3_compress(state(ctx), ctx->buffer, 1);
  // Serialises the eight state words big-endian into the 32-byte digest.
  for (int i = 0; i < 8; ++i) {
    output[4 * i] = static_cast<unsigned char>(ctx->state[i] >> 24);
    output[4 * i + 1] = static_cast<unsigned char>(ctx->state[i] >> 16);
    output[4 * i + 2] = static_cast<unsigned char>(ctx->state[i] >> 8);
    output[4 * i + 3] = static_cast<unsigned char>(ctx->state[i]);
  }
  // Only the buffer is wiped; total and state remain, so the context must be restarted with
  // hk_sm3_starts before reuse.
  skfcrypto::secure_wipe(ctx->buffer, sizeof ctx->buffer);
}

void hk_sm3(unsigned char* input, int ilen, unsigned char output[32]) {
  skfcrypto::sm3(input, ilen > 0 ? static_cast<std::size_t>(ilen) : 0, output);
}

int hk_sm3_file(char* path, unsigned char output[32]) {
  FILE* f = std::fopen(path, "rb");
  // Return code 1 means the file could not be opened; 2 means a read error, in which case the
  // partial context is wiped and no digest is written.
  if (f == nullptr) return 1;
  sm3_context ctx;
  hk_sm3_starts(&ctx);
  unsigned char buf[1024];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) update(&ctx, buf, n);
  if (std::ferror(f)) {
    std::fclose(f);
    skfcrypto::secure_wipe(&ctx, sizeof ctx);
    return 2;
  }
  std::fclose(f);
  hk_sm3_finish(&ctx, output);
  skfcrypto::secure_wipe(&ctx, sizeof ctx);
  skfcrypto::secure_wipe(buf, sizeof buf);
  return 0;
}

void hk_sm3_hmac_starts(sm3_context* ctx, unsigned char* key, int keylen) {
  unsigned char sum[32];
  std::size_t klen = keylen > 0 ? static_cast<std::size_t>(keylen) : 0;
  // A key longer than one 64-byte block is replaced by its 32-byte SM3 digest.
  if (klen > 64) {
    skfcrypto::sm3(key, klen, sum);
    key = sum;
    klen = 32;
  }
  // The pads are kept in the context because hk_sm3_hmac_finish needs opad. An HMAC context must
  // therefore come from hk_sm3_hmac_starts.
  std::memset(ctx->ipad, 0x36, 64);
  std::memset(ctx->opad, 0x5c, 64);
  for (std::size_t i = 0; i < klen; ++i) {
    ctx->ipad[i] ^= key[i];
    ctx->opad[i] ^= key[i];
  }
  hk_sm3_starts(ctx);
  update(ctx, ctx->ipad, 64);
  skfcrypto::secure_wipe(sum, sizeof sum);
}

void hk_sm3_hmac_update(sm3_context* ctx, unsigned char* input, int ilen) { hk_sm3_update(ctx, input, ilen); }

void hk_sm3_hmac_finish(sm3_context* ctx, unsigned char output[32]) {
  unsigned char inner[32];
  hk_sm3_finish(ctx, inner);
  // The outer hash reuses the same context: it restarts, absorbs opad, then absorbs the 32-byte
  // inner digest.
  hk_sm3_starts(ctx);
  update(ctx, ctx->opad, 64);
  update(ctx, inner, 32);
  hk_sm3_finish(ctx, output);
  skfcrypto::secure_wipe(inner, sizeof inner);
}

void hk_sm3_hmac(unsigned char* key, int keylen, unsigned char* input, int ilen, unsigned char output[32]) {
  sm3_context ctx;
  hk_sm3_hmac_starts(&ctx, key, keylen);
  hk_sm3_hmac_update(&ctx, input, ilen);
  hk_sm3_hmac_finish(&ctx, output);
  skfcrypto::secure_wipe(&ctx, sizeof ctx);
}

int hk_x9_63_kdf_sm3(const unsigned char* share, unsigned int sharelen, unsigned char* outkey, unsigned int keylen) {
  // Returns 0 for a null output, a zero keylen, or a null share with a nonzero length. A null
  // share with zero length is accepted as an empty input.
  if (outkey == nullptr || keylen == 0 || (share == nullptr && sharelen > 0)) {
    std::printf("invalid parameter, null\n");
    return 0;
  }
  return skfcrypto::kdf_sm3(share, sharelen, outkey, keylen) ? 1 : 0;
}

}  // extern "C"
