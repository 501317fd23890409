// libCitadel's SKF interface for a large-capacity secure TF card.
//
// Device, PIN, application, container and cryptographic calls go to the
// card vendor's SKF library unchanged. The six file functions keep their
// files on a FAT volume in the card's hidden area, which the card opens only
// while the secure element's user PIN is verified: every file function asks
// the card for its access state first and verifies the default PIN again
// when the area was closed. The vendor library is loaded by SKF_EnumDev and
// unloaded by every SKF_DisConnectDev. One device at a time; every export
// except the two device-event functions runs under tf_mutex, which also
// covers the FAT layer, the adaptor and the device layer.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "LoadSKF_Lib.h"
#include "adaptor.h"
#include "citadel_log.h"
#include "citadel_settings.h"
#include "citadel_skf.h"
#include "fat_volume.h"

namespace {

// Used only in the load log line that SKF_EnumDev writes.
constexpr char kVersion[] = "1.0.3_C";
constexpr char kSubVersion[] = "B4";
// SKF_ConnectDev opens this application on every card it connects to and verifies the default user
// PIN inside it.
constexpr char kDefaultApplication[] = "DEFAULT";
// The PIN type passed to each SKF_VerifyPIN try in VerifyDefaultPIN.
constexpr ULONG kUserPinType = 1;
// The drive path given to every f_mount call, so mounting, remounting and unmounting all address
// the same volume.
constexpr char kDrive[] = "0:";

// The vendor function table from GetInstance. Every CITADEL_CALL dereferences it, so each export
// checks loaded() before calling. SKF_DisConnectDev clears its load and free hooks but keeps the
// pointer; the next SKF_EnumDev replaces it.
SKF_Interface* g_interface = nullptr;
// Set (release) once the vendor library and g_interface are ready; read
// without the lock first and again under it.
std::atomic<int> g_loaded_dll{0};
// One lock for the library's whole life, so that first loads and reloads
// after a disconnect are serialised with everything else.
pthread_mutex_t tf_mutex = PTHREAD_MUTEX_INITIALIZER;
// The application opened in SKF_ConnectDev and used to verify the default PIN again whenever the
// hidden area is found closed. It is null before a connection, after a failed connect and after
// SKF_DisConnectDev.
HAPPLICATION g_happ = nullptr;
// Compared with the handle passed to SKF_DisConnectDev. It is set and cleared together with
// g_connected, so it is null whenever no card is connected.
DEVHANDLE g_hdev = nullptr;  // the vendor handle of the connected card
// True only between a successful SKF_ConnectDev and the next SKF_DisConnectDev, so a second
// connect is refused.
bool g_connected = false;
// The FAT work area for kDrive. SKF_ConnectDev mounts it, and SKF_ReadFile's repair path and
// drop_unwritten_state remount it in place, which rereads the volume from the card.
FATFS fatfs;
// Nonzero while fatfs is mounted. Each file function fails while it is zero. Only SKF_ConnectDev
// sets it, so a failed remount leaves the file functions failing until the next connection.
int g_mount = 0;

// Holds tf_mutex for one scope and cannot be copied, so the mutex is unlocked exactly once.
// tf_mutex is a default mutex, so code already under the lock must call g_interface directly
// rather than another export, which would try to lock it again.
class ApiLock {
 public:
  ApiLock() { pthread_mutex_lock(&tf_mutex); }
  ~ApiLock() { pthread_mutex_unlock(&tf_mutex); }
  ApiLock(const ApiLock&) = delete;
  ApiLock& operator=(const ApiLock&) = delete;
};

// The acquire pairs with the release stores in SKF_EnumDev and SKF_DisConnectDev. A thread that
// reads 1 therefore also sees the g_interface that was set before the store.
bool loaded() { return g_loaded_dll.load(std::memory_order_acquire) == 1; }

// A slot the vendor library lacks answers SAR_NOTSUPPORTYETERR.
#define CITADEL_CALL(name, args) \
  (g_interface->name != nullptr ? g_interface->name args : static_cast<ULONG>(SAR_NOTSUPPORTYETERR))

// Turns a pointer into unsigned long for the %lx log formats.
unsigned long ptr_value(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

// Called once per library load from SKF_EnumDev. SKF_DisConnectDev ends logging with elog_deinit,
// so a later load sets it up again. stdout is unbuffered so each line appears at once.
void tf_log_init() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  elog_init();
  elog_set_filter_lvl(ELOG_LVL_VERBOSE);
  elog_set_fmt(ELOG_LVL_ASSERT, ELOG_FMT_ALL);
  elog_set_fmt(ELOG_LVL_ERROR, ELOG_FMT_LVL | ELOG_FMT_TAG | ELOG_FMT_TIME);
  elog_set_fmt(ELOG_LVL_WARN, ELOG_FMT_LVL | ELOG_FMT_TAG | ELOG_FMT_TIME);
  elog_set_fmt(ELOG_LVL_INFO, ELOG_FMT_LVL | ELOG_FMT_TAG | ELOG_FMT_TIME);
  // Debug and verbose lines carry every field except the function name; error, warn and info lines
  // carry only level, tag and time.
  elog_set_fmt(ELOG_LVL_DEBUG, ELOG_FMT_ALL & ~ELOG_FMT_FUNC);
  elog_set_fmt(ELOG_LVL_VERBOSE, ELOG_FMT_ALL & ~ELOG_FMT_FUNC);
  elog_start();
}

// Verifies the configured default user PINs in order; the vendor's result
// of the last try. The PINs themselves are never logged.
ULONG VerifyDefaultPIN(HAPPLICATION hApplication) {
  // The settings are read again on each call and passed to citadel_wipe_settings before the single
  // return.
  CitadelSettings settings;
  citadel_load_settings(&settings);
  TLOG_E("start verify default pin");
  // Reset before each try so that each log line shows the count reported by that try.
  ULONG retry = 0;
  // Uses CITADEL_CALL and not the exported SKF_VerifyPIN. Every caller (SKF_ConnectDev,
  // access_gate, drop_unwritten_state) already holds tf_mutex, and the export would try to lock it
  // again.
  ULONG rv = CITADEL_CALL(SKF_VerifyPIN, (hApplication, kUserPinType, settings.user_pin1, &retry));
  if (rv != SAR_OK) {
    TLOG_E("Verify default PIN first failed,retry times:%u\n", retry);
    retry = 0;
    // Tried only when the first PIN fails; rv then carries the second try's result.
    rv = CITADEL_CALL(SKF_VerifyPIN, (hApplication, kUserPinType, settings.user_pin2, &retry));
    if (rv != SAR_OK) TLOG_E("Verify default PIN again failed,retry times:%u", retry);
  }
  citadel_wipe_settings(&settings);
  return rv;
}

}  // namespace

