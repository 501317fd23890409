/*
 * Computes SHA-1. Sha1 gathers input into 64-byte blocks, which sha1_compress folds into five
 * chaining words, and finish adds the 0x80 byte, zero padding and the 64-bit bit count. finish
 * leaves the state spent, so reset has to run before the object hashes again.
 */
#include "skfcrypto/sha1.h"

#include <cstring>

#include "bytes.h"
#include "skfcrypto/util.h"

namespace skfcrypto {

using detail::load_be32;
using detail::rol32;
using detail::store_be32;

const std::uint32_t kSha1Iv[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

void sha1_compress(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t nblocks) {
  std::uint32_t w[80];
  while (nblocks--) {
    for (int t = 0; t < 16; ++t) w[t] = load_be32(blocks + 4 * t);
    // Expands the 16 message words to 80; each new word is the rotated XOR of four earlier ones.
    for (int t = 16; t < 80; ++t) w[t] = rol32(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int t = 0; t < 80; ++t) {
      std::uint32_t f, k;
      if (t < 20) {
        f = (b & c) | (~b & d);
        k = 0x5a827999;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
      } else if (t < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
      }
      std::uint32_t tmp = rol32(a, 5) + f + e + k + w[t];
      e = d;
      d = c;
      c = rol32(b, 30);
      b = a;
      a = tmp;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    blocks += 64;
  }
  // The schedule holds message-derived words and is wiped after use.
  secure_wipe(w, sizeof w);
}

Sha1::~Sha1() { secure_wipe(this, sizeof *this); }

void Sha1::reset() {
  std::memcpy(state_, kSha1Iv, sizeof state_);
  total_ = 0;
  used_ = 0;
}

void Sha1::update(const void* data, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (len == 0) return;
  total_ += len;
  // First tops up a partial buffer; if the input cannot fill it, the bytes wait for the next call.
  if (used_ > 0) {
    std::size_t take = 64 - used_;
    if (take > len) take = len;
    std::memcpy(buf_ + used_, p, take);
    used_ += take;
    p += take;
    len -= take;
    if (used_ < 64) return;
    sha1_compress(state_, buf_, 1);
    used_ = 0;
  }
  // Whole blocks are compressed directly from the input, with no copy into buf_.
  std::size_t n = len / 64;
  if (n > 0) {
    sha1_compress(state_, p, n);
    p += 64 * n;
    len -= 64 * n;
  }
  if (len > 0) {
    std::memcpy(buf_, p, len);
    used_ = len;
  }
}

void Sha1::finish(std::uint8_t out[kSha1DigestSize]) {
  // The shift keeps the length modulo 2^64 bits.
  std::uint64_t bits = total_ << 3;
  buf_[used_++] = 0x80;
  // The 8-byte length needs room after the 0x80 byte. For example, 55 buffered bytes become 56 and
  // still fit, but 56 become 57 and force an extra zero-padded block.
  if (used_ > 56) {
    std::memset(buf_ + used_, 0, 64 - used_);
    sha1_compress(state_, buf_, 1);
    used_ = 0;
  }
  std::memset(buf_ + used_, 0, 56 - used_);
  detail::store_be64(buf_ + 56, bits);
  sha1_compress(state_, buf_, 1);
  for (int i = 0; i < 5; ++i) store_be32(out + 4 * i, state_[i]);
  secure_wipe(buf_, sizeof buf_);
  used_ = 0;
}

void sha1(const void* data, std::size_t len, std::uint8_t out[kSha1DigestSize]) {
  Sha1 h;
  h.update(data, len);
  h.finish(out);
}

}  // namespace skfcrypto
