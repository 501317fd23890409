// libHarbor's SKF interface for a large-capacity USB key.
//
// Device, PIN, application, container and cryptographic calls go to the
// vendor's SKF library unchanged. The six file functions keep their files on
// a FAT volume inside the key's PIN-protected secure area. One key at a
// time; every export except the two device-event functions and SKF_EnumFiles
// runs under ukey_api_mutex, which also covers the FAT layer and the adaptor
// (neither takes a lock of its own).
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "LoadSKF_Lib.h"
#include "adaptor.h"
#include "fat_volume.h"
#include "harbor_log.h"
#include "harbor_settings.h"
#include "harbor_skf.h"

namespace {

constexpr char kVersion[] = "1.1.1";
constexpr char kSubVersion[] = "B7";
constexpr char kDefaultApplication[] = "DEFAULT";
constexpr ULONG kUserPinType = 1;
constexpr char kDrive[] = "0:";
// "/dev/" + name must fit this buffer with its terminator: names of at most
// 26 characters.
constexpr size_t kDevicePathSize = 32;
constexpr size_t kMaxDeviceName = kDevicePathSize - sizeof("/dev/");

SKF_Interface* g_interface = nullptr;
// Set (release) once the vendor library and g_interface are ready; read
// without the lock by every export.
std::atomic<int> g_loaded_dll{0};
pthread_mutex_t ukey_api_mutex = PTHREAD_MUTEX_INITIALIZER;
HAPPLICATION g_happ = nullptr;
FATFS fatfs;
int g_mount = 0;

// The connected key: its name, the vendor's handle for it and how many
// connects share it (0: none connected).
struct Connection {
  unsigned users = 0;
  DEVHANDLE dev = nullptr;
  char name[kMaxDeviceName + 1] = {};
};
Connection g_conn;

// Set on the thread that holds the API lock. An export entered while it is
// set is the vendor library calling its own SKF function back through this
// library (possible where it cannot be loaded with RTLD_DEEPBIND): that call
// goes straight to the vendor's function of the same name, without the lock
// this thread already holds.
thread_local bool t_holds_api_lock = false;

class ApiLock {
 public:
  ApiLock() {
    pthread_mutex_lock(&ukey_api_mutex);
    t_holds_api_lock = true;
  }
  ~ApiLock() {
    t_holds_api_lock = false;
    pthread_mutex_unlock(&ukey_api_mutex);
  }
  ApiLock(const ApiLock&) = delete;
  ApiLock& operator=(const ApiLock&) = delete;
};

bool loaded() { return g_loaded_dll.load(std::memory_order_acquire) == 1; }

// A slot the vendor library lacks answers SAR_NOTSUPPORTYETERR.
#define HARBOR_CALL(name, args) \
  (g_interface->name != nullptr ? g_interface->name args : static_cast<ULONG>(SAR_NOTSUPPORTYETERR))

// The vendor's own call back into an export: forwarded as it is.
#define HARBOR_REENTRY(name, args) \
  if (t_holds_api_lock) return HARBOR_CALL(name, args)

unsigned long ptr_value(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// ---------------------------------------------------------------------------
// Plain forwarding: checked, locked, passed on, result returned unchanged.
// ---------------------------------------------------------------------------
#define HARBOR_FORWARD(name, params, args)            \
  ULONG name params {                                 \
    if (!loaded()) return SAR_NOTINITIALIZEERR;       \
    HARBOR_REENTRY(name, args);                       \
    ApiLock lock;                                     \
    return HARBOR_CALL(name, args);                   \
  }

HARBOR_FORWARD(SKF_SetLabel, (DEVHANDLE hDev, LPSTR szLabel), (hDev, szLabel))
HARBOR_FORWARD(SKF_LockDev, (DEVHANDLE hDev, ULONG ulTimeOut), (hDev, ulTimeOut))
HARBOR_FORWARD(SKF_UnlockDev, (DEVHANDLE hDev), (hDev))
HARBOR_FORWARD(SKF_Transmit, (DEVHANDLE hDev, BYTE *pbCommand, ULONG ulCommandLen, BYTE *pbData, ULONG *pulDataLen), (hDev, pbCommand, ulCommandLen, pbData, pulDataLen))
HARBOR_FORWARD(SKF_ChangeDevAuthKey, (DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen), (hDev, pbKeyValue, ulKeyLen))
HARBOR_FORWARD(SKF_ChangePIN, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin, ULONG *pulRetryCount), (hApplication, ulPINType, szOldPin, szNewPin, pulRetryCount))
HARBOR_FORWARD(SKF_GetPINInfo, (HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount, ULONG *pulRemainRetryCount, BOOL *pbDefaultPin), (hApplication, ulPINType, pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin))
HARBOR_FORWARD(SKF_VerifyPIN, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG *pulRetryCount), (hApplication, ulPINType, szPIN, pulRetryCount))
HARBOR_FORWARD(SKF_UnblockPIN, (HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG *pulRetryCount), (hApplication, szAdminPIN, szNewUserPIN, pulRetryCount))
HARBOR_FORWARD(SKF_ClearSecureState, (HAPPLICATION hApplication), (hApplication))
HARBOR_FORWARD(SKF_CreateApplication, (DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights, HAPPLICATION *phApplication), (hDev, szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin, dwUserPinRetryCount, dwCreateFileRights, phApplication))
HARBOR_FORWARD(SKF_EnumApplication, (DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize), (hDev, szAppName, pulSize))
HARBOR_FORWARD(SKF_CreateContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer), (hApplication, szContainerName, phContainer))
HARBOR_FORWARD(SKF_DeleteContainer, (HAPPLICATION hApplication, LPSTR szContainerName), (hApplication, szContainerName))
HARBOR_FORWARD(SKF_OpenContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer), (hApplication, szContainerName, phContainer))
HARBOR_FORWARD(SKF_CloseContainer, (HCONTAINER hContainer), (hContainer))
HARBOR_FORWARD(SKF_EnumContainer, (HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize), (hApplication, szContainerName, pulSize))
HARBOR_FORWARD(SKF_GetContainerType, (HCONTAINER hContainer, ULONG *pulContainerType), (hContainer, pulContainerType))
HARBOR_FORWARD(SKF_ImportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG ulCertLen), (hContainer, bSignFlag, pbCert, ulCertLen))
HARBOR_FORWARD(SKF_ExportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG *pulCertLen), (hContainer, bSignFlag, pbCert, pulCertLen))
HARBOR_FORWARD(SKF_GenRandom, (DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen), (hDev, pbRandom, ulRandomLen))
HARBOR_FORWARD(SKF_GenExtRSAKey, (DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB *pBlob), (hDev, ulBitsLen, pBlob))
HARBOR_FORWARD(SKF_GenRSAKeyPair, (HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob), (hContainer, ulBitsLen, pBlob))
HARBOR_FORWARD(SKF_ImportRSAKeyPair, (HCONTAINER hContainer, ULONG ulSymAlgId, BYTE *pbWrappedKey, ULONG ulWrappedKeyLen, BYTE *pbEncryptedData, ULONG ulEncryptedDataLen), (hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData, ulEncryptedDataLen))
HARBOR_FORWARD(SKF_RSASignData, (HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature, ULONG *pulSignLen), (hContainer, pbData, ulDataLen, pbSignature, pulSignLen))
HARBOR_FORWARD(SKF_RSAVerify, (DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature, ULONG ulSignLen), (hDev, pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen))
HARBOR_FORWARD(SKF_RSAExportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData, ULONG *pulDataLen, HANDLE *phSessionKey), (hContainer, ulAlgId, pPubKey, pbData, pulDataLen, phSessionKey))
HARBOR_FORWARD(SKF_ExtRSAPubKeyOperation, (DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen), (hDev, pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen))
HARBOR_FORWARD(SKF_ExtRSAPriKeyOperation, (DEVHANDLE hDev, RSAPRIVATEKEYBLOB *pRSAPriKeyBlob, BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen), (hDev, pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen))
HARBOR_FORWARD(SKF_GenECCKeyPair, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob), (hContainer, ulAlgId, pBlob))
HARBOR_FORWARD(SKF_ImportECCKeyPair, (HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob), (hContainer, pEnvelopedKeyBlob))
HARBOR_FORWARD(SKF_ECCSignData, (HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature), (hContainer, pbData, ulDataLen, pSignature))
HARBOR_FORWARD(SKF_ECCVerify, (DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature), (hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature))
HARBOR_FORWARD(SKF_ECCExportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pPubKey, PECCCIPHERBLOB pData, HANDLE *phSessionKey), (hContainer, ulAlgId, pPubKey, pData, phSessionKey))
HARBOR_FORWARD(SKF_ExtECCEncrypt, (DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbPlainText, ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText), (hDev, pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText))
HARBOR_FORWARD(SKF_ExtECCDecrypt, (DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, PECCCIPHERBLOB pCipherText, BYTE *pbPlainText, ULONG *pulPlainTextLen), (hDev, pECCPriKeyBlob, pCipherText, pbPlainText, pulPlainTextLen))
HARBOR_FORWARD(SKF_ExtECCSign, (DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature), (hDev, pECCPriKeyBlob, pbData, ulDataLen, pSignature))
HARBOR_FORWARD(SKF_ExtECCVerify, (DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature), (hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature))
HARBOR_FORWARD(SKF_GenerateAgreementDataWithECC, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen, HANDLE *phAgreementHandle), (hContainer, ulAlgId, pTempECCPubKeyBlob, pbID, ulIDLen, phAgreementHandle))
HARBOR_FORWARD(SKF_GenerateAgreementDataAndKeyWithECC, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob, ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen, BYTE *pbSponsorID, ULONG ulSponsorIDLen, HANDLE *phKeyHandle), (hContainer, ulAlgId, pSponsorECCPubKeyBlob, pSponsorTempECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen, pbSponsorID, ulSponsorIDLen, phKeyHandle))
HARBOR_FORWARD(SKF_GenerateKeyWithECC, (HANDLE hAgreementHandle, ECCPUBLICKEYBLOB *pECCPubKeyBlob, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen, HANDLE *phKeyHandle), (hAgreementHandle, pECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen, phKeyHandle))
HARBOR_FORWARD(SKF_ExportPublicKey, (HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob, ULONG *pulBlobLen), (hContainer, bSignFlag, pbBlob, pulBlobLen))
HARBOR_FORWARD(SKF_ImportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData, ULONG ulWrapedLen, HANDLE *phKey), (hContainer, ulAlgId, pbWrapedData, ulWrapedLen, phKey))
HARBOR_FORWARD(SKF_CUSTOM_ImportSymmKey, (HCONTAINER hContainer, BYTE *pbWrapedData, ULONG ulWrapedLen), (hContainer, pbWrapedData, ulWrapedLen))
HARBOR_FORWARD(SKF_CUSTOM_ImportSessionKey, (HCONTAINER hContainer, unsigned long ulSysAlgId, ULONG ulAlgId, BYTE *pbWrapedData, ULONG ulWrapedLen, HANDLE *phKey), (hContainer, ulSysAlgId, ulAlgId, pbWrapedData, ulWrapedLen, phKey))
HARBOR_FORWARD(SKF_SetSymmKey, (DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey), (hDev, pbKey, ulAlgID, phKey))
HARBOR_FORWARD(SKF_EncryptInit, (HANDLE hKey, BLOCKCIPHERPARAM EncryptParam), (hKey, EncryptParam))
HARBOR_FORWARD(SKF_Encrypt, (HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen), (hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen))
HARBOR_FORWARD(SKF_EncryptUpdate, (HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen), (hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen))
HARBOR_FORWARD(SKF_EncryptFinal, (HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen), (hKey, pbEncryptedData, pulEncryptedDataLen))
HARBOR_FORWARD(SKF_DecryptInit, (HANDLE hKey, BLOCKCIPHERPARAM DecryptParam), (hKey, DecryptParam))
HARBOR_FORWARD(SKF_DecryptUpdate, (HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen), (hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen))
HARBOR_FORWARD(SKF_DecryptFinal, (HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen), (hKey, pbDecryptedData, pulDecryptedDataLen))
HARBOR_FORWARD(SKF_Decrypt, (HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen), (hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen))
HARBOR_FORWARD(SKF_DigestInit, (DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey, unsigned char *pucID, ULONG ulIDLen, HANDLE *phHash), (hDev, ulAlgID, pPubKey, pucID, ulIDLen, phHash))
HARBOR_FORWARD(SKF_DigestUpdate, (HANDLE hHash, BYTE *pbData, ULONG ulDataLen), (hHash, pbData, ulDataLen))
HARBOR_FORWARD(SKF_DigestFinal, (HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen), (hHash, pHashData, pulHashLen))
HARBOR_FORWARD(SKF_Digest, (HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData, ULONG *pulHashLen), (hHash, pbData, ulDataLen, pbHashData, pulHashLen))
HARBOR_FORWARD(SKF_MacInit, (HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac), (hKey, pMacParam, phMac))
HARBOR_FORWARD(SKF_MacUpdate, (HANDLE hMac, BYTE *pbData, ULONG ulDataLen), (hMac, pbData, ulDataLen))
HARBOR_FORWARD(SKF_MacFinal, (HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen), (hMac, pbMacData, pulMacDataLen))
HARBOR_FORWARD(SKF_Mac, (HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData, ULONG *pulMacLen), (hMac, pbData, ulDataLen, pbMacData, pulMacLen))
HARBOR_FORWARD(SKF_CloseHandle, (HANDLE hHandle), (hHandle))
HARBOR_FORWARD(SKF_GenerateKey, (HCONTAINER hContainer, ULONG ulAlgId, HANDLE *phSessionKey), (hContainer, ulAlgId, phSessionKey))
HARBOR_FORWARD(SKF_ECCExportSessionKeyByHandle, (HANDLE hSessionKey, ECCPUBLICKEYBLOB *pPubKey, ECCCIPHERBLOB *pbData), (hSessionKey, pPubKey, pbData))
HARBOR_FORWARD(SKF_RSAExportSessionKeyByHandle, (HANDLE hSessionKey, RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData, ULONG *pulDataLen), (hSessionKey, pPubKey, pbData, pulDataLen))
HARBOR_FORWARD(SKF_PrvKeyDecrypt, (HCONTAINER hContainer, ULONG ulKeySpec, ECCCIPHERBLOB *pCipherText, BYTE *pbData, ULONG *pulDataLen), (hContainer, ulKeySpec, pCipherText, pbData, pulDataLen))
HARBOR_FORWARD(SKF_RSAPrvKeyDecrypt, (HCONTAINER hContainer, ULONG ulKeySpec, BYTE *pbCipherData, ULONG ulCipherDataLen, BYTE *pbData, ULONG *pbDataLen), (hContainer, ulKeySpec, pbCipherData, ulCipherDataLen, pbData, pbDataLen))