// ---------------------------------------------------------------------------
// Plain forwarding: checked, locked, passed on, result returned unchanged.
// ---------------------------------------------------------------------------
#define CITADEL_FORWARD(name, params, args)        \
  ULONG name params {                              \
    if (!loaded()) return SAR_NOTINITIALIZEERR;    \
    ApiLock lock;                                  \
    if (!loaded()) return SAR_NOTINITIALIZEERR;    \
    return CITADEL_CALL(name, args);               \
  }

// Same checks and locking as CITADEL_FORWARD, plus an info line with the result code. It is used
// for the PIN and device-key calls, and none of their arguments reach the log.
#define CITADEL_FORWARD_LOGGED(name, params, args) \
  ULONG name params {                              \
    if (!loaded()) return SAR_NOTINITIALIZEERR;    \
    ApiLock lock;                                  \
    if (!loaded()) return SAR_NOTINITIALIZEERR;    \
    ULONG rv = CITADEL_CALL(name, args);           \
    TLOG_I(#name " result: %0x\n", rv);            \
    return rv;                                     \
  }

// Each of these returns SAR_NOTINITIALIZEERR before SKF_EnumDev has loaded the library or after
// SKF_DisConnectDev. The second check after locking catches a disconnect that ran while this call
// waited for tf_mutex. Handles pass through unchanged.
CITADEL_FORWARD(SKF_SetLabel, (DEVHANDLE hDev, LPSTR szLabel), (hDev, szLabel))
CITADEL_FORWARD(SKF_LockDev, (DEVHANDLE hDev, ULONG ulTimeOut), (hDev, ulTimeOut))
CITADEL_FORWARD(SKF_UnlockDev, (DEVHANDLE hDev), (hDev))
CITADEL_FORWARD(SKF_Transmit, (DEVHANDLE hDev, BYTE *pbCommand, ULONG ulCommandLen, BYTE *pbData, ULONG *pulDataLen), (hDev, pbCommand, ulCommandLen, pbData, pulDataLen))
CITADEL_FORWARD(SKF_ClearSecureState, (HAPPLICATION hApplication), (hApplication))
CITADEL_FORWARD(SKF_CreateApplication, (DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights, HAPPLICATION *phApplication), (hDev, szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin, dwUserPinRetryCount, dwCreateFileRights, phApplication))
CITADEL_FORWARD(SKF_EnumApplication, (DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize), (hDev, szAppName, pulSize))
CITADEL_FORWARD(SKF_CreateContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer), (hApplication, szContainerName, phContainer))
CITADEL_FORWARD(SKF_DeleteContainer, (HAPPLICATION hApplication, LPSTR szContainerName), (hApplication, szContainerName))
CITADEL_FORWARD(SKF_OpenContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer), (hApplication, szContainerName, phContainer))
CITADEL_FORWARD(SKF_CloseContainer, (HCONTAINER hContainer), (hContainer))
CITADEL_FORWARD(SKF_EnumContainer, (HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize), (hApplication, szContainerName, pulSize))
CITADEL_FORWARD(SKF_GetContainerType, (HCONTAINER hContainer, ULONG *pulContainerType), (hContainer, pulContainerType))
CITADEL_FORWARD(SKF_ImportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG ulCertLen), (hContainer, bSignFlag, pbCert, ulCertLen))
CITADEL_FORWARD(SKF_ExportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG *pulCertLen), (hContainer, bSignFlag, pbCert, pulCertLen))
CITADEL_FORWARD(SKF_GenRandom, (DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen), (hDev, pbRandom, ulRandomLen))
CITADEL_FORWARD(SKF_GenExtRSAKey, (DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB *pBlob), (hDev, ulBitsLen, pBlob))
CITADEL_FORWARD(SKF_GenRSAKeyPair, (HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob), (hContainer, ulBitsLen, pBlob))
CITADEL_FORWARD(SKF_ImportRSAKeyPair, (HCONTAINER hContainer, ULONG ulSymAlgId, BYTE *pbWrappedKey, ULONG ulWrappedKeyLen, BYTE *pbEncryptedData, ULONG ulEncryptedDataLen), (hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData, ulEncryptedDataLen))
CITADEL_FORWARD(SKF_RSASignData, (HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature, ULONG *pulSignLen), (hContainer, pbData, ulDataLen, pbSignature, pulSignLen))
CITADEL_FORWARD(SKF_RSAVerify, (DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature, ULONG ulSignLen), (hDev, pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen))
CITADEL_FORWARD(SKF_RSAExportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData, ULONG *pulDataLen, HANDLE *phSessionKey), (hContainer, ulAlgId, pPubKey, pbData, pulDataLen, phSessionKey))
CITADEL_FORWARD(SKF_ExtRSAPubKeyOperation, (DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen), (hDev, pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen))
CITADEL_FORWARD(SKF_ExtRSAPriKeyOperation, (DEVHANDLE hDev, RSAPRIVATEKEYBLOB *pRSAPriKeyBlob, BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen), (hDev, pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen))
CITADEL_FORWARD(SKF_GenECCKeyPair, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob), (hContainer, ulAlgId, pBlob))
CITADEL_FORWARD(SKF_ImportECCKeyPair, (HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob), (hContainer, pEnvelopedKeyBlob))
CITADEL_FORWARD(SKF_ECCSignData, (HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature), (hContainer, pbData, ulDataLen, pSignature))
CITADEL_FORWARD(SKF_ECCVerify, (DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature), (hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature))
CITADEL_FORWARD(SKF_ECCExportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pPubKey, PECCCIPHERBLOB pData, HANDLE *phSessionKey), (hContainer, ulAlgId, pPubKey, pData, phSessionKey))
CITADEL_FORWARD(SKF_ExtECCEncrypt, (DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbPlainText, ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText), (hDev, pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText))
CITADEL_FORWARD(SKF_ExtECCDecrypt, (DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, PECCCIPHERBLOB pCipherText, BYTE *pbPlainText, ULONG *pulPlainTextLen), (hDev, pECCPriKeyBlob, pCipherText, pbPlainText, pulPlainTextLen))
CITADEL_FORWARD(SKF_ExtECCSign, (DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature), (hDev, pECCPriKeyBlob, pbData, ulDataLen, pSignature))
CITADEL_FORWARD(SKF_ExtECCVerify, (DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature), (hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature))
CITADEL_FORWARD(SKF_GenerateAgreementDataWithECC, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen, HANDLE *phAgreementHandle), (hContainer, ulAlgId, pTempECCPubKeyBlob, pbID, ulIDLen, phAgreementHandle))
CITADEL_FORWARD(SKF_GenerateAgreementDataAndKeyWithECC, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob, ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen, BYTE *pbSponsorID, ULONG ulSponsorIDLen, HANDLE *phKeyHandle), (hContainer, ulAlgId, pSponsorECCPubKeyBlob, pSponsorTempECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen, pbSponsorID, ulSponsorIDLen, phKeyHandle))
CITADEL_FORWARD(SKF_GenerateKeyWithECC, (HANDLE hAgreementHandle, ECCPUBLICKEYBLOB *pECCPubKeyBlob, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen, HANDLE *phKeyHandle), (hAgreementHandle, pECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen, phKeyHandle))
CITADEL_FORWARD(SKF_ExportPublicKey, (HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob, ULONG *pulBlobLen), (hContainer, bSignFlag, pbBlob, pulBlobLen))
CITADEL_FORWARD(SKF_ImportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData, ULONG ulWrapedLen, HANDLE *phKey), (hContainer, ulAlgId, pbWrapedData, ulWrapedLen, phKey))
CITADEL_FORWARD(SKF_CUSTOM_ImportSymmKey, (HCONTAINER hContainer, BYTE *pbWrapedData, ULONG ulWrapedLen), (hContainer, pbWrapedData, ulWrapedLen))
CITADEL_FORWARD(SKF_CUSTOM_ImportSessionKey, (HCONTAINER hContainer, unsigned long ulSysAlgId, ULONG ulAlgId, BYTE *pbWrapedData, ULONG ulWrapedLen, HANDLE *phKey), (hContainer, ulSysAlgId, ulAlgId, pbWrapedData, ulWrapedLen, phKey))
CITADEL_FORWARD(SKF_SetSymmKey, (DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey), (hDev, pbKey, ulAlgID, phKey))
CITADEL_FORWARD(SKF_EncryptInit, (HANDLE hKey, BLOCKCIPHERPARAM EncryptParam), (hKey, EncryptParam))
CITADEL_FORWARD(SKF_Encrypt, (HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen), (hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen))
CITADEL_FORWARD(SKF_EncryptUpdate, (HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen), (hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen))
CITADEL_FORWARD(SKF_EncryptFinal, (HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen), (hKey, pbEncryptedData, pulEncryptedDataLen))
CITADEL_FORWARD(SKF_DecryptInit, (HANDLE hKey, BLOCKCIPHERPARAM DecryptParam), (hKey, DecryptParam))
CITADEL_FORWARD(SKF_DecryptUpdate, (HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen), (hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen))
CITADEL_FORWARD(SKF_DecryptFinal, (HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen), (hKey, pbDecryptedData, pulDecryptedDataLen))
CITADEL_FORWARD(SKF_Decrypt, (HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen), (hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen))
CITADEL_FORWARD(SKF_DigestInit, (DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey, unsigned char *pucID, ULONG ulIDLen, HANDLE *phHash), (hDev, ulAlgID, pPubKey, pucID, ulIDLen, phHash))
CITADEL_FORWARD(SKF_DigestUpdate, (HANDLE hHash, BYTE *pbData, ULONG ulDataLen), (hHash, pbData, ulDataLen))
CITADEL_FORWARD(SKF_DigestFinal, (HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen), (hHash, pHashData, pulHashLen))
CITADEL_FORWARD(SKF_Digest, (HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData, ULONG *pulHashLen), (hHash, pbData, ulDataLen, pbHashData, pulHashLen))
CITADEL_FORWARD(SKF_MacInit, (HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac), (hKey, pMacParam, phMac))
CITADEL_FORWARD(SKF_MacUpdate, (HANDLE hMac, BYTE *pbData, ULONG ulDataLen), (hMac, pbData, ulDataLen))
CITADEL_FORWARD(SKF_MacFinal, (HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen), (hMac, pbMacData, pulMacDataLen))
CITADEL_FORWARD(SKF_Mac, (HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData, ULONG *pulMacLen), (hMac, pbData, ulDataLen, pbMacData, pulMacLen))
CITADEL_FORWARD(SKF_CloseHandle, (HANDLE hHandle), (hHandle))
CITADEL_FORWARD(SKF_GenerateKey, (HCONTAINER hContainer, ULONG ulAlgId, HANDLE *phSessionKey), (hContainer, ulAlgId, phSessionKey))
CITADEL_FORWARD(SKF_ECCExportSessionKeyByHandle, (HANDLE hSessionKey, ECCPUBLICKEYBLOB *pPubKey, ECCCIPHERBLOB *pbData), (hSessionKey, pPubKey, pbData))
CITADEL_FORWARD(SKF_RSAExportSessionKeyByHandle, (HANDLE hSessionKey, RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData, ULONG *pulDataLen), (hSessionKey, pPubKey, pbData, pulDataLen))
CITADEL_FORWARD(SKF_PrvKeyDecrypt, (HCONTAINER hContainer, ULONG ulKeySpec, ECCCIPHERBLOB *pCipherText, BYTE *pbData, ULONG *pulDataLen), (hContainer, ulKeySpec, pCipherText, pbData, pulDataLen))
CITADEL_FORWARD(SKF_RSAPrvKeyDecrypt, (HCONTAINER hContainer, ULONG ulKeySpec, BYTE *pbCipherData, ULONG ulCipherDataLen, BYTE *pbData, ULONG *pbDataLen), (hContainer, ulKeySpec, pbCipherData, ulCipherDataLen, pbData, pbDataLen))
CITADEL_FORWARD_LOGGED(SKF_ChangeDevAuthKey, (DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen), (hDev, pbKeyValue, ulKeyLen))
CITADEL_FORWARD_LOGGED(SKF_ChangePIN, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin, ULONG *pulRetryCount), (hApplication, ulPINType, szOldPin, szNewPin, pulRetryCount))
CITADEL_FORWARD_LOGGED(SKF_GetPINInfo, (HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount, ULONG *pulRemainRetryCount, BOOL *pbDefaultPin), (hApplication, ulPINType, pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin))
CITADEL_FORWARD_LOGGED(SKF_VerifyPIN, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG *pulRetryCount), (hApplication, ulPINType, szPIN, pulRetryCount))
CITADEL_FORWARD_LOGGED(SKF_UnblockPIN, (HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG *pulRetryCount), (hApplication, szAdminPIN, szNewUserPIN, pulRetryCount))

