// A hash computed on the card (SM3, with or without the SM2 signer value Z,
// and SHA-1); the state lives on the card.
#pragma once

#include "skf_common.h"

namespace kestrel {

class Digest {
 public:
  explicit Digest(int devhd) : m_devHandle(devhd) {}
  ULONG digest_init(ULONG ulAlgID, const ECCPUBLICKEYBLOB* pPubKey, const BYTE* pucID, ULONG ulIDLen);
  ULONG digest(const BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen);
  // One update command per 200-byte piece; the first failure ends it.
  ULONG digest_update(const BYTE* pbData, ULONG ulDataLen);
  ULONG digest_final(BYTE* pHashData, ULONG* pulHashLen);

  static constexpr std::size_t kPiece = 200;

 private:
  ULONG update_piece(const BYTE* pbData, ULONG ulDataLen);
  // Length of the hash of the algorithm begun by digest_init.
  std::size_t hashLen() const { return m_algID == SGD_SHA1 ? 20 : 32; }
  int m_devHandle;
  ULONG m_algID = SGD_SM3;
};

// SHA-1 of `data` made on the card (RSA signing and verification).
ULONG card_sha1(int devhd, const BYTE* data, ULONG len, std::uint8_t out[20]);

}  // namespace kestrel