#undef HARBOR_FORWARD

// ---------------------------------------------------------------------------
// Forwarded with a log line, or with an argument check first.
// ---------------------------------------------------------------------------

// May block inside the vendor library: runs without the API lock so that
// SKF_CancelWaitForDevEvent can reach the vendor meanwhile.
ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
  if (!loaded()) return SAR_NOTINITIALIZEERR;
  ULONG rv = HARBOR_CALL(SKF_WaitForDevEvent, (szDevName, pulDevNameLen, pulEvent));
  HLOG_I("SKF_WaitForDevEvent:devName:%s,event:%u", (rv == SAR_OK && szDevName != nullptr) ? szDevName : "",
         (rv == SAR_OK && pulEvent != nullptr) ? *pulEvent : 0u);
  return rv;
}

ULONG SKF_CancelWaitForDevEvent(void) {
  if (!loaded()) return SAR_NOTINITIALIZEERR;
  return HARBOR_CALL(SKF_CancelWaitForDevEvent, ());
}

ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
  if (!loaded()) return SAR_NOTINITIALIZEERR;
  HARBOR_REENTRY(SKF_GetDevState, (szDevName, pulDevState));
  ULONG rv;
  {
    ApiLock lock;
    rv = HARBOR_CALL(SKF_GetDevState, (szDevName, pulDevState));
  }
  HLOG_I("SKF_GetDevState: %0x\n", rv);
  return rv;
}

ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
  if (!loaded()) return SAR_NOTINITIALIZEERR;
  HARBOR_REENTRY(SKF_GetDevInfo, (hDev, pDevInfo));
  ULONG rv;
  {
    ApiLock lock;
    rv = HARBOR_CALL(SKF_GetDevInfo, (hDev, pDevInfo));
  }
  HLOG_I("SKF_GetDevInfo:%0x\n", rv);
  return rv;
}

ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
  if (!loaded()) return SAR_NOTINITIALIZEERR;
  HARBOR_REENTRY(SKF_DevAuth, (hDev, pbAuthData, ulLen));
  ULONG rv;
  {
    ApiLock lock;
    rv = HARBOR_CALL(SKF_DevAuth, (hDev, pbAuthData, ulLen));
  }
  HLOG_I("SKF_DevAuth,result:%0x \n", rv);
  return rv;
}

ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
  if (!loaded()) return SAR_NOTINITIALIZEERR;
  HARBOR_REENTRY(SKF_DeleteApplication, (hDev, szAppName));
  if (szAppName == nullptr) return SAR_INVALIDPARAMERR;
  ULONG rv;
  {
    ApiLock lock;
    rv = HARBOR_CALL(SKF_DeleteApplication, (hDev, szAppName));
  }
  HLOG_I("SKF_DeleteApplication name %s rv:%0x", szAppName, rv);
  return rv;
}

ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
  if (!loaded()) return SAR_NOTINITIALIZEERR;
  HARBOR_REENTRY(SKF_OpenApplication, (hDev, szAppName, phApplication));
  if (szAppName == nullptr) return SAR_INVALIDPARAMERR;
  ULONG rv;
  {
    ApiLock lock;
    rv = HARBOR_CALL(SKF_OpenApplication, (hDev, szAppName, phApplication));
  }
  HLOG_I("Open Application %s, rv:%0x,app handle:%lx", szAppName, rv,
         (rv == SAR_OK && phApplication != nullptr) ? ptr_value(*phApplication) : 0ul);
  return rv;
}