#undef CITADEL_FORWARD
#undef CITADEL_FORWARD_LOGGED

// ---------------------------------------------------------------------------
// Forwarded with a log line, or with an argument check first.
// ---------------------------------------------------------------------------

// May block inside the vendor library: runs without the API lock so that
// SKF_CancelWaitForDevEvent can reach the vendor meanwhile.
ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
  // Checks only that the library is loaded, then calls the vendor without tf_mutex.
  if (!loaded()) return SAR_NOTINITIALIZEERR;
  ULONG rv = CITADEL_CALL(SKF_WaitForDevEvent, (szDevName, pulDevNameLen, pulEvent));
  // The device name is printed only on success with a non-null buffer; otherwise an empty string
  // is printed, so an unfilled buffer is never read.
  TLOG_D("SKF_WaitForDevEvent:%s,rv:%0x", (rv == SAR_OK && szDevName != nullptr) ? szDevName : "", rv);
  return rv;
}

// Takes no lock either; it checks that the library is loaded and forwards.
ULONG SKF_CancelWaitForDevEvent(void) {
  if (!loaded()) return SAR_NOTINITIALIZEERR;
  return CITADEL_CALL(SKF_CancelWaitForDevEvent, ());
}

// Unlike CITADEL_FORWARD, this leaves rv in the calling function and releases tf_mutex at the end
// of the inner block. The caller's log line after it therefore runs unlocked. It declares rv, so
// it can be used only once per function.
#define CITADEL_LOCKED_CALL(name, args)         \
  if (!loaded()) return SAR_NOTINITIALIZEERR;   \
  ULONG rv;                                     \
  {                                             \
    ApiLock lock;                               \
    if (!loaded()) return SAR_NOTINITIALIZEERR; \
    rv = CITADEL_CALL(name, args);              \
  }

