#include "Key.h"

#include <algorithm>

#include "Mac.h"
#include "skfcrypto/util.h"

namespace kestrel {

namespace {
constexpr std::size_t kPiece = 240;   // data bytes per update command
constexpr std::size_t kSingleMax = 249;  // data bytes of one whole command
constexpr std::size_t kBlock = 16;
}  // namespace

Key::Key(ULONG algID, const std::uint8_t* keyid, int devhd) : ulAlgID(algID), m_devHandle(devhd) {
  if (keyid) std::copy(keyid, keyid + 2, m_keyid.begin());
}

HANDLE new_key_handle(ULONG algID, const std::uint8_t* keyid, int devhd) {
  auto* k = new Key(algID, keyid, devhd);
  register_handle(k, Kind::Key);
  return k;
}

ULONG Key::setSymmKey(const BYTE* pbKey) {
  auto cur = current_container();
  if (!cur) return SAR_FAIL;
  Apdu a(0x80, 0xA2, 0, 0);
  a.add(cur->app).add(cur->cont).be32(ulAlgID).be16(16).add(pbKey, 16);
  Response r;
  if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  if (r.data_size() < 2) return SAR_FAIL;
  std::copy(r.data(), r.data() + 2, m_keyid.begin());
  return SAR_OK;
}

// Plaintext passes through the library's buffers; they are cleared with
// writes the compiler may not drop.
using skfcrypto::secure_wipe;

void Key::dropRest() {
  secure_wipe(encBuf, sizeof encBuf);
  encLength = 0;
}

ULONG Key::cipherInit(std::uint8_t ins, bool withAlg, const BLOCKCIPHERPARAM& param) {
  auto cur = current_container();
  if (!cur) return SAR_FAIL;
  if (param.IVLen > sizeof param.IV) return SAR_INVALIDPARAMERR;
  dropRest();
  Apdu a(0x80, ins, 0, 0);
  a.add(cur->app).add(cur->cont).add(m_keyid);
  if (withAlg) a.be32(ulAlgID);
  a.be16(param.IVLen).add(param.IV, param.IVLen).zeros(8);
  Response r;
  if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
  return checkErrorState(r);
}

ULONG Key::encryptInit(const BLOCKCIPHERPARAM& param) { return cipherInit(0xA4, true, param); }
ULONG Key::decryptInit(const BLOCKCIPHERPARAM& param) { return cipherInit(0xAC, false, param); }

// One command: the answer is as long as the input (no padding).
ULONG Key::single(std::uint8_t ins, const BYTE* in, ULONG len, BYTE* out, ULONG* outLen) {
  if (len > kSingleMax) return SAR_INDATALENERR;
  ULONG rc = SAR_OK;
  if (size_query(out, outLen, len, rc)) return rc;
  auto cur = current_container();
  if (!cur) return SAR_FAIL;
  // A one-call operation ends on the card whatever the outcome; a rest held
  // from earlier updates does not belong to it.
  dropRest();
  Apdu a(0x80, ins, 0, 0);
  a.add(cur->app).add(cur->cont).add(m_keyid).add(in, len);
  Response r;
  if ((rc = send(m_devHandle, a.bytes(), r))) return rc;
  if (!r.ok()) return checkErrorState(r);
  if (r.data_size() > *outLen) return SAR_FAIL;
  std::copy(r.data(), r.data() + r.data_size(), out);
  *outLen = ULONG(r.data_size());
  return SAR_OK;
}

ULONG Key::encrypt(const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
  return single(0xA6, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}

ULONG Key::decrypt(const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
  return single(0xAE, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

// Update commands carry whole blocks only, in pieces of 240 bytes: the rest of
// a block stays in the key object until the next update or the final, so data
// may arrive in pieces of any size. The output is exactly the whole blocks.
ULONG Key::pieces(std::uint8_t ins, const BYTE* in, ULONG len, BYTE* out, ULONG* outLen) {
  const std::size_t total = std::size_t(encLength) + len;
  const std::size_t whole = total / kBlock * kBlock;
  ULONG rc = SAR_OK;
  if (size_query(out, outLen, whole, rc)) return rc;
  auto cur = current_container();
  if (!cur) return SAR_FAIL;
  // The held rest and the new data in one buffer; this also keeps an output
  // buffer that overlaps the input from overwriting input not yet sent.
  Bytes data(encBuf, encBuf + encLength);
  data.insert(data.end(), in, in + len);
  for (std::size_t off = 0; off < whole && rc == SAR_OK; off += kPiece) {
    const std::size_t n = std::min<std::size_t>(kPiece, whole - off);
    Apdu a(0x80, ins, 0, 0);
    a.add(cur->app).add(cur->cont).add(m_keyid).add(data.data() + off, n);
    Response r;
    if ((rc = send(m_devHandle, a.bytes(), r))) break;
    if (!r.ok()) rc = checkErrorState(r);
    else if (r.data_size() != n) rc = SAR_FAIL;  // whole blocks in, as many out
    else std::copy(r.data(), r.data() + n, out + off);
  }
  if (rc == SAR_OK) {
    dropRest();
    std::copy(data.begin() + std::ptrdiff_t(whole), data.end(), encBuf);
    encLength = std::uint8_t(total - whole);
    *outLen = ULONG(whole);
  } else {
    dropRest();
  }
  secure_wipe(data.data(), data.size());
  return rc;
}

ULONG Key::encryptUpdate(const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
  return pieces(0xA8, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}

ULONG Key::decryptUpdate(const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
  return pieces(0xB0, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

// No padding is added or removed (the caller and the card agree on it), so
// every whole block has left with the updates and the final yields nothing.
// A rest that is not a whole block is a length error; the final command is
// sent all the same so that the operation ends on the card.
ULONG Key::finish(std::uint8_t ins, BYTE* out, ULONG* outLen) {
  ULONG rc = SAR_OK;
  if (size_query(out, outLen, 0, rc)) return rc;
  auto cur = current_container();
  if (!cur) return SAR_FAIL;
  const bool rest = encLength != 0;
  dropRest();
  Apdu a(0x80, ins, 0, 0);
  a.add(cur->app).add(cur->cont).add(m_keyid);
  Response r;
  if ((rc = send(m_devHandle, a.bytes(), r))) return rc;
  if (!r.ok()) return checkErrorState(r);
  if (rest) return SAR_INDATALENERR;
  if (r.data_size() != 0) return SAR_FAIL;
  *outLen = 0;
  return SAR_OK;
}

ULONG Key::encryptFinal(BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
  return finish(0xAA, pbEncryptedData, pulEncryptedLen);
}

ULONG Key::decryptFinal(BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
  return finish(0xB2, pbDecryptedData, pulDecryptedDataLen);
}

ULONG Key::macInit(const BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
  auto* m = new Mac(m_keyid.data(), ulAlgID, m_devHandle);
  register_handle(m, Kind::Mac);
  *phMac = m;
  return m->mac_init(pMacParam);
}

ULONG Key::close_key() {
  ulAlgID = 0;
  dropRest();
  return SAR_OK;
}

CAgreement::CAgreement(ULONG algID, const std::uint8_t* agreeId, int devhd) : m_ulAlgID(algID), m_devHandle(devhd) {
  std::copy(agreeId, agreeId + 2, m_agreeId.begin());
}

ULONG CAgreement::generateKeyWithECC(const ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                     const ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID, ULONG ulIDLen,
                                     HANDLE* phKeyHandle) {
  auto cur = current_container();
  if (!cur) return SAR_FAIL;
  if (ulIDLen > 96) return SAR_INDATALENERR;  // keeps the command within one short data field
  Apdu a(0x80, 0x86, 0, 0);
  a.add(cur->app).add(cur->cont).be16(0).add(m_agreeId);
  a.be32(256).add(low32(pECCPubKeyBlob->XCoordinate)).add(low32(pECCPubKeyBlob->YCoordinate));
  a.be32(256).add(low32(pTempECCPubKeyBlob->XCoordinate)).add(low32(pTempECCPubKeyBlob->YCoordinate));
  a.be32(ulIDLen).add(pbID, ulIDLen);
  Response r;
  if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  if (r.data_size() < 2) return SAR_FAIL;
  *phKeyHandle = new_key_handle(m_ulAlgID, r.data(), m_devHandle);
  return SAR_OK;
}

}  // namespace kestrel
