// A session key on the card, named by its 2-byte identifier, and an SM2 key
// agreement started by the initiator. Cipher and MAC commands address the
// key inside the current container (see current_container()).
#pragma once

#include "skf_common.h"

namespace kestrel {

class Key {
 public:
  Key(ULONG algID, const std::uint8_t* keyid, int devhd);

  ULONG setSymmKey(const BYTE* pbKey);
  ULONG encryptInit(const BLOCKCIPHERPARAM& param);
  ULONG encrypt(const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
  ULONG encryptUpdate(const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
  ULONG encryptFinal(BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
  ULONG decryptInit(const BLOCKCIPHERPARAM& param);
  ULONG decrypt(const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen);
  ULONG decryptUpdate(const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen);
  ULONG decryptFinal(BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen);
  ULONG macInit(const BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
  ULONG close_key();

  Id2 getKeyid() const { return m_keyid; }
  ULONG getAlgid() const { return ulAlgID; }

 private:
  ULONG cipherInit(std::uint8_t ins, bool withAlg, const BLOCKCIPHERPARAM& param);
  ULONG single(std::uint8_t ins, const BYTE* in, ULONG len, BYTE* out, ULONG* outLen);
  ULONG pieces(std::uint8_t ins, const BYTE* in, ULONG len, BYTE* out, ULONG* outLen);
  ULONG finish(std::uint8_t ins, BYTE* out, ULONG* outLen);
  void dropRest();

  ULONG ulAlgID;
  // Input of an update that is not yet a whole block.
  std::uint8_t encBuf[16]{};
  std::uint8_t encLength = 0;
  Id2 m_keyid{};
  int m_devHandle;
};

class CAgreement {
 public:
  CAgreement(ULONG algID, const std::uint8_t* agreeId, int devhd);
  ULONG generateKeyWithECC(const ECCPUBLICKEYBLOB* pECCPubKeyBlob, const ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                           const BYTE* pbID, ULONG ulIDLen, HANDLE* phKeyHandle);

 private:
  ULONG m_ulAlgID;
  Id2 m_agreeId{};
  int m_devHandle;
};

// Registers a new key object as a handle and returns it.
HANDLE new_key_handle(ULONG algID, const std::uint8_t* keyid, int devhd);

}  // namespace kestrel