// Needs no connected card; the library only has to be loaded.
ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
  CITADEL_LOCKED_CALL(SKF_GetDevState, (szDevName, pulDevState));
  TLOG_I("SKF_GetDevState: %0x\n", rv);
  return rv;
}

ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
  CITADEL_LOCKED_CALL(SKF_GetDevInfo, (hDev, pDevInfo));
  TLOG_I("SKF_GetDevInfo:%0x\n", rv);
  return rv;
}

// Only the result is logged, never the authentication data.
ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
  CITADEL_LOCKED_CALL(SKF_DevAuth, (hDev, pbAuthData, ulLen));
  TLOG_I("SKF_DevAuth,result:%0x \n", rv);
  return rv;
}

ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
  CITADEL_LOCKED_CALL(SKF_DeleteApplication, (hDev, szAppName));
  return rv;
}

ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
  // A null name is rejected before the lock because the log line below prints it with %s.
  // Not-initialised is still reported ahead of the parameter error.
  if (szAppName == nullptr) return loaded() ? SAR_INVALIDPARAMERR : SAR_NOTINITIALIZEERR;
  CITADEL_LOCKED_CALL(SKF_OpenApplication, (hDev, szAppName, phApplication));
  // The new handle is logged only on success with a non-null output pointer; otherwise 0 is
  // printed.
  TLOG_I("Open Application ,name :%s, rv:%0x, app handle:%0lx", szAppName, rv,
         (rv == SAR_OK && phApplication != nullptr) ? ptr_value(*phApplication) : 0ul);
  return rv;
}

