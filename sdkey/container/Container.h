// An opened container: its key pairs, certificates, signatures, session-key
// imports and exports, and the SM2 key agreement.
#pragma once

#include "skf_common.h"

namespace kestrel {

// Each object talks to the card through one channel and holds one application id and one container
// id. The methods assume the id bytes given here point at valid data.
class Container {
 public:
  Container(int devhd, const std::uint8_t* appID, const char* szContainerName);

  ULONG open_container();
  ULONG close_container();
  ULONG get_contianer_Type(ULONG* pulContainerType);
  ULONG import_cer(BOOL bSignFlag, const BYTE* pbCert, ULONG ulCertLen);
  ULONG export_cer(BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen);
  ULONG genEccKeyPair(ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
  ULONG import_EccKey_pair(const ENVELOPEDKEYBLOB* pEnvelopedKeyBlob);
  ULONG eccSignData(const BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
  ULONG exportPublicKey(BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen);
  ULONG genRSAKeyPair(ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob);
  ULONG importPlainRSAKeyPair(const BYTE* pbWrappedKey, ULONG ulWrappedKeyLen);
  ULONG RSASignData(const BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen);
  ULONG rsa_export_sessionkey(ULONG ulAlgId, const RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen,
                              HANDLE* phSessionKey);
  ULONG ecc_export_sessionkey(ULONG ulAlgId, const ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pData,
                              HANDLE* phSessionKey);
  ULONG importSessionKey(ULONG ulAlgId, const BYTE* pbWrapedData, ULONG ulWrapedLen, HANDLE* phKey);
  ULONG importSessionKey2(const std::uint8_t* orgKeyIndex, ULONG ulAlgId, const BYTE* pbWrapedData,
                          ULONG ulWrapedLen, HANDLE* phKey);
  ULONG generateAgreementDataWithECC(ULONG ulAlgId, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID,
                                     ULONG ulIDLen, HANDLE* phAgreementHandle);
  ULONG genAgreementDataAndKeyWithECC(ULONG ulAlgId, const ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                      const ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                      ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID, ULONG ulIDLen,
                                      const BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle);

  // Copies both ids, for set_current_container().
  ContainerIds ids() const { return {m_appid, containid}; }

  // Times a key-pair generation is sent again while the card answers 6F 00.
  static constexpr int kGenRetries = 8;

 private:
  // P1 and P2 default to 0; the data always starts with m_appid then containid.
  Apdu command(std::uint8_t ins, std::uint8_t p1 = 0, std::uint8_t p2 = 0) const;
  // The cipher-blob part that the SM2 imports share: bits, C1, C3, C2 length, C2.
  static ULONG add_cipher(Apdu& a, const ECCCIPHERBLOB* blob, ULONG wrappedLen);

  // Stays zero until open_container() succeeds.
  Id2 containid{};
  Id2 m_appid{};
  // Holds at most 99 characters, so strlen() on it always stops inside the array.
  char m_szContainerName[100]{};
  // The channel passed to every send().
  int m_devHandle;
};

}  // namespace kestrel
