#include "Key.h"

#include <algorithm>

#include "Mac.h"

namespace kestrel {

namespace {
constexpr std::size_t kPiece = 240;   // data bytes per update command
constexpr std::size_t kSingleMax = 249;  // data bytes of one whole command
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

ULONG Key::cipherInit(std::uint8_t ins, bool withAlg, const BLOCKCIPHERPARAM& param) {
  auto cur = current_container();
  if (!cur) return SAR_FAIL;
  if (param.IVLen > sizeof param.IV) return SAR_INVALIDPARAMERR;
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

ULONG Key::single(std::uint8_t ins, const BYTE* in, ULONG len, BYTE* out, ULONG* outLen) {
  auto cur = current_container();
  if (!cur) return SAR_FAIL;
  if (len > kSingleMax) return SAR_INDATALENERR;
  Apdu a(0x80, ins, 0, 0);
  a.add(cur->app).add(cur->cont).add(m_keyid).add(in, len);
  Response r;
  if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  // The caller's buffer holds as much as the input; a longer answer is refused.
  if (r.data_size() > len) return SAR_FAIL;
  std::copy(r.data(), r.data() + r.data_size(), out);
  *outLen = ULONG(r.data_size());
  return SAR_OK;
}

ULONG Key::encrypt(const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
  if (!pbEncryptedData) {
    *pulEncryptedLen = ulDataLen;
    return SAR_OK;
  }
  return single(0xA6, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}

ULONG Key::decrypt(const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
  return single(0xAE, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

// Update commands: 240-byte pieces, output of piece i at offset 240 * i.
ULONG Key::pieces(std::uint8_t ins, const BYTE* in, ULONG len, BYTE* out, ULONG* outLen) {
  auto cur = current_container();
  if (!cur) return SAR_FAIL;
  ULONG total = 0;
  for (std::size_t off = 0; off < len; off += kPiece) {
    const std::size_t n = std::min<std::size_t>(kPiece, len - off);
    Apdu a(0x80, ins, 0, 0);
    a.add(cur->app).add(cur->cont).add(m_keyid).add(in + off, n);
    Response r;
    if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
    if (!r.ok()) return SAR_FAIL;
    // A card that answered more than it was given would write past the
    // caller's buffer, which holds as much as the input.
    if (r.data_size() > n) return SAR_FAIL;
    std::copy(r.data(), r.data() + r.data_size(), out + off);
    total += ULONG(r.data_size());
  }
  *outLen = total;
  return SAR_OK;
}

ULONG Key::encryptUpdate(const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
  return pieces(0xA8, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}

ULONG Key::decryptUpdate(const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
  return pieces(0xB0, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

ULONG Key::encryptFinal(BYTE*, ULONG* pulEncryptedLen) {
  auto cur = current_container();
  if (!cur) return SAR_FAIL;
  Apdu a(0x80, 0xAA, 0, 0);
  a.add(cur->app).add(cur->cont).add(m_keyid);
  Response r;
  if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
  if (r.raw.size() < 2 || r.raw[0] != 0x90 || r.raw[1] != 0x00) return SAR_FAIL;
  if (pulEncryptedLen) *pulEncryptedLen = 0;
  return SAR_OK;
}

ULONG Key::decryptFinal(BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
  auto cur = current_container();
  if (!cur) return SAR_FAIL;
  Apdu a(0x80, 0xB2, 0, 0);
  a.add(cur->app).add(cur->cont).add(m_keyid);
  Response r;
  if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
  if (!r.ok() || r.data_size() > 16) return SAR_FAIL;
  if (pbDecryptedData) std::copy(r.data(), r.data() + r.data_size(), pbDecryptedData);
  if (pulDecryptedDataLen) *pulDecryptedDataLen = ULONG(r.data_size());
  return SAR_OK;
}

ULONG Key::macInit(const BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
  auto* m = new Mac(m_keyid.data(), ulAlgID, m_devHandle);
  register_handle(m, Kind::Mac);
  *phMac = m;
  return m->mac_init(pMacParam);
}

ULONG Key::close_key() {
  ulAlgID = 0;
  encLength = 0;
  std::fill(std::begin(encBuf), std::end(encBuf), 0);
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