ULONG SKF_CloseApplication(HAPPLICATION hApplication) {
  if (!loaded()) return SAR_NOTINITIALIZEERR;
  HARBOR_REENTRY(SKF_CloseApplication, (hApplication));
  ULONG rv;
  {
    ApiLock lock;
    rv = HARBOR_CALL(SKF_CloseApplication, (hApplication));
  }
  HLOG_I("SKF_CloseApplication:%0x", rv);
  return rv;
}

// ---------------------------------------------------------------------------
// Enumeration, connection and disconnection.
// ---------------------------------------------------------------------------

ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
  if (loaded()) HARBOR_REENTRY(SKF_EnumDev, (bPresent, szNameList, pulSize));
  ApiLock lock;
  if (!loaded()) {
    HLOG_I("Current UKEY SDK Version:%s,sub_version:%s,compile data:%s,time:%s", kVersion, kSubVersion,
           __DATE__, __TIME__);
    g_interface = SKF_Interface::GetInstance();
    if (g_interface == nullptr || !g_interface->LoadLib()) {
      HLOG_E(" GetInstance failed,load library failed!");
      return SAR_FAIL;
    }
    HLOG_I("GetInstance success, library load success:%lx", ptr_value(g_interface->s_hLibrary));
    g_loaded_dll.store(1, std::memory_order_release);
  }
  HLOG_I("SKF_EnumDev addr:%lx", ptr_value(reinterpret_cast<const void*>(g_interface->SKF_EnumDev)));
  ULONG rv = HARBOR_CALL(SKF_EnumDev, (bPresent, szNameList, pulSize));
  if (rv != SAR_OK)
    HLOG_E(" SKF_EnumDev failed:%0x", rv);
  else
    HLOG_I(" SKF_EnumDev succ,len:%d", pulSize != nullptr ? static_cast<int>(*pulSize) : 0);
  return rv;
}