ULONG SKF_CloseApplication(HAPPLICATION hApplication) {
  CITADEL_LOCKED_CALL(SKF_CloseApplication, (hApplication));
  TLOG_I("SKF_CloseApplication:%0x", rv);
  return rv;
}

#undef CITADEL_LOCKED_CALL

// ---------------------------------------------------------------------------
// Enumeration, connection and disconnection.
// ---------------------------------------------------------------------------

ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
  // Locks before checking loaded(), unlike the other exports, because this is the function that
  // loads. Two threads making the first call therefore load once, and the second sees loaded()
  // already set.
  ApiLock lock;
  if (!loaded()) {
    // Logging starts again on each load, since SKF_DisConnectDev ended it with elog_deinit.
    tf_log_init();
    TLOG_I("libCitadel library Version:%s,subVersion:%s ,compile data:%s,time:%s \n", kVersion, kSubVersion,
           __DATE__, __TIME__);
    // On failure g_loaded_dll stays 0, so the next SKF_EnumDev tries to load again and every other
    // export keeps answering SAR_NOTINITIALIZEERR.
    g_interface = GetInstance();
    if (g_interface == nullptr) {
      TLOG_E(" load library failed!");
      return SAR_FAIL;
    }
    TLOG_I("skf library load success:%0lx,handle:%0lx", ptr_value(g_interface),
           ptr_value(g_interface->s_hLibrary));
    // Published only after g_interface is set, so lockless readers in loaded() never see 1 with a
    // stale table.
    g_loaded_dll.store(1, std::memory_order_release);
  }
  // The slot may be null; CITADEL_CALL below then answers SAR_NOTSUPPORTYETERR.
  TLOG_I("SKF_EnumDev addr:%0lx", ptr_value(reinterpret_cast<const void*>(g_interface->SKF_EnumDev)));
  // The name list and size semantics are the vendor's; this layer only logs the result and the
  // returned size.
  ULONG rv = CITADEL_CALL(SKF_EnumDev, (bPresent, szNameList, pulSize));
  if (rv != SAR_OK)
    TLOG_E(" SKF_EnumDev failed:%0x", rv);
  else
    TLOG_I("SKF_EnumDev succ,len:%d", pulSize != nullptr ? static_cast<int>(*pulSize) : 0);
  return rv;
}

// Reports not-initialised before the parameter checks, and does both before taking the lock.
ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
  if (!loaded()) return SAR_NOTINITIALIZEERR;
  if (szName == nullptr || phDev == nullptr) return SAR_INVALIDPARAMERR;
  ApiLock lock;
  if (!loaded()) return SAR_NOTINITIALIZEERR;
  // One card at a time: a second connect would swap the device under the
  // mounted volume. It is refused and the first connection stays intact.
  if (g_connected) {
    TLOG_E("SKF_ConnectDev: a device is already connected");
    *phDev = nullptr;
    return SAR_FAIL;
  }
  // rv starts as failure, and each failing step breaks out of the do/while(false). Every failure
  // then meets the common exit below, which closes the hal device and nulls *phDev.
  ULONG rv = SAR_FAIL;
  DEVHANDLE dev = nullptr;
  do {
    // The hal device layer is opened before the vendor connect. The file layer and the
    // access-state checks go through it.
    hal_device_init();
    int hal = hal_device_open(szName);
    if (hal != 0) {
      TLOG_I("hal_device_open failed:%d", hal);
      rv = SAR_FAIL;
      break;
    }
    // The vendor handle stays in the local dev until every step has succeeded, so g_hdev never
    // holds a half-connected card.
    rv = CITADEL_CALL(SKF_ConnectDev, (szName, &dev));
    if (rv != SAR_OK) {
      TLOG_E("SKF_ConnectDev failed:%0x", rv);
      break;
    }
    // A writable copy because SKF_OpenApplication takes LPSTR; sizeof includes the terminating
    // NUL.
    char app_name[sizeof kDefaultApplication];
    std::memcpy(app_name, kDefaultApplication, sizeof app_name);
    rv = CITADEL_CALL(SKF_OpenApplication, (dev, app_name, &g_happ));
    if (rv != SAR_OK) {
      TLOG_E(" Open default application failed:%0x", rv);
      g_happ = nullptr;
      // Each failure after the vendor connect undoes the earlier steps in reverse order. The hal
      // device is closed once, after the loop.
      CITADEL_CALL(SKF_DisConnectDev, (dev));
      break;
    }
    // Verified before mounting because the hidden area that holds the volume opens only while the
    // user PIN is verified.
    rv = VerifyDefaultPIN(g_happ);
    if (rv != SAR_OK) {
      TLOG_E("VerifyDefaultPIN  failed:%0x ", rv);
      CITADEL_CALL(SKF_CloseApplication, (g_happ));
      g_happ = nullptr;
      CITADEL_CALL(SKF_DisConnectDev, (dev));
      break;
    }
    // SKF_DisConnectDev clears g_mount, so each new connection mounts again.
    if (!g_mount) {
      // Option 1 mounts at once, so an unreadable volume fails the connect here rather than at the
      // first file call.
      FRESULT fr = f_mount(&fatfs, kDrive, 1);
      if (fr != FR_OK) {
        TLOG_W("f_mount err:%d", static_cast<int>(fr));
        // Releases the work area that the failed mount registered.
        f_mount(nullptr, kDrive, 0);
        CITADEL_CALL(SKF_CloseApplication, (g_happ));
        g_happ = nullptr;
        CITADEL_CALL(SKF_DisConnectDev, (dev));
        // Set explicitly because rv still holds SAR_OK from the PIN check.
        rv = SAR_FAIL;
        break;
      }
      g_mount = 1;
    }
  } while (false);
  TLOG_I(" SKF_ConnectDev : %0x", rv);
  if (rv != SAR_OK) {
    hal_device_close();
    *phDev = nullptr;  // never a handle the vendor has already let go
    return rv;
  }
  // The globals change only on full success, so a failed connect leaves the previous state (no
  // device) intact.
  g_hdev = dev;
  g_connected = true;
  *phDev = dev;
  return rv;
}

