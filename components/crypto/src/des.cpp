// DES straight from the standard's tables. The round function uses eight
// S-box lookups per round, indexed by key-dependent data; DES is only kept
// for compatibility with devices that speak it.
#include "skfcrypto/des.h"

#include "bytes.h"
#include "skfcrypto/des_tables.h"
#include "skfcrypto/util.h"

namespace skfcrypto {

namespace {

constexpr unsigned char kIp[64] = {SKF_DES_IP};
constexpr unsigned char kIpInv[64] = {SKF_DES_IP_INV};
constexpr unsigned char kE[48] = {SKF_DES_E};
constexpr unsigned char kP[32] = {SKF_DES_P};
constexpr unsigned char kPc1[56] = {SKF_DES_PC1};
constexpr unsigned char kPc2[48] = {SKF_DES_PC2};
constexpr unsigned char kShifts[16] = {SKF_DES_SHIFTS};
constexpr unsigned char kS[8][64] = {SKF_DES_SBOXES};

// Output bit i (from the top of an `out_bits`-wide value) is input bit
// table[i] (1-based from the top of an `in_bits`-wide value).
template <std::size_t N>
std::uint64_t permute(std::uint64_t in, int in_bits, const unsigned char (&table)[N]) {
  std::uint64_t out = 0;
  // Builds the result from the top down: entry 1 picks the most significant input bit, and entry
  // in_bits picks bit 0.
  for (std::size_t i = 0; i < N; ++i) out = (out << 1) | ((in >> (in_bits - table[i])) & 1);
  return out;
}

// The S-box output for a 6-bit input: the outer bits pick the row.
struct SpTable {
  std::uint32_t sp[8][64];
  SpTable() : sp() {
    for (int box = 0; box < 8; ++box)
      for (int x = 0; x < 64; ++x) {
        // Bits 5 and 0 pick the row and bits 4..1 the column; for example, x = 33 (100001) gives
        // row 3, column 0.
        int row = ((x >> 4) & 2) | (x & 1), col = (x >> 1) & 15;
        // Puts box b's 4-bit output at bits 31-4b..28-4b and applies P here, so each round only
        // ORs eight prepared words.
        std::uint32_t v = static_cast<std::uint32_t>(kS[box][16 * row + col]) << (28 - 4 * box);
        sp[box][x] = static_cast<std::uint32_t>(permute(v, 32, kP));
      }
  }
};

const SpTable& sp_table() {
  // Built on first use; the static initialisation is thread-safe under C++11.
  static const SpTable t;
  return t;
}

std::uint32_t feistel(std::uint32_t r, std::uint64_t subkey, const SpTable& t) {
  std::uint64_t x = permute(r, 32, kE) ^ subkey;
  std::uint32_t out = 0;
  // E widens R to 48 bits; box b takes the 6 bits that start 6b bits below the top.
  for (int box = 0; box < 8; ++box) out |= t.sp[box][(x >> (42 - 6 * box)) & 63];
  return out;
}

}  // namespace

void des_key_schedule(const std::uint8_t key[8], DesKey& ks) {
  std::uint64_t cd = permute(detail::load_be64(key), 64, kPc1);
  // PC1 yields 56 bits: C is the upper 28 and D the lower 28.
  std::uint32_t c = static_cast<std::uint32_t>(cd >> 28) & 0x0fffffff, d = static_cast<std::uint32_t>(cd) & 0x0fffffff;
  for (int i = 0; i < 16; ++i) {
    int s = kShifts[i];
    // Rotates each 28-bit half left by 1 or 2; the mask drops the bits pushed above bit 27.
    c = ((c << s) | (c >> (28 - s))) & 0x0fffffff;
    d = ((d << s) | (d >> (28 - s))) & 0x0fffffff;
    ks.k[i] = permute((static_cast<std::uint64_t>(c) << 28) | d, 56, kPc2);
  }
  secure_wipe(&cd, sizeof cd);
  secure_wipe(&c, sizeof c);
  secure_wipe(&d, sizeof d);
}

std::uint64_t des_block(const DesKey& ks, std::uint64_t block, bool decrypt) {
  const SpTable& t = sp_table();
  std::uint64_t x = permute(block, 64, kIp);
  std::uint32_t l = static_cast<std::uint32_t>(x >> 32), r = static_cast<std::uint32_t>(x);
  for (int i = 0; i < 16; ++i) {
    // Decryption runs the same rounds with the subkeys in reverse order.
    std::uint32_t next = l ^ feistel(r, ks.k[decrypt ? 15 - i : i], t);
    l = r;
    r = next;
  }
  // The halves are joined as R then L, which undoes the swap after the last round, before the
  // inverse permutation.
  return permute((static_cast<std::uint64_t>(r) << 32) | l, 64, kIpInv);
}

void des_crypt(const std::uint8_t* keys, int nkeys, bool decrypt, const std::uint8_t* iv, const std::uint8_t* in,
               std::uint8_t* out, std::size_t nblocks) {
  DesKey ks[3];
  // One key means single DES. Two keys give K1, K2, K1, because ks[2] reuses the first key. Three
  // or more give K1, K2, K3.
  int n = nkeys <= 1 ? 1 : 3;
  des_key_schedule(keys, ks[0]);
  if (n == 3) {
    des_key_schedule(keys + 8, ks[1]);
    des_key_schedule(nkeys >= 3 ? keys + 16 : keys, ks[2]);
  }
  auto run = [&](std::uint64_t b) {
    if (n == 1) return des_block(ks[0], b, decrypt);
    // Encrypt-decrypt-encrypt with ks[0], ks[1], ks[2]; decryption applies the inverse steps in
    // reverse order.
    if (!decrypt) return des_block(ks[2], des_block(ks[1], des_block(ks[0], b, false), true), false);
    return des_block(ks[0], des_block(ks[1], des_block(ks[2], b, true), false), true);
  };
  // A null iv means ECB; otherwise the chain value turns the loop into CBC.
  std::uint64_t chain = iv ? detail::load_be64(iv) : 0;
  for (std::size_t i = 0; i < nblocks; ++i) {
    std::uint64_t b = detail::load_be64(in + 8 * i);
    std::uint64_t o;
    if (iv == nullptr) {
      o = run(b);
    } else if (!decrypt) {
      o = run(b ^ chain);
      chain = o;
    } else {
      o = run(b) ^ chain;
      // The ciphertext block was read before the output was stored, so in and out may be the same
      // buffer.
      chain = b;
    }
    detail::store_be64(out + 8 * i, o);
  }
  secure_wipe(ks, sizeof ks);
}

}  // namespace skfcrypto