// One key at a time. While it is connected, connecting the same name again
// shares the connection (each connect needs its own disconnect); connecting
// another key is refused with SAR_NOTSUPPORTYETERR before anything is
// touched, so a second key never receives the first one's volume and a
// failing connect never disturbs the working session. On every failure the
// caller's handle is NULL.
ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
  if (!loaded()) return SAR_NOTINITIALIZEERR;
  HARBOR_REENTRY(SKF_ConnectDev, (szName, phDev));
  // The name must fit "/dev/" + name in the path buffer; the handle is
  // needed to open the default application.
  if (szName == nullptr || phDev == nullptr) return SAR_INVALIDPARAMERR;
  *phDev = nullptr;
  // A device is a node directly under /dev: a name with a '/' could lead
  // the path anywhere else (the vendor commands would go to that file).
  const size_t name_length = std::strlen(szName);
  if (name_length == 0 || name_length > kMaxDeviceName || std::strchr(szName, '/') != nullptr)
    return SAR_INVALIDPARAMERR;
  ApiLock lock;
  if (g_conn.users > 0) {
    if (std::strcmp(g_conn.name, szName) == 0) {
      g_conn.users++;
      *phDev = g_conn.dev;
      HLOG_I(" SKF_ConnectDev : %0x, shared connection, users:%u", SAR_OK, g_conn.users);
      return SAR_OK;
    }
    HLOG_E("SKF_ConnectDev %s refused: key %s is connected, one key at a time", szName, g_conn.name);
    return SAR_NOTSUPPORTYETERR;
  }
  ULONG rv = SAR_FAIL;
  char path[kDevicePathSize];
  HarborSettings settings;
  bool settings_ok = harbor_load_settings(&settings);
  bool vendor_connected = false;
  do {
    if (!settings_ok) {
      // A PIN read wrongly would still be tried and spend the key's retries.
      HLOG_E("SKF_ConnectDev: %s has malformed lines, no PIN is tried", HARBOR_SETTINGS_FILE);
      break;
    }
    hal_device_init();
    std::snprintf(path, sizeof path, "/dev/%s", szName);
    int hal = harbor_session_open(path, &settings);
    if (hal != 0) {
      HLOG_I("hal_device_open failed:%d", hal);
      rv = SAR_FAIL;
      break;
    }
    rv = HARBOR_CALL(SKF_ConnectDev, (szName, phDev));
    if (rv != SAR_OK) {
      HLOG_E("SKF_ConnectDev failed ,rv:%0x", rv);
      break;
    }
    vendor_connected = true;
    char app_name[sizeof kDefaultApplication];
    std::memcpy(app_name, kDefaultApplication, sizeof app_name);
    rv = HARBOR_CALL(SKF_OpenApplication, (*phDev, app_name, &g_happ));
    if (rv != SAR_OK) {
      HLOG_E("Open default application failed;%0x", rv);
      g_happ = nullptr;
      break;
    }
    ULONG retry = 0;
    rv = HARBOR_CALL(SKF_VerifyPIN, (g_happ, kUserPinType, settings.user_pin, &retry));
    if (rv != SAR_OK) {
      HLOG_E("Verify default PIN failed!,retry times:%u", retry);
      break;
    }
    HLOG_I("f_mount start!");
    FRESULT fr = f_mount(&fatfs, kDrive, 1);
    if (fr != FR_OK) {
      HLOG_W("f_mount  err:%d", static_cast<int>(fr));
      // Leave nothing registered that would later try to mount a closed
      // device on its own.
      f_mount(nullptr, kDrive, 0);
      rv = SAR_FAIL;
      break;
    }
    g_mount = 1;
  } while (false);
  harbor_wipe_settings(&settings);
  HLOG_I(" SKF_ConnectDev : %0x", rv);
  if (rv == SAR_OK) {
    g_conn.users = 1;
    g_conn.dev = *phDev;
    std::snprintf(g_conn.name, sizeof g_conn.name, "%s", szName);
    return rv;
  }
  // Undo what this call opened. The vendor frees its handle when it
  // disconnects, so the caller must not keep it.
  if (g_happ != nullptr) {
    HARBOR_CALL(SKF_CloseApplication, (g_happ));
    g_happ = nullptr;
  }
  if (vendor_connected) HARBOR_CALL(SKF_DisConnectDev, (*phDev));
  *phDev = nullptr;
  hal_device_close();
  return rv;
}

