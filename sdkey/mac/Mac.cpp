/*
 * Drives a MAC computed on the card, one APDU per call with class byte 0x80: setup with an IV (INS
 * 0xBC), one-shot (0xBE), update (0xC0) and final (0xC2). Each call looks up the current
 * container, prefixes its application and container ids and the two-byte key id, sends to the
 * device handle given at construction and maps the card's status through checkErrorState.
 */
#include "Mac.h"

#include <algorithm>

namespace kestrel {

namespace {
constexpr ULONG kMacLen = 16;  // a MAC is one block
}  // namespace

Mac::Mac(const std::uint8_t* keyid, ULONG algID, int devhd) : m_devHandle(devhd), m_ulAlgID(algID) {
  // Exactly two bytes are copied, so keyid must point at two readable bytes.
  std::copy(keyid, keyid + 2, m_keyid.begin());
}

ULONG Mac::mac_init(const BLOCKCIPHERPARAM* pMacParam) {
  auto cur = current_container();
  if (!cur) return SAR_FAIL;
  // Bounding IVLen by the IV array keeps the add below inside the parameter struct.
  if (pMacParam->IVLen > sizeof pMacParam->IV) return SAR_INVALIDPARAMERR;
  Apdu a(0x80, 0xBC, 0, 0);
  // Body: application, container, key id, algorithm id as 32-bit big-endian, IV length as 16-bit
  // big-endian, the IV, then eight zero bytes.
  a.add(cur->app).add(cur->cont).add(m_keyid).be32(m_ulAlgID).be16(pMacParam->IVLen)
      .add(pMacParam->IV, pMacParam->IVLen).zeros(8);
  Response r;
  if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
  return checkErrorState(r);
}

ULONG Mac::mac(const BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen) {
  auto cur = current_container();
  if (!cur) return SAR_FAIL;
  // Over-long data is refused before the size query, so even a length-only call fails for it.
  if (ulDataLen > 249) return SAR_INDATALENERR;
  ULONG rc = SAR_OK;
  // When size_query returns true the call ends with the code it left in rc, before anything is
  // sent.
  if (size_query(pbMacData, pulMacLen, kMacLen, rc)) return rc;
  Apdu a(0x80, 0xBE, 0, 0);
  a.add(cur->app).add(cur->cont).add(m_keyid).add(pbData, ulDataLen);
  Response r;
  if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  // An answer longer than one block is refused, so at most 16 bytes are ever copied to pbMacData.
  if (r.data_size() > kMacLen) return SAR_FAIL;
  std::copy(r.data(), r.data() + r.data_size(), pbMacData);
  *pulMacLen = ULONG(r.data_size());
  return SAR_OK;
}

ULONG Mac::mac_update(const BYTE* pbData, ULONG ulDataLen) {
  auto cur = current_container();
  if (!cur) return SAR_FAIL;
  if (ulDataLen > 249) return SAR_INDATALENERR;
  Apdu a(0x80, 0xC0, 0, 0);
  a.add(cur->app).add(cur->cont).add(m_keyid).add(pbData, ulDataLen);
  Response r;
  if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
  return checkErrorState(r);
}

ULONG Mac::mac_final(BYTE* pbMacData, ULONG* pulMacDataLen) {
  ULONG rc = SAR_OK;
  // Unlike mac, the size query comes before the container lookup, so it answers even without a
  // current container.
  if (size_query(pbMacData, pulMacDataLen, kMacLen, rc)) return rc;
  auto cur = current_container();
  if (!cur) return SAR_FAIL;
  Apdu a(0x80, 0xC2, 0, 0);
  a.add(cur->app).add(cur->cont).add(m_keyid);
  Response r;
  if (ULONG rc = send(m_devHandle, a.bytes(), r)) return rc;
  if (!r.ok()) return checkErrorState(r);
  if (r.data_size() > kMacLen) return SAR_FAIL;
  std::copy(r.data(), r.data() + r.data_size(), pbMacData);
  *pulMacDataLen = ULONG(r.data_size());
  return SAR_OK;
}

}  // namespace kestrel
