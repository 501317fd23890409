// One connected card: channel, applet selection, device authentication,
// applications and the device-level services.
#pragma once

#include "skf_common.h"

namespace kestrel {

// Holds the device name and the channel number; after connect_dev every method talks to the card
// on that channel, and the objects it creates keep a copy of the number.
class Device {
 public:
  explicit Device(const char* szName);

  ULONG connect_dev();
  ULONG disconnect_dev();
  ULONG dev_auth(const BYTE* pbAuthData, ULONG ulLen);
  ULONG change_devauthkey(const BYTE* pbKeyValue, ULONG ulKeyLen);
  ULONG getDevInfo(DEVINFO* pDevInfo);
  ULONG create_application(const char* szAppName, const char* szAdminPin, ULONG dwAdminPinRetryCount,
                           const char* szUserPin, ULONG dwUserPinRetryCount, ULONG dwCreateFileRights);
  ULONG enum_application(char* szAppName, ULONG* pulSize);
  ULONG deleteApplication(const char* szAppName);
  ULONG open_application(const char* szAppName, HAPPLICATION* phApplication);
  ULONG gen_random(BYTE* pbRandom, ULONG ulRandomLen);
  ULONG setLabel(const char* szLabel);
  ULONG transmiteAPDU(const BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen);
  ULONG resetPIN();
  ULONG setSymmKey(const BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);
  ULONG digest_init(ULONG ulAlgID, const ECCPUBLICKEYBLOB* pPubKey, const BYTE* pucID, ULONG ulIDLen, HANDLE* phHash);
  ULONG eccVerify(const ECCPUBLICKEYBLOB* pECCPubKeyBlob, const BYTE* pbData, ULONG ulDataLen,
                  const ECCSIGNATUREBLOB* pSignature);
  ULONG rsaVerify(const RSAPUBLICKEYBLOB* pRSAPubKeyBlob, const BYTE* pbData, ULONG ulDataLen, const BYTE* pbSignature,
                  ULONG ulSignLen);
  ULONG extecc_encrypt(const ECCPUBLICKEYBLOB* pECCPubKeyBlob, const BYTE* pbPlainText, ULONG ulPlainTextLen,
                       ECCCIPHERBLOB* pCipherText);
  ULONG extecc_decrypt(const ECCPRIVATEKEYBLOB* pECCPriKeyBlob, const ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                       ULONG* pulPlainTextLen);

  // Channel number for code that sends its own commands; 0 before connect_dev or after a failed
  // open.
  int channel() const { return m_hdv; }

 private:
  // Name passed to open_device; it is always NUL-terminated because the constructor copies at most
  // 31 bytes.
  char m_szName[32]{};
  // Zero means no open channel; dev_auth and transmiteAPDU refuse zero or below, while the other
  // methods send on the value as it is.
  int m_hdv = 0;
};

}  // namespace kestrel