// Only the handle of the connected key is taken; any other (NULL, never
// connected, already disconnected) is refused with SAR_INVALIDHANDLEERR and
// never reaches the vendor, which would free it a second time.
ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
  if (!loaded()) return SAR_NOTINITIALIZEERR;
  HARBOR_REENTRY(SKF_DisConnectDev, (hDev));
  ApiLock lock;
  if (g_conn.users == 0 || hDev == nullptr || hDev != g_conn.dev) {
    HLOG_E("SKF_DisConnectDev: handle %lx is not connected", ptr_value(hDev));
    return SAR_INVALIDHANDLEERR;
  }
  if (--g_conn.users > 0) {
    HLOG_I("SKF_DisConnectDev: shared connection kept, users:%u", g_conn.users);
    return SAR_OK;
  }
  g_conn = Connection{};
  if (g_mount) {
    g_mount = 0;
    FRESULT fr = f_mount(nullptr, kDrive, 0);
    if (fr != FR_OK) HLOG_W("f_umount err:%d ", static_cast<int>(fr));
  }
  ULONG r = HARBOR_CALL(SKF_ClearSecureState, (g_happ));
  HLOG_D("[SKF_DisConnectDev]Clear Secure state,rv:%#X ", r);
  r = HARBOR_CALL(SKF_CloseApplication, (g_happ));
  HLOG_D("[SKF_DisConnectDev]Close Application,rv:%#X ", r);
  g_happ = nullptr;
  ULONG rv = HARBOR_CALL(SKF_DisConnectDev, (hDev));
  hal_device_close();
  HLOG_I("SKF_DisConnectDev,close device end ,rv:%0x,p:%lx ", rv, ptr_value(hDev));
  return rv;
}

