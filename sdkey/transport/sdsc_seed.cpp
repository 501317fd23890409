// Key of a card's device semaphore: the transport SHA-1 of its device name,
// folded to 32 bits, so every process derives the same key for one card.
#include "sdsc_internal.h"
#include "sha.h"

extern "C" int IN_SDSCGetSemSeed(const char* name, int* key) {
  if (!name || !key) return SDSC_ERR_GENERAL;
  SDSCSHA1Context ctx;
  SDSCSHA1Reset(&ctx);
  SDSCSHA1Input(&ctx, reinterpret_cast<const unsigned char*>(name), unsigned(std::strlen(name)));
  if (!SDSCSHA1Result(&ctx)) return SDSC_ERR_GENERAL;
  uint32_t folded = ctx.Message_Digest[0] ^ ctx.Message_Digest[1] ^ ctx.Message_Digest[2] ^
                    ctx.Message_Digest[3] ^ ctx.Message_Digest[4];
  *key = int(folded);
  return SDSC_OK;
}
