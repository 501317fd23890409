/*
 * Offers SHA-1 through two C interfaces over the same compression function. The
 * sha1_init/sha1Update/sha1_final family works on whatever context the calling thread's gsha1crx
 * points at, so sha1_init must come first on each thread. sha1_final pads, writes the 20-byte
 * digest and wipes that context. The SDSCSHA1 family keeps all its state in the caller's context
 * and leaves the digest as five words in Message_Digest.
 */
#include "sha.h"

#include <cstring>

#include "skfcrypto/sha1.h"
#include "skfcrypto/util.h"

// Each thread has its own pointer, and it starts null. Until sha1_init runs on a thread, that
// thread's update and final calls do nothing.
__thread sha1_ctw* gsha1crx = nullptr;

namespace {

void put_words(const uint32_t* h, unsigned char* out) {
  for (int i = 0; i < 5; ++i) {
    out[4 * i] = static_cast<unsigned char>(h[i] >> 24);
    out[4 * i + 1] = static_cast<unsigned char>(h[i] >> 16);
    out[4 * i + 2] = static_cast<unsigned char>(h[i] >> 8);
    out[4 * i + 3] = static_cast<unsigned char>(h[i]);
  }
}

}  // namespace

extern "C" {

// length is an unsigned short, so at most 65535 bytes are hashed in one call.
void sha1(const unsigned char* data, unsigned short length, unsigned char* out) { skfcrypto::sha1(data, length, out); }

void sha1_transform(uint32_t* h, const unsigned char* block) { skfcrypto::sha1_compress(h, block, 1); }

void sha1_init(sha1_ctw* ctx) {
  std::memset(ctx, 0, sizeof *ctx);
  std::memcpy(ctx->h, skfcrypto::kSha1Iv, sizeof ctx->h);
  // The context is only pointed at, not copied, so it must outlive the digest.
  gsha1crx = ctx;
}

void sha1_block(const unsigned char* block) {
  sha1_ctw* c = gsha1crx;
  if (c == nullptr) return;
  sha1_transform(c->h, block);
  // The block counter is a 64-bit value split in two words; the high word takes the carry.
  if (++c->blocks_lo == 0) ++c->blocks_hi;
}

void sha1Update(const unsigned char* data, unsigned int length) {
  sha1_ctw* c = gsha1crx;
  if (c == nullptr || length == 0) return;
  while (length > 0) {
    // With nothing buffered, whole 64-byte blocks are compressed straight from the input, and only
    // a trailing part is copied into buf.
    if (c->used == 0 && length >= 64) {
      sha1_block(data);
      data += 64;
      length -= 64;
      continue;
    }
    unsigned int take = 64 - c->used;
    if (take > length) take = length;
    std::memcpy(c->buf + c->used, data, take);
    c->used += take;
    data += take;
    length -= take;
    if (c->used == 64) {
      sha1_block(c->buf);
      c->used = 0;
    }
  }
}

void sha1_final(unsigned char* out, unsigned char lastByte, unsigned int bitCount) {
  sha1_ctw* c = gsha1crx;
  if (c == nullptr) return;
  // A bitCount above 7 counts as no partial byte.
  if (bitCount > 7) bitCount = 0;
  uint64_t blocks = (static_cast<uint64_t>(c->blocks_hi) << 32) | c->blocks_lo;
  uint64_t bits = blocks * 512 + static_cast<uint64_t>(c->used) * 8 + bitCount;
  // The message bits of a partial byte are its most significant ones; the
  // terminating 1 bit follows them directly.
  unsigned char keep = static_cast<unsigned char>(0xff00u >> bitCount);
  c->buf[c->used++] = static_cast<unsigned char>((lastByte & keep) | (0x80u >> bitCount));
  // More than 56 used bytes leaves no room for the 8-byte length, so the block is zero-filled and
  // compressed, and the length goes into a fresh block.
  if (c->used > 56) {
    std::memset(c->buf + c->used, 0, 64 - c->used);
    sha1_transform(c->h, c->buf);
    c->used = 0;
  }
  std::memset(c->buf + c->used, 0, 56 - c->used);
  for (int i = 0; i < 8; ++i) c->buf[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  sha1_transform(c->h, c->buf);
  put_words(c->h, out);
  // The context is wiped, but gsha1crx still points at it, so the next digest must start with
  // sha1_init.
  skfcrypto::secure_wipe(c, sizeof *c);
}

void sha1Final(const unsigned char* data, unsigned int length, unsigned char* out) {
  sha1Update(data, length);
  sha1_final(out, 0, 0);
}

void SDSCSHA1Reset(SDSCSHA1Context* ctx) {
  std::memset(ctx, 0, sizeof *ctx);
  std::memcpy(ctx->Message_Digest, skfcrypto::kSha1Iv, sizeof ctx->Message_Digest);
}

void SDSCSHA1ProcessMessageBlock(SDSCSHA1Context* ctx) {
  skfcrypto::sha1_compress(ctx->Message_Digest, ctx->Message_Block, 1);
  ctx->Message_Block_Index = 0;
}

void SDSCSHA1Input(SDSCSHA1Context* ctx, const unsigned char* data, unsigned int length) {
  if (length == 0) return;
  // Input after Result marks the context corrupted, and later input is ignored.
  if (ctx->Computed) ctx->Corrupted = 1;
  if (ctx->Corrupted) return;
  while (length-- > 0 && !ctx->Corrupted) {
    ctx->Message_Block[ctx->Message_Block_Index++] = *data++;
    // Length_Low counts bits, so each byte adds 8, and a wrap to 0 carries into Length_High.
    ctx->Length_Low += 8;
    if (ctx->Length_Low == 0) {
      ctx->Length_High++;
      if (ctx->Length_High == 0) ctx->Corrupted = 1;  // longer than 2^64 - 1 bits
    }
    if (ctx->Message_Block_Index == 64) SDSCSHA1ProcessMessageBlock(ctx);
  }
}

void SDSCSHA1PadMessage(SDSCSHA1Context* ctx) {
  int i = ctx->Message_Block_Index;
  ctx->Message_Block[i++] = 0x80;
  if (i > 56) {
    std::memset(ctx->Message_Block + i, 0, static_cast<size_t>(64 - i));
    SDSCSHA1ProcessMessageBlock(ctx);
    i = 0;
  }
  std::memset(ctx->Message_Block + i, 0, static_cast<size_t>(56 - i));
  for (int k = 0; k < 4; ++k) {
    // The bit length is written big-endian, high word first, into the last 8 bytes.
    ctx->Message_Block[56 + k] = static_cast<unsigned char>(ctx->Length_High >> (24 - 8 * k));
    ctx->Message_Block[60 + k] = static_cast<unsigned char>(ctx->Length_Low >> (24 - 8 * k));
  }
  SDSCSHA1ProcessMessageBlock(ctx);
}

int SDSCSHA1Result(SDSCSHA1Context* ctx) {
  if (ctx->Corrupted) return 0;
  // A second call returns 1 without padding again. By then the block has been wiped and the
  // lengths zeroed, and only Message_Digest holds the result.
  if (!ctx->Computed) {
    SDSCSHA1PadMessage(ctx);
    skfcrypto::secure_wipe(ctx->Message_Block, sizeof ctx->Message_Block);
    ctx->Length_Low = 0;
    ctx->Length_High = 0;
    ctx->Computed = 1;
  }
  return 1;
}

}  // extern "C"