// ---------------------------------------------------------------------------
// Files on the secure area's FAT volume. Every file is closed before the
// call returns (the volume layer allows one open object at a time).
//
// Trace lines of successful calls are INFO: an ERROR line costs the log a
// sync, and a file call is no error.
// ---------------------------------------------------------------------------

namespace {

ULONG open_failure(FRESULT fr) { return fr == FR_NO_FILE ? SAR_FILE_NOT_EXIST : SAR_FAIL; }

// A file object whose sector buffer starts out cleared, so the slack of a
// short last sector can never carry this process's stack to the medium.
struct ClearedFile {
  FIL fil;
  ClearedFile() { std::memset(&fil, 0, sizeof fil); }
};

constexpr std::uint64_t kLargestFile = 0xFFFFFFFFull;  // a FAT file size is 32 bits

// Clusters needed to hold `bytes`.
std::uint64_t clusters_for(std::uint64_t bytes, std::uint64_t cluster_bytes) {
  return (bytes + cluster_bytes - 1) / cluster_bytes;
}

// Puts the file back to `size` bytes after a failed write: every cluster
// the write allocated is freed again.
void restore_size(FIL* fp, FSIZE_t size) {
  if (f_size(fp) <= size) return;
  FRESULT fr = f_lseek(fp, size);
  if (fr == FR_OK) fr = f_truncate(fp);
  if (fr != FR_OK) HLOG_E("write file :restoring the size failed:%d", static_cast<int>(fr));
}

}  // namespace

ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                     ULONG ulWriteRights) {
  (void)hApplication;
  (void)ulFileSize;
  (void)ulReadRights;
  (void)ulWriteRights;
  if (!loaded()) return SAR_NOTINITIALIZEERR;
  HARBOR_REENTRY(SKF_CreateFile, (hApplication, szFileName, ulFileSize, ulReadRights, ulWriteRights));
  if (szFileName == nullptr) return SAR_INVALIDPARAMERR;
  ApiLock lock;
  ClearedFile f;
  FIL& file = f.fil;
  FRESULT fr = f_open(&file, szFileName, FA_READ | FA_WRITE | FA_CREATE_ALWAYS);
  if (fr != FR_OK) {
    HLOG_E("f_open failed:%d", static_cast<int>(fr));
    return SAR_FAIL;
  }
  fr = f_close(&file);
  if (fr != FR_OK) {
    HLOG_I("SKF_CreateFile , file close failed:%d", static_cast<int>(fr));
    return SAR_FAIL;
  }
  HLOG_I("SKF_CreateFile success");
  return SAR_OK;
}

ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
  (void)hApplication;
  if (!loaded()) return SAR_NOTINITIALIZEERR;
  HARBOR_REENTRY(SKF_DeleteFile, (hApplication, szFileName));
  if (szFileName == nullptr) return SAR_INVALIDPARAMERR;
  ApiLock lock;
  FRESULT fr = f_unlink(szFileName);
  if (fr == FR_OK) {
    HLOG_I("f_unlink succ:%d", static_cast<int>(fr));
    return SAR_OK;
  }
  if (fr == FR_NO_FILE) {
    HLOG_E("f_unlink failed,file %s was not exist!", szFileName);
    return SAR_FILE_NOT_EXIST;
  }
  HLOG_E("f_unlink failed:%d", static_cast<int>(fr));
  return SAR_FILEERR;
}

ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
  (void)hApplication;
  (void)szFileList;
  (void)pulSize;
  return SAR_NOTSUPPORTYETERR;
}

ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo) {
  (void)hApplication;
  if (!loaded()) return SAR_NOTINITIALIZEERR;
  HARBOR_REENTRY(SKF_GetFileInfo, (hApplication, szFileName, pFileInfo));
  if (szFileName == nullptr || pFileInfo == nullptr) return SAR_INVALIDPARAMERR;
  ApiLock lock;
  ClearedFile f;
  FIL& file = f.fil;
  FRESULT fr = f_open(&file, szFileName, FA_READ);
  if (fr != FR_OK) {
    HLOG_E("f_open failed:%d", static_cast<int>(fr));
    return open_failure(fr);
  }
  pFileInfo->FileSize = static_cast<ULONG>(f_size(&file));
  HLOG_I("file_size:%u", pFileInfo->FileSize);
  std::memset(pFileInfo->FileName, 0, sizeof pFileInfo->FileName);
  std::strncpy(pFileInfo->FileName, szFileName, sizeof pFileInfo->FileName - 1);
  fr = f_close(&file);
  if (fr != FR_OK) {
    HLOG_E("SKF_GetFileInfo:file close err:%d", static_cast<int>(fr));
    return SAR_FAIL;
  }
  return SAR_OK;
}

ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData,
                   ULONG* pulOutLen) {
  (void)hApplication;
  if (!loaded()) return SAR_NOTINITIALIZEERR;
  HARBOR_REENTRY(SKF_ReadFile, (hApplication, szFileName, ulOffset, ulSize, pbOutData, pulOutLen));
  if (szFileName == nullptr || pulOutLen == nullptr || pbOutData == nullptr) return SAR_INVALIDPARAMERR;
  // Nothing read until the read succeeds.
  *pulOutLen = 0;
  ApiLock lock;
  HLOG_I("SKF_ReadFile file start,name :%s,offset:%d,size:%d", szFileName, static_cast<int>(ulOffset),
         static_cast<int>(ulSize));
  ClearedFile f;
  FIL& file = f.fil;
  FRESULT fr = f_open(&file, szFileName, FA_READ);
  if (fr != FR_OK) {
    HLOG_E("read file:f_open failed:%d", static_cast<int>(fr));
    return open_failure(fr);
  }
  if (ulOffset != 0) {
    fr = f_lseek(&file, ulOffset);
    if (fr != FR_OK) {
      HLOG_E("read file :file_seek failed:%d", static_cast<int>(fr));
      f_close(&file);
      return SAR_FAIL;
    }
  }
  UINT got = 0;
  fr = f_read(&file, pbOutData, ulSize, &got);
  if (fr != FR_OK) {
    HLOG_E("file read failed:%d", static_cast<int>(fr));
    f_close(&file);
    return SAR_FAIL;
  }
  *pulOutLen = got;
  fr = f_close(&file);
  if (fr != FR_OK) {
    HLOG_E("read file :f_close failed:%d", static_cast<int>(fr));
    return SAR_FAIL;
  }
  HLOG_I("SKF_ReadFile file succ:len:%d", static_cast<int>(got));
  return SAR_OK;
}