// When no card is connected, g_connected is false and any handle, including null, passes the check
// below and runs the full teardown.
ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
  if (!loaded()) return SAR_NOTINITIALIZEERR;
  ApiLock lock;
  if (!loaded()) return SAR_NOTINITIALIZEERR;
  // A handle other than the connected card's tears nothing down.
  if (g_connected && hDev != g_hdev) return SAR_INVALIDHANDLEERR;
  // Cleared first and under the lock. Calls that passed their first loaded() check and are waiting
  // for tf_mutex then return SAR_NOTINITIALIZEERR at their second check instead of using the table
  // freed below.
  g_loaded_dll.store(0, std::memory_order_release);
  TLOG_D("start disconnect device! ");
  // The teardown order is volume, then application, then vendor device, then hal device, then
  // library; each step's error is only logged or ignored.
  if (g_mount) {
    FRESULT fr = f_mount(nullptr, kDrive, 0);
    if (fr != FR_OK) TLOG_W("f_umount err:%d ", static_cast<int>(fr));
    g_mount = 0;
  }
  if (g_happ != nullptr) {
    // The secure state is cleared before the close so that the verified PIN does not stay with the
    // card after the session.
    CITADEL_CALL(SKF_ClearSecureState, (g_happ));
    CITADEL_CALL(SKF_CloseApplication, (g_happ));
    g_happ = nullptr;
  }
  // The caller gets the vendor disconnect's result; earlier cleanup results do not change it.
  ULONG rv = CITADEL_CALL(SKF_DisConnectDev, (hDev));
  hal_device_close();
  g_connected = false;
  g_hdev = nullptr;
  TLOG_I(" close device end !");
  // The library is released through the table's own hook, and both hooks are cleared afterwards.
  // The next SKF_EnumDev fetches a fresh table through GetInstance.
  if (g_interface->pfreelibrary != nullptr) g_interface->pfreelibrary(g_interface);
  g_interface->pfreelibrary = nullptr;
  g_interface->ploadlibrary = nullptr;
  TLOG_I("SKF_DisConnectDev release the library end \n");
  TLOG_I("SKF_DisConnectDev res:%0x,p:%0lx ", rv, ptr_value(hDev));
  elog_deinit();
  return rv;
}

// ---------------------------------------------------------------------------
// Files on the hidden area's FAT volume. Every file is closed before the
// call returns (the volume layer allows one open object at a time).
// ---------------------------------------------------------------------------

namespace {

// FR_NO_FILE becomes SAR_FILE_NOT_EXIST; any other FatFs result, such as FR_DENIED, becomes
// SAR_FAIL.
ULONG open_failure(FRESULT fr) { return fr == FR_NO_FILE ? SAR_FILE_NOT_EXIST : SAR_FAIL; }

// A write the card or the sector guards refused leaves the volume layer
// holding changes the card does not have; they would be offered again (and
// refused again) by every later call. Mounting afresh drops them, so later
// calls see the volume as the card holds it.
void drop_unwritten_state(FRESULT fr) {
  // Only FR_DISK_ERR on a mounted volume leads to a remount; any other result, FR_NO_FILE for
  // example, leaves the volume as it is.
  if (fr != FR_DISK_ERR || !g_mount) return;
  // A card that closed its hidden area meanwhile is opened again first, so
  // that the volume can be read.
  BYTE state[2] = {0, 0};
  // The PIN result is not checked: the remount is tried anyway, and a remount that fails unmounts
  // the volume.
  if (hal_get_state(state) == 0 && state[0] == 0 && g_happ != nullptr) VerifyDefaultPIN(g_happ);
  // Option 1 rereads the volume from the card, replacing whatever the work area held.
  FRESULT again = f_mount(&fatfs, kDrive, 1);
  if (again != FR_OK) {
    TLOG_W("f_mount err:%d", static_cast<int>(again));
    // After this every file function fails on g_mount until the next SKF_ConnectDev mounts again.
    f_mount(nullptr, kDrive, 0);
    g_mount = 0;
  }
}

// The access-state gate: the hidden area must be readable before the volume
// is touched. SAR_OK to go on, otherwise the function's result.
ULONG access_gate(const char* function) {
  // Only the first byte is read; zero means the hidden area is closed.
  BYTE state[2] = {0, 0};
  const int hs = hal_get_state(state);
  // When the state cannot be read, the call fails without a PIN attempt.
  if (hs != 0) {
    TLOG_E("%s:hal_get_state err:%d", function, hs);
    return SAR_FAIL;
  }
  if (state[0] == 0) {
    TLOG_E("%s ,device can not access!!!", function);
    // A vendor PIN failure goes back to the caller unchanged; a null g_happ gives SAR_FAIL.
    ULONG rv = g_happ != nullptr ? VerifyDefaultPIN(g_happ) : static_cast<ULONG>(SAR_FAIL);
    if (rv != SAR_OK) {
      TLOG_E("%s: VerifyDefaultPIN err:%0x", function, rv);
      return rv;
    }
  }
  // The state is not read again after a successful PIN verification; the gate relies on that
  // success alone.
  return SAR_OK;
}

// The card drops writes while its hidden area is closed, without a word:
// writing calls look again when they are done. A card that closed meanwhile
// may have lost some of the writes, so the call fails (and the volume layer
// forgets what it believed was written).
ULONG confirm_writes(const char* function, ULONG rv) {
  // Failures pass through untouched; only a call that believes it succeeded is checked.
  if (rv != SAR_OK) return rv;
  BYTE state[2] = {0, 0};
  // A state read that fails counts the same as a closed area, so the call fails.
  if (hal_get_state(state) == 0 && state[0] != 0) return SAR_OK;
  TLOG_E("%s: hidden area closed during the call, writes may be lost", function);
  // FR_DISK_ERR is passed so that drop_unwritten_state always takes its remount path here.
  drop_unwritten_state(FR_DISK_ERR);
  return SAR_FAIL;
}

}  // namespace

