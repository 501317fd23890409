/*
 * Exposes DES and triple DES to C callers under fixed names. The standard tables are published as
 * constant arrays built from shared macros, and the S-boxes are reordered at compile time so that
 * their six input bits index them directly. DO_DES_pri copies the key into a zero-padded local
 * buffer, passes the whole blocks to skfcrypto::des_crypt to be processed in place, and then wipes
 * that copy.
 */
#include "citadel_des.h"

#include "skfcrypto/des.h"
#include "skfcrypto/des_tables.h"
#include "skfcrypto/util.h"

namespace {

// The S-boxes in the standard row-major layout, 4 rows of 16 per box, which is the source for the
// reordering below.
constexpr unsigned char kRowMajor[8][64] = {SKF_DES_SBOXES};

// Standard layout (row = outer bits b1 b6, column = b2..b5) to direct
// indexing by the six input bits.
struct Interleaved {
  unsigned char v[8][64];
  constexpr Interleaved() : v() {
    // Row is built from bit 5 (moved to bit 1) and bit 0 of x, and column from bits 4..1. For
    // example, x = 33 (100001) gives row 3 and column 0, so it reads kRowMajor[box][48].
    for (int box = 0; box < 8; ++box)
      for (int x = 0; x < 64; ++x) v[box][x] = kRowMajor[box][16 * (((x >> 4) & 2) | (x & 1)) + ((x >> 1) & 15)];
  }
};
// Built entirely at compile time, so the exported table below can be initialised from it as
// constant data.
constexpr Interleaved kInterleaved{};


}  // namespace

extern "C" {

const unsigned char IPTable[64] = {SKF_DES_IP};
const unsigned char NIPTable[64] = {SKF_DES_IP_INV};
const unsigned char ETable[48] = {SKF_DES_E};
const unsigned char PTable[32] = {SKF_DES_P};
const unsigned char PCTable1[56] = {SKF_DES_PC1};
const unsigned char PCTable2[48] = {SKF_DES_PC2};
const unsigned char KTable[16] = {SKF_DES_SHIFTS};

// A C array cannot be initialised from another array, so every one of the 64 elements is spelled
// out as a separate constant expression.
#define ROW(b)                                                                                                   \
  {kInterleaved.v[b][0],  kInterleaved.v[b][1],  kInterleaved.v[b][2],  kInterleaved.v[b][3],  kInterleaved.v[b][4],  \
   kInterleaved.v[b][5],  kInterleaved.v[b][6],  kInterleaved.v[b][7],  kInterleaved.v[b][8],  kInterleaved.v[b][9],  \
   kInterleaved.v[b][10], kInterleaved.v[b][11], kInterleaved.v[b][12], kInterleaved.v[b][13], kInterleaved.v[b][14], \
   kInterleaved.v[b][15], kInterleaved.v[b][16], kInterleaved.v[b][17], kInterleaved.v[b][18], kInterleaved.v[b][19], \
   kInterleaved.v[b][20], kInterleaved.v[b][21], kInterleaved.v[b][22], kInterleaved.v[b][23], kInterleaved.v[b][24], \
   kInterleaved.v[b][25], kInterleaved.v[b][26], kInterleaved.v[b][27], kInterleaved.v[b][28], kInterleaved.v[b][29], \
   kInterleaved.v[b][30], kInterleaved.v[b][31], kInterleaved.v[b][32], kInterleaved.v[b][33], kInterleaved.v[b][34], \
   kInterleaved.v[b][35], kInterleaved.v[b][36], kInterleaved.v[b][37], kInterleaved.v[b][38], kInterleaved.v[b][39], \
   kInterleaved.v[b][40], kInterleaved.v[b][41], kInterleaved.v[b][42], kInterleaved.v[b][43], kInterleaved.v[b][44], \
   kInterleaved.v[b][45], kInterleaved.v[b][46], kInterleaved.v[b][47], kInterleaved.v[b][48], kInterleaved.v[b][49], \
   kInterleaved.v[b][50], kInterleaved.v[b][51], kInterleaved.v[b][52], kInterleaved.v[b][53], kInterleaved.v[b][54], \
   kInterleaved.v[b][55], kInterleaved.v[b][56], kInterleaved.v[b][57], kInterleaved.v[b][58], kInterleaved.v[b][59], \
   kInterleaved.v[b][60], kInterleaved.v[b][61], kInterleaved.v[b][62], kInterleaved.v[b][63]}
const unsigned char s[8][64] = {ROW(0), ROW(1), ROW(2), ROW(3), ROW(4), ROW(5), ROW(6), ROW(7)};
#undef ROW

int DO_DES_pri(BYTE* data, unsigned len, const BYTE* key, unsigned keyLen, int decrypt, BYTE* iv) {
  unsigned blocks = len / 8;
  // A length under 8 returns 0 before the null checks, so null data with len 0 to 7 is not
  // reported as an error.
  if (blocks == 0) return 0;
  if (data == nullptr || key == nullptr) return -1;
  // A keyLen of 0 also selects single DES and runs on an all-zero key. For example, keyLen 16
  // gives nkeys 2, and keyLen 20 gives nkeys 3 with k[20..23] zero.
  int nkeys = keyLen <= 8 ? 1 : keyLen <= 16 ? 2 : 3;
  // Only keyLen bytes are read; a short key is padded with zeros rather than
  // read past its end.
  unsigned char k[24] = {};
  for (unsigned i = 0; i < keyLen && i < sizeof k; ++i) k[i] = key[i];
  // Input and output are the same buffer. With len 20, blocks is 2 and bytes 16 to 19 are left
  // untouched.
  skfcrypto::des_crypt(k, nkeys, decrypt != 0, iv, data, data, blocks);
  // Clears the local key copy before returning so it does not stay on the stack.
  skfcrypto::secure_wipe(k, sizeof k);
  return 0;
}

}  // extern "C"