// A write that fails leaves the file's size and the volume's allocation as
// they were: a range beyond the largest FAT file is refused up front, a
// range the free space cannot hold (as far as the volume knows it) is
// refused before any cluster is taken, and what a failing write allocated
// is freed again.
ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize) {
  (void)hApplication;
  if (!loaded()) return SAR_NOTINITIALIZEERR;
  HARBOR_REENTRY(SKF_WriteFile, (hApplication, szFileName, ulOffset, pbData, ulSize));
  if (szFileName == nullptr || pbData == nullptr) return SAR_INVALIDPARAMERR;
  const std::uint64_t end = std::uint64_t{ulOffset} + ulSize;
  if (end > kLargestFile) {
    HLOG_E("write file :offset %u + size %u is beyond the largest file", ulOffset, ulSize);
    return SAR_INVALIDPARAMERR;
  }
  ULONG rv = SAR_FAIL;
  {
    ApiLock lock;
    HLOG_I("skf write file start :name:%s, offset:%d,size:%d", szFileName, static_cast<int>(ulOffset),
           static_cast<int>(ulSize));
    ClearedFile f;
    FIL& file = f.fil;
    FRESULT fr = f_open(&file, szFileName, FA_WRITE);
    const FSIZE_t old_size = fr == FR_OK ? f_size(&file) : 0;
    do {
      if (fr != FR_OK) {
        HLOG_E("write file :f_open failed:%d", static_cast<int>(fr));
        rv = open_failure(fr);
        break;
      }
      if (end > old_size) {
        // Free clusters as far as the volume knows them without scanning
        // its FAT (a scan costs a read of every FAT sector); else its size.
        // A write that still runs out of room is rolled back below.
        const std::uint64_t total = fatfs.n_fatent - 2;
        const std::uint64_t available = fatfs.free_clst <= total ? fatfs.free_clst : total;
        const std::uint64_t cluster_bytes = std::uint64_t{fatfs.csize} * 512u;
        const std::uint64_t more = clusters_for(end, cluster_bytes) - clusters_for(old_size, cluster_bytes);
        if (more > available) {
          HLOG_E("write file :needs %llu clusters, %llu available", static_cast<unsigned long long>(more),
                 static_cast<unsigned long long>(available));
          f_close(&file);
          break;
        }
      }
      if (ulOffset != 0) {
        HLOG_I("write file :start file_seek");
        fr = f_lseek(&file, ulOffset);
        if (fr != FR_OK || f_tell(&file) != ulOffset) {
          HLOG_E("write file :file_seek failed:%d", static_cast<int>(fr));
          restore_size(&file, old_size);
          f_close(&file);
          break;
        }
      }
      UINT written = 0;
      fr = f_write(&file, pbData, ulSize, &written);
      if (fr != FR_OK || written != ulSize) {
        HLOG_E("write file failed:%d", static_cast<int>(fr));
        restore_size(&file, old_size);
        f_close(&file);
        break;
      }
      fr = f_close(&file);
      if (fr != FR_OK) {
        HLOG_E("write file :f_close failed:%d", static_cast<int>(fr));
        break;
      }
      HLOG_I("real write file len:%d", static_cast<int>(written));
      rv = SAR_OK;
    } while (false);
  }
  if (rv == SAR_OK)
    HLOG_I("write file res:%0x", rv);
  else
    HLOG_E("write file res:%0x", rv);
  return rv;
}