// Size and rights are ignored. FA_CREATE_ALWAYS truncates an existing file, so creating a 100-byte
// file's name again leaves it with 0 bytes.
ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                     ULONG ulWriteRights) {
  (void)hApplication;
  (void)ulFileSize;
  (void)ulReadRights;
  (void)ulWriteRights;
  if (szFileName == nullptr) return SAR_INVALIDPARAMERR;
  ApiLock lock;
  // g_mount is set only by a successful connect and cleared by disconnect. While it is set, the
  // vendor table that access_gate may use is loaded; the file functions rely on this instead of
  // loaded().
  if (!g_mount) return SAR_FAIL;
  ULONG rv = access_gate("SKF_CreateFile");
  if (rv != SAR_OK) return rv;
  FIL file;
  FRESULT fr = f_open(&file, szFileName, FA_READ | FA_WRITE | FA_CREATE_ALWAYS);
  if (fr != FR_OK) {
    TLOG_E("f_open failed:%d", static_cast<int>(fr));
    drop_unwritten_state(fr);
    return SAR_FAIL;
  }
  // Closing writes the new directory entry, so a close failure also goes through
  // drop_unwritten_state.
  fr = f_close(&file);
  if (fr != FR_OK) {
    TLOG_I("SKF_CreateFile , file close failed:%d", static_cast<int>(fr));
    drop_unwritten_state(fr);
    return SAR_FAIL;
  }
  TLOG_I("SKF_CreateFile success");
  return confirm_writes("SKF_CreateFile", SAR_OK);
}

ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
  (void)hApplication;
  // An empty name is rejected here, before the lock.
  if (szFileName == nullptr || szFileName[0] == '\0') return SAR_INVALIDPARAMERR;
  ApiLock lock;
  if (!g_mount) {
    TLOG_E("file sys not mount!");
    return SAR_FAIL;
  }
  ULONG rv = access_gate("SKF_DeleteFile");
  if (rv != SAR_OK) return rv;
  FRESULT fr = f_unlink(szFileName);
  if (fr == FR_OK) {
    TLOG_E("f_unlink succ:%d", static_cast<int>(fr));
    return confirm_writes("SKF_DeleteFile", SAR_OK);
  }
  TLOG_E("f_unlink failed:%d", static_cast<int>(fr));
  drop_unwritten_state(fr);
  return SAR_FAIL;
}

ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
  (void)hApplication;
  (void)szFileList;
  (void)pulSize;
  ApiLock lock;
  if (!g_mount) {
    TLOG_E("file sys not mount!");
    return SAR_NOTSUPPORTYETERR;
  }
  ULONG rv = access_gate("SKF_EnumFiles");
  if (rv != SAR_OK) return rv;
  return SAR_NOTSUPPORTYETERR;
}

