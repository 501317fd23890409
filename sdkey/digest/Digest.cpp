/*
 * Runs a hash on the card through four commands: B4 begins it, B6 hashes one input in a single
 * step, B8 adds a piece and BA ends it and returns the hash. digest_init must come first, since it
 * records the algorithm whose hash length (20 for SHA-1, 32 otherwise) bounds both the caller's
 * buffer and the card's answer. card_sha1 chains init, update and final on a temporary object for
 * callers that need only a SHA-1.
 */
#include "Digest.h"

#include <algorithm>

namespace kestrel {

ULONG Digest::digest_init(ULONG ulAlgID, const ECCPUBLICKEYBLOB* pPubKey, const BYTE* pucID, ULONG ulIDLen) {
  Bytes cmd;
  // Without an ID the algorithm goes in P2 and no data is sent; with an ID, P2 is 1 whatever
  // ulAlgID is, and the public key and ID are sent.
  if (ulIDLen == 0) {
    cmd = Apdu(0x80, 0xB4, 0, std::uint8_t(ulAlgID)).bytes_le(0);
  } else {
    if (!pPubKey || !pucID) return SAR_INVALIDPARAMERR;
    // The fixed part takes 72 bytes of the 255-byte data field, so IDs of up to 183 bytes pass.
    if (ulIDLen > 255 - 72) return SAR_INDATALENERR;
    Apdu a(0x80, 0xB4, 0, 1);
    a.be32(256).add(low32(pPubKey->XCoordinate)).add(low32(pPubKey->YCoordinate)).be32(ulIDLen).add(pucID, ulIDLen);
    cmd = a.bytes();
  }
  // Recorded before the command is sent, so a failed init still changes the hash length used
  // later.
  m_algID = ulAlgID;
  Response r;
  if (ULONG rc = send(m_devHandle, cmd, r)) return rc;
  return checkErrorState(r);
}

ULONG Digest::digest(const BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen) {
  if (!pulHashLen) return SAR_INVALIDPARAMERR;
  // One command carries the whole input, so anything over 255 bytes is refused; longer data goes
  // through digest_update.
  if (ulDataLen > 255) return SAR_FAIL;
  // *pulHashLen is the capacity of pbHashData; null asks for the length.
  if (ULONG rc = SAR_OK; size_query(pbHashData, pulHashLen, hashLen(), rc)) return rc;
  Apdu a(0x80, 0xB6, 0, 0);
  a.add(pbData, ulDataLen);
  Response r;
  if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  // An answer longer than the algorithm's hash is rejected before anything is copied.
  if (r.data_size() > hashLen()) return SAR_FAIL;
  std::copy(r.data(), r.data() + r.data_size(), pbHashData);
  *pulHashLen = ULONG(r.data_size());
  return SAR_OK;
}

ULONG Digest::update_piece(const BYTE* pbData, ULONG ulDataLen) {
  Apdu a(0x80, 0xB8, 0, 0);
  a.add(pbData, ulDataLen);
  Response r;
  if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
  return checkErrorState(r);
}

ULONG Digest::digest_update(const BYTE* pbData, ULONG ulDataLen) {
  // Example: 500 bytes go as pieces of 200, 200 and 100; zero bytes send no command.
  for (ULONG off = 0; off < ulDataLen; off += kPiece) {
    if (ULONG rc = update_piece(pbData + off, std::min<ULONG>(kPiece, ulDataLen - off))) return rc;
  }
  return SAR_OK;
}

ULONG Digest::digest_final(BYTE* pHashData, ULONG* pulHashLen) {
  if (ULONG rc = SAR_OK; size_query(pHashData, pulHashLen, hashLen(), rc)) return rc;
  Response r;
  if (ULONG rc = send(m_devHandle, Apdu(0x80, 0xBA, 0, 0).bytes_le(0), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  if (r.data_size() > hashLen()) return SAR_FAIL;
  std::copy(r.data(), r.data() + r.data_size(), pHashData);
  *pulHashLen = ULONG(r.data_size());
  return SAR_OK;
}

ULONG card_sha1(int devhd, const BYTE* data, ULONG len, std::uint8_t out[20]) {
  Digest d(devhd);
  if (ULONG rc = d.digest_init(SGD_SHA1, nullptr, nullptr, 0)) return rc;
  if (ULONG rc = d.digest_update(data, len)) return rc;
  // 64 bytes exceeds every hash length here, so the size check passes; the answer must then be
  // exactly 20 bytes.
  std::uint8_t hash[64];
  ULONG n = sizeof hash;
  if (ULONG rc = d.digest_final(hash, &n)) return rc;
  if (n != 20) return SAR_FAIL;
  std::copy(hash, hash + 20, out);
  return SAR_OK;
}

}  // namespace kestrel
