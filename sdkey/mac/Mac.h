// A MAC computed on the card with a session key.
#pragma once

#include "skf_common.h"

namespace kestrel {

class Mac {
 public:
  Mac(const std::uint8_t* keyid, ULONG algID, int devhd);
  ULONG mac_init(const BLOCKCIPHERPARAM* pMacParam);
  ULONG mac(const BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen);
  ULONG mac_update(const BYTE* pbData, ULONG ulDataLen);
  ULONG mac_final(BYTE* pbMacData, ULONG* pulMacDataLen);

 private:
  int m_devHandle;
  Id2 m_keyid{};
  ULONG m_ulAlgID;
};

}  // namespace kestrel