// Opens read-only and writes nothing, so its failures never call drop_unwritten_state.
ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo) {
  (void)hApplication;
  if (szFileName == nullptr || pFileInfo == nullptr) return SAR_INVALIDPARAMERR;
  ApiLock lock;
  if (!g_mount) {
    TLOG_E("file sys not mount!");
    return SAR_FAIL;
  }
  ULONG rv = access_gate("SKF_GetFileInfo");
  if (rv != SAR_OK) return rv;
  FIL file;
  FRESULT fr = f_open(&file, szFileName, FA_READ);
  if (fr != FR_OK) {
    TLOG_E("f_open failed:%d", static_cast<int>(fr));
    return open_failure(fr);
  }
  // The size comes from the open file object; no data is read.
  pFileInfo->FileSize = static_cast<ULONG>(f_size(&file));
  TLOG_I("file_size:%u", pFileInfo->FileSize);
  std::memset(pFileInfo->FileName, 0, sizeof pFileInfo->FileName);
  // The buffer is zero-filled and the copy is limited to one byte less than its size, so the name
  // is always NUL-terminated. With a 32-byte FileName, a 40-character name keeps its first 31
  // characters.
  std::strncpy(pFileInfo->FileName, szFileName, sizeof pFileInfo->FileName - 1);
  fr = f_close(&file);
  if (fr != FR_OK) {
    TLOG_E("SKF_GetFileInfo:file close err:%d", static_cast<int>(fr));
    return SAR_FAIL;
  }
  return SAR_OK;
}

ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData,
                   ULONG* pulOutLen) {
  (void)hApplication;
  // *pulOutLen is zeroed once the arguments are checked. Each later failure before the read
  // reports 0 bytes; a close failure after a successful read leaves the count set.
  if (szFileName == nullptr || pbOutData == nullptr || pulOutLen == nullptr) return SAR_INVALIDPARAMERR;
  *pulOutLen = 0;
  ApiLock lock;
  if (!g_mount) {
    TLOG_E("file sys not mount!");
    return SAR_FAIL;
  }
  ULONG rv = access_gate("SKF_ReadFile");
  if (rv != SAR_OK) return rv;
  TLOG_I("SKF_ReadFile file start,name :%s,offset:%d,size:%d", szFileName, static_cast<int>(ulOffset),
         static_cast<int>(ulSize));
  FIL file;
  FRESULT fr = f_open(&file, szFileName, FA_READ);
  if (fr != FR_OK) {
    TLOG_E("read file:f_open failed:%d", static_cast<int>(fr));
    // Only a missing file leads to the sector repair below; any other open error fails at once.
    if (fr != FR_NO_FILE) return SAR_FAIL;
    // A damaged root-directory or FSINFO sector hides the factory files:
    // repair it from the templates and look again.
    if (hal_correct_sector_data() != 0) return SAR_FILE_NOT_EXIST;
    TLOG_I("SKF_ReadFile file %s ,correct_sector_data succ,try f_mount again!", szFileName);
    // Remounts so the repaired sectors are reread; g_mount is already 1 and stays 1.
    fr = f_mount(&fatfs, kDrive, 1);
    if (fr != FR_OK) {
      TLOG_I("SKF_ReadFile file correct_sector_data succ,try f_mount err:%d!", static_cast<int>(fr));
      return SAR_FAIL;
    }
    fr = f_open(&file, szFileName, FA_READ);
    TLOG_I("SKF_ReadFile file correct_sector_data succ, f_open result:%d", static_cast<int>(fr));
    if (fr != FR_OK) return SAR_FAIL;
  }
  // In a file opened read-only, a seek past the end stops at the file size. For a 100-byte file
  // and offset 150, the pointer stops at 100, the read returns 0 bytes and the call succeeds with
  // *pulOutLen 0.
  if (ulOffset != 0) {
    fr = f_lseek(&file, ulOffset);
    if (fr != FR_OK) {
      TLOG_E("read file :file_seek failed:%d", static_cast<int>(fr));
      f_close(&file);
      return SAR_FAIL;
    }
  }
  UINT got = 0;
  // A read near the end is short without an error. Offset 90 and size 20 on a 100-byte file give
  // 10 bytes. pbOutData must still hold ulSize bytes.
  fr = f_read(&file, pbOutData, ulSize, &got);
  if (fr != FR_OK) {
    TLOG_E("file read failed:%d", static_cast<int>(fr));
    f_close(&file);
    return SAR_FAIL;
  }
  *pulOutLen = got;
  fr = f_close(&file);
  if (fr != FR_OK) {
    TLOG_E("read file :f_close failed:%d", static_cast<int>(fr));
    return SAR_FAIL;
  }
  TLOG_I("SKF_ReadFile file succ:len:%d", static_cast<int>(got));
  return SAR_OK;
}

// Opens with FA_WRITE only, so the file must already exist (from SKF_CreateFile). A missing file
// returns SAR_FILE_NOT_EXIST.
ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize) {
  (void)hApplication;
  if (szFileName == nullptr || pbData == nullptr) return SAR_INVALIDPARAMERR;
  ULONG rv = SAR_FAIL;
  // Holds the latest FatFs result, so that after the loop drop_unwritten_state can tell a disk
  // error from other failures. Gate and mount failures leave it FR_OK, so they cause no remount.
  FRESULT last = FR_OK;
  ApiLock lock;
  do {
    if (!g_mount) {
      TLOG_E("fs not mount");
      break;
    }
    rv = access_gate("SKF_WriteFile");
    if (rv != SAR_OK) break;
    // Reset after the gate passes, so each break below reports SAR_FAIL unless it sets a code
    // itself.
    rv = SAR_FAIL;
    // Lengths only: file contents never go to the log.
    TLOG_I("skf write file start :name:%s,offset:%d,size:%d", szFileName, static_cast<int>(ulOffset),
           static_cast<int>(ulSize));
    FIL file;
    FRESULT fr = f_open(&file, szFileName, FA_WRITE);
    last = fr;
    if (fr != FR_OK) {
      TLOG_E("write file :f_open failed:%d", static_cast<int>(fr));
      rv = open_failure(fr);
      break;
    }
    // A seek past the end in a writable file extends the file. The f_tell check catches a seek
    // that ended short of the offset while returning FR_OK.
    if (ulOffset != 0) {
      TLOG_I("write file :start file_seek");
      fr = f_lseek(&file, ulOffset);
      last = fr;
      if (fr != FR_OK || f_tell(&file) != ulOffset) {
        TLOG_E("write file :file_seek failed:%d", static_cast<int>(fr));
        f_close(&file);
        break;
      }
    }
    UINT written = 0;
    fr = f_write(&file, pbData, ulSize, &written);
    last = fr;
    // A short write, fewer bytes than ulSize with FR_OK, counts as a failure.
    if (fr != FR_OK || written != ulSize) {
      TLOG_E("write file failed:%d", static_cast<int>(fr));
      f_close(&file);
      break;
    }
    fr = f_close(&file);
    last = fr;
    if (fr != FR_OK) {
      TLOG_E("write file :f_close failed:%d", static_cast<int>(fr));
      break;
    }
    TLOG_I("real write file len:%d", static_cast<int>(written));
    rv = SAR_OK;
  } while (false);
  // A failure remounts only when last is FR_DISK_ERR. A success is confirmed only while still
  // mounted, because a close that triggered a remount may have cleared g_mount.
  if (rv != SAR_OK) drop_unwritten_state(last);
  else if (g_mount) rv = confirm_writes("SKF_WriteFile", rv);
  TLOG_E("write file res:%0x", rv);
  return rv;
}
