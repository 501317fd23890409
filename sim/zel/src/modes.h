// SM4 chaining and padding around a block function, shared by the Linux
// SDK (blocks on the medium or in software) and the in-process Windows
// build. mode = (chaining << 4) | padding: ECB 0 / CBC 1 with a zero IV;
// zero padding 0 / PKCS7 1.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "zel_codes.h"

namespace zel {

// `ecb(in, out, len)` runs whole blocks in the wanted direction and returns
// a ZEL code. *outLen: room on entry, bytes written (or needed) on return.
template <class Ecb>
unsigned sm4_modes(Ecb&& ecb, int mode, bool enc, const unsigned char* in, unsigned inLen, unsigned char* out,
                   unsigned* outLen) {
  if (!in || !out || !outLen || (inLen == 0 && enc)) return ZEL_ERR_PARAM;
  int chaining = mode >> 4 & 0xF, padding = mode & 0xF;
  if (chaining > 1 || padding > 1 || (mode & ~0xFF)) return ZEL_ERR_PARAM;
  std::vector<std::uint8_t> buf;
  if (enc) {
    std::size_t n = padding == 1 ? (inLen / 16 + 1) * 16 : (inLen + 15) / 16 * 16;
    buf.assign(n, 0);
    std::memcpy(buf.data(), in, inLen);
    if (padding == 1)
      for (std::size_t i = inLen; i < n; i++) buf[i] = static_cast<std::uint8_t>(n - inLen);
  } else {
    if (inLen % 16 || inLen == 0) return ZEL_ERR_PARAM;
    buf.assign(in, in + inLen);
  }
  std::size_t n = buf.size();
  std::vector<std::uint8_t> res(n);
  unsigned rv = ZEL_OK;
  if (chaining == 0) {
    rv = ecb(buf.data(), res.data(), n);
  } else {
    std::uint8_t iv[16] = {0}, blk[16];
    for (std::size_t off = 0; off < n && rv == ZEL_OK; off += 16) {
      if (enc) {
        for (int i = 0; i < 16; i++) blk[i] = buf[off + i] ^ iv[i];
        rv = ecb(blk, &res[off], 16);
        std::memcpy(iv, &res[off], 16);
      } else {
        rv = ecb(&buf[off], blk, 16);
        for (int i = 0; i < 16; i++) res[off + i] = blk[i] ^ iv[i];
        std::memcpy(iv, &buf[off], 16);
      }
    }
  }
  if (rv != ZEL_OK) return rv;
  if (!enc && padding == 1) {
    std::uint8_t p = res[n - 1];
    bool ok = p >= 1 && p <= 16;
    for (std::size_t i = 0; ok && i < p; i++) ok = res[n - 1 - i] == p;
    if (!ok) return ZEL_ERR_CRYPTO;
    n -= p;
  }
  if (*outLen < n) {
    *outLen = static_cast<unsigned>(n);
    return ZEL_ERR_BUFFER;
  }
  std::memcpy(out, res.data(), n);
  *outLen = static_cast<unsigned>(n);
  return ZEL_OK;
}

}  // namespace zel
