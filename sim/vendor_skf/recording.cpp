// Recording stand-in for the USB-key vendor's SKF library: every entry point
// records its arguments and returns the scripted result. Built with 16-bit
// BOOL and C linkage throughout, as the vendor's library is.
#include "vrec.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Gives every exported entry point C linkage and default visibility, so its unmangled name stays
// findable with dlsym even when the library is built with hidden visibility as the default.
#define VREC_API extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_mutex;
// Call log in call order, where index 0 is the oldest entry. Each vrec_call is stored by value, so
// later changes to a caller's strings or buffers do not alter what was recorded.
std::vector<vrec_call> g_calls;
// Scripted results keyed by exact entry-point name; a name with no entry returns SAR_OK.
// vrec_script overwrites an earlier result for the same name, and vrec_reset empties the map.
std::map<std::string, ULONG> g_results;
// Log cap of 65536 calls. Past it, record still returns the scripted result but stores nothing, so
// vrec_count stays at 65536 until vrec_reset.
constexpr size_t kMaxCalls = 1u << 16;

// Stores one argument's object bytes in the next free slot. Arguments past VREC_MAX_ARGS are
// dropped silently, leaving nargs at 12; the widest entry point here passes ten, so none is
// dropped in this file.
template <class T>
void add_arg(vrec_call& c, const T& value) {
  // Fails the build rather than truncating, so a by-value struct such as the BLOCKCIPHERPARAM of
  // the Init functions must fit in 64 bytes.
  static_assert(sizeof(T) <= VREC_ARG_BYTES, "argument too large to record");
  if (c.nargs >= VREC_MAX_ARGS) return;
  // nargs is bumped here, so a caller that wants the slot just filled must use the index it read
  // before the call.
  vrec_arg& a = c.args[c.nargs++];
  a.size = sizeof(T);
  std::memcpy(a.bytes, &value, sizeof(T));
}

// Character pointers also keep the text they point to.
void add_arg(vrec_call& c, char* const& value) {
  // Read before the call because add_arg increments nargs. If the slots were already full, index
  // is 12 and the text copy below is skipped along with the pointer.
  unsigned index = c.nargs;
  add_arg<char*>(c, value);
  if (index < VREC_MAX_ARGS && value != nullptr) {
    c.args[index].has_text = 1;
    // At most 95 characters are copied. The final byte of text stays zero from the memset in
    // record, so a longer string is cut off but still terminated.
    std::strncpy(c.args[index].text, value, VREC_TEXT - 1);
  }
}

// Builds the log entry, looks up the scripted result and returns it. No entry point here writes
// through its output pointers except for the handle set by give_handle, so buffers and lengths
// come back as the caller left them.
template <class... A>
ULONG record(const char* function, A... args) {
  vrec_call c;
  // Zeroing makes unused slots, padding and text buffers all-zero, so recorded calls can be
  // compared bytewise and every string field ends in a NUL.
  std::memset(&c, 0, sizeof c);
  // Names longer than 47 characters would be cut. The longest here,
  // SKF_GenerateAgreementDataAndKeyWithECC, has 38.
  std::strncpy(c.function, function, sizeof c.function - 1);
  (add_arg(c, args), ...);
  // The comma fold above runs add_arg left to right, so args[0] is the first parameter. The lock
  // is taken only after the entry is built, which keeps the string copies outside the critical
  // section.
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_results.find(function);
  // The result is stored in the entry as well as returned, so a test can check what the caller
  // actually received even if the script changes later.
  c.result = it == g_results.end() ? SAR_OK : it->second;
  if (g_calls.size() < kMaxCalls) g_calls.push_back(c);
  return c.result;
}

// Handle outputs of a successful connect or application open.
ULONG give_handle(ULONG rv, HANDLE* out, HANDLE value) {
  // Writes value only on SAR_OK with a non-null out, so scripting a failure leaves the caller's
  // handle variable untouched. The write happens after record, so the log holds the out pointer,
  // not the handle.
  if (rv == SAR_OK && out != nullptr) *out = value;
  return rv;
}

}  // namespace

// Clears the log and the script together. A test that skips it sees calls and scripted results
// left over from earlier cases.
VREC_API void vrec_reset(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.clear();
  g_results.clear();
}

// The name is copied into a std::string key, so the caller's buffer need not outlive the call. It
// must match the exported name exactly, because record looks up the literal passed by each entry
// point.
VREC_API void vrec_script(const char* function, ULONG result) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_results[function] = result;
}

// Reads the size under the lock, counting calls finished by any thread up to this moment. Another
// call can still arrive before a following vrec_get.
VREC_API size_t vrec_count(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_calls.size();
}

// Copies the whole entry under the lock, so the caller's copy stays valid after vrec_reset.
// Returns -1 for a null out or for an index at or past vrec_count.
VREC_API int vrec_get(size_t index, vrec_call* out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (out == nullptr || index >= g_calls.size()) return -1;
  *out = g_calls[index];
  return 0;
}

#ifndef VREC_PARTIAL
// Left out when VREC_PARTIAL is defined. VREC_PARTIAL_MISSING in vrec.h lists the same seven
// names, so both must change together.
VREC_API ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent) {
  return record("SKF_WaitForDevEvent", szDevName, pulDevNameLen, pulEvent);
}
#endif

// Records an entry with nargs 0; a test tells it apart only by function name.
VREC_API ULONG SKF_CancelWaitForDevEvent(void) {
  return record("SKF_CancelWaitForDevEvent");
}

// bPresent is recorded with size sizeof(BOOL), so a test checking that slot should expect the BOOL
// width that skf.h gives under SKF_BOOL16, not an int's.
VREC_API ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize) {
  // Neither szNameList nor *pulSize is written. A size query therefore returns SAR_OK with
  // *pulSize unchanged, and a caller that allocates from it gets whatever it stored before the
  // call.
  return record("SKF_EnumDev", bPresent, szNameList, pulSize);
}

// Unlike most entry points here, success also hands back VREC_DEV_HANDLE through phDev.
VREC_API ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE *phDev) {
#ifdef VREC_SELF_CALLING
  // Like many vendor libraries: connecting enumerates through the library's
  // own exported function first.
  ULONG size = 0;
  SKF_EnumDev(1, nullptr, &size);
#endif
  // A scripted failure for SKF_ConnectDev still logs the call but leaves *phDev as the caller set
  // it.
  return give_handle(record("SKF_ConnectDev", szName, phDev), phDev, VREC_DEV_HANDLE);
}

// Handle arguments are stored as their object bytes, so a test can check that the VREC_DEV_HANDLE
// from a scripted connect is the one passed back here.
VREC_API ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
  return record("SKF_DisConnectDev", hDev);
}

VREC_API ULONG SKF_GetDevState(LPSTR szDevName, ULONG *pulDevState) {
  return record("SKF_GetDevState", szDevName, pulDevState);
}

VREC_API ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
  return record("SKF_SetLabel", hDev, szLabel);
}

#ifndef VREC_PARTIAL
VREC_API ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO *pDevInfo) {
  return record("SKF_GetDevInfo", hDev, pDevInfo);
}
#endif

VREC_API ULONG SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
  return record("SKF_LockDev", hDev, ulTimeOut);
}

VREC_API ULONG SKF_UnlockDev(DEVHANDLE hDev) {
  return record("SKF_UnlockDev", hDev);
}

#ifndef VREC_PARTIAL
VREC_API ULONG SKF_Transmit(DEVHANDLE hDev, BYTE *pbCommand, ULONG ulCommandLen, BYTE *pbData, ULONG *pulDataLen) {
  return record("SKF_Transmit", hDev, pbCommand, ulCommandLen, pbData, pulDataLen);
}
#endif

VREC_API ULONG SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen) {
  return record("SKF_ChangeDevAuthKey", hDev, pbKeyValue, ulKeyLen);
}

VREC_API ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen) {
  return record("SKF_DevAuth", hDev, pbAuthData, ulLen);
}

// pulRetryCount is logged as an address only and never written, so a scripted SAR_PIN_INCORRECT
// leaves the caller's retry count as it was.
VREC_API ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin, ULONG *pulRetryCount) {
  return record("SKF_ChangePIN", hApplication, ulPINType, szOldPin, szNewPin, pulRetryCount);
}

VREC_API ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount, ULONG *pulRemainRetryCount, BOOL *pbDefaultPin) {
  return record("SKF_GetPINInfo", hApplication, ulPINType, pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin);
}

VREC_API ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG *pulRetryCount) {
  return record("SKF_VerifyPIN", hApplication, ulPINType, szPIN, pulRetryCount);
}

VREC_API ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG *pulRetryCount) {
  return record("SKF_UnblockPIN", hApplication, szAdminPIN, szNewUserPIN, pulRetryCount);
}

VREC_API ULONG SKF_ClearSecureState(HAPPLICATION hApplication) {
  return record("SKF_ClearSecureState", hApplication);
}

// The DWORD counts and rights are logged with sizeof(DWORD). Unlike SKF_OpenApplication,
// phApplication is not written even on success.
VREC_API ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights, HAPPLICATION *phApplication) {
  return record("SKF_CreateApplication", hDev, szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin, dwUserPinRetryCount, dwCreateFileRights, phApplication);
}

VREC_API ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize) {
  return record("SKF_EnumApplication", hDev, szAppName, pulSize);
}

VREC_API ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
  return record("SKF_DeleteApplication", hDev, szAppName);
}

VREC_API ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication) {
  // Only this and SKF_ConnectDev hand out handles. A scripted SAR_OK writes VREC_APP_HANDLE, which
  // tests can compare with the hApplication recorded by later calls.
  return give_handle(record("SKF_OpenApplication", hDev, szAppName, phApplication), phApplication, VREC_APP_HANDLE);
}

VREC_API ULONG SKF_CloseApplication(HAPPLICATION hApplication) {
  return record("SKF_CloseApplication", hApplication);
}

VREC_API ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights) {
  return record("SKF_CreateFile", hApplication, szFileName, ulFileSize, ulReadRights, ulWriteRights);
}

VREC_API ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
  return record("SKF_DeleteFile", hApplication, szFileName);
}

VREC_API ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize) {
  return record("SKF_EnumFiles", hApplication, szFileList, pulSize);
}

VREC_API ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE *pFileInfo) {
  return record("SKF_GetFileInfo", hApplication, szFileName, pFileInfo);
}

// ulOffset and ulSize are logged as values, while pbOutData and pulOutLen are logged as addresses.
// No data is produced, so the caller's buffer is unchanged even on SAR_OK.
VREC_API ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE *pbOutData, ULONG *pulOutLen) {
  return record("SKF_ReadFile", hApplication, szFileName, ulOffset, ulSize, pbOutData, pulOutLen);
}

VREC_API ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE *pbData, ULONG ulSize) {
  return record("SKF_WriteFile", hApplication, szFileName, ulOffset, pbData, ulSize);
}

// SKF_CreateContainer and SKF_OpenContainer leave *phContainer untouched, so the container handles
// seen in later calls are whatever the caller passed in.
VREC_API ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer) {
  return record("SKF_CreateContainer", hApplication, szContainerName, phContainer);
}

VREC_API ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
  return record("SKF_DeleteContainer", hApplication, szContainerName);
}

VREC_API ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer) {
  return record("SKF_OpenContainer", hApplication, szContainerName, phContainer);
}

VREC_API ULONG SKF_CloseContainer(HCONTAINER hContainer) {
  return record("SKF_CloseContainer", hContainer);
}

VREC_API ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize) {
  return record("SKF_EnumContainer", hApplication, szContainerName, pulSize);
}

VREC_API ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG *pulContainerType) {
  return record("SKF_GetContainerType", hContainer, pulContainerType);
}

VREC_API ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG ulCertLen) {
  return record("SKF_ImportCertificate", hContainer, bSignFlag, pbCert, ulCertLen);
}

VREC_API ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG *pulCertLen) {
  return record("SKF_ExportCertificate", hContainer, bSignFlag, pbCert, pulCertLen);
}

// pbRandom is not filled, so a caller that uses the buffer after SAR_OK reads its own prior
// contents.
VREC_API ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen) {
  return record("SKF_GenRandom", hDev, pbRandom, ulRandomLen);
}

VREC_API ULONG SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB *pBlob) {
  return record("SKF_GenExtRSAKey", hDev, ulBitsLen, pBlob);
}

VREC_API ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob) {
  return record("SKF_GenRSAKeyPair", hContainer, ulBitsLen, pBlob);
}

VREC_API ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE *pbWrappedKey, ULONG ulWrappedKeyLen, BYTE *pbEncryptedData, ULONG ulEncryptedDataLen) {
  return record("SKF_ImportRSAKeyPair", hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData, ulEncryptedDataLen);
}

VREC_API ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature, ULONG *pulSignLen) {
  return record("SKF_RSASignData", hContainer, pbData, ulDataLen, pbSignature, pulSignLen);
}

VREC_API ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature, ULONG ulSignLen) {
  return record("SKF_RSAVerify", hDev, pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen);
}

VREC_API ULONG SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData, ULONG *pulDataLen, HANDLE *phSessionKey) {
  return record("SKF_RSAExportSessionKey", hContainer, ulAlgId, pPubKey, pbData, pulDataLen, phSessionKey);
}

VREC_API ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen) {
  return record("SKF_ExtRSAPubKeyOperation", hDev, pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen);
}

VREC_API ULONG SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB *pRSAPriKeyBlob, BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen) {
  return record("SKF_ExtRSAPriKeyOperation", hDev, pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen);
}

VREC_API ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob) {
  return record("SKF_GenECCKeyPair", hContainer, ulAlgId, pBlob);
}

VREC_API ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
  return record("SKF_ImportECCKeyPair", hContainer, pEnvelopedKeyBlob);
}

VREC_API ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
  return record("SKF_ECCSignData", hContainer, pbData, ulDataLen, pSignature);
}

VREC_API ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
  return record("SKF_ECCVerify", hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature);
}

VREC_API ULONG SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pPubKey, PECCCIPHERBLOB pData, HANDLE *phSessionKey) {
  return record("SKF_ECCExportSessionKey", hContainer, ulAlgId, pPubKey, pData, phSessionKey);
}

VREC_API ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbPlainText, ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText) {
  return record("SKF_ExtECCEncrypt", hDev, pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText);
}

VREC_API ULONG SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, PECCCIPHERBLOB pCipherText, BYTE *pbPlainText, ULONG *pulPlainTextLen) {
  return record("SKF_ExtECCDecrypt", hDev, pECCPriKeyBlob, pCipherText, pbPlainText, pulPlainTextLen);
}

VREC_API ULONG SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
  return record("SKF_ExtECCSign", hDev, pECCPriKeyBlob, pbData, ulDataLen, pSignature);
}

VREC_API ULONG SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
  return record("SKF_ExtECCVerify", hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature);
}

VREC_API ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen, HANDLE *phAgreementHandle) {
  return record("SKF_GenerateAgreementDataWithECC", hContainer, ulAlgId, pTempECCPubKeyBlob, pbID, ulIDLen, phAgreementHandle);
}

VREC_API ULONG SKF_GenerateAgreementDataAndKeyWithECC(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob, ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen, BYTE *pbSponsorID, ULONG ulSponsorIDLen, HANDLE *phKeyHandle) {
  return record("SKF_GenerateAgreementDataAndKeyWithECC", hContainer, ulAlgId, pSponsorECCPubKeyBlob, pSponsorTempECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen, pbSponsorID, ulSponsorIDLen, phKeyHandle);
}

VREC_API ULONG SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB *pECCPubKeyBlob, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen, HANDLE *phKeyHandle) {
  return record("SKF_GenerateKeyWithECC", hAgreementHandle, pECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen, phKeyHandle);
}

VREC_API ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob, ULONG *pulBlobLen) {
  return record("SKF_ExportPublicKey", hContainer, bSignFlag, pbBlob, pulBlobLen);
}

VREC_API ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData, ULONG ulWrapedLen, HANDLE *phKey) {
  return record("SKF_ImportSessionKey", hContainer, ulAlgId, pbWrapedData, ulWrapedLen, phKey);
}

VREC_API ULONG SKF_CUSTOM_ImportSymmKey(HCONTAINER hContainer, BYTE *pbWrapedData, ULONG ulWrapedLen) {
  return record("SKF_CUSTOM_ImportSymmKey", hContainer, pbWrapedData, ulWrapedLen);
}

// ulSysAlgId is deduced as unsigned long, so its slot size is sizeof(unsigned long), which may
// differ from the ULONG slots beside it.
VREC_API ULONG SKF_CUSTOM_ImportSessionKey(HCONTAINER hContainer, unsigned long ulSysAlgId, ULONG ulAlgId, BYTE *pbWrapedData, ULONG ulWrapedLen, HANDLE *phKey) {
  return record("SKF_CUSTOM_ImportSessionKey", hContainer, ulSysAlgId, ulAlgId, pbWrapedData, ulWrapedLen, phKey);
}

VREC_API ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey) {
  return record("SKF_SetSymmKey", hDev, pbKey, ulAlgID, phKey);
}

// The parameter block is passed by value, so its full object bytes are logged. SKF_MacInit, by
// contrast, logs only the address of its BLOCKCIPHERPARAM.
VREC_API ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
  return record("SKF_EncryptInit", hKey, EncryptParam);
}

// Built with VREC_SELF_CALLING, one call logs three entries in the order SKF_EncryptUpdate,
// SKF_EncryptFinal, SKF_Encrypt. The first two scripted results are ignored, and only
// SKF_Encrypt's is returned.
VREC_API ULONG SKF_Encrypt(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen) {
#ifdef VREC_SELF_CALLING
  // One-shot encryption as update plus final, through the exported names.
  SKF_EncryptUpdate(hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
  SKF_EncryptFinal(hKey, pbEncryptedData, pulEncryptedLen);
#endif
  return record("SKF_Encrypt", hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}

VREC_API ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen) {
  return record("SKF_EncryptUpdate", hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}

VREC_API ULONG SKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen) {
  return record("SKF_EncryptFinal", hKey, pbEncryptedData, pulEncryptedDataLen);
}

VREC_API ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
  return record("SKF_DecryptInit", hKey, DecryptParam);
}

VREC_API ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen) {
  return record("SKF_DecryptUpdate", hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

VREC_API ULONG SKF_DecryptFinal(HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen) {
  return record("SKF_DecryptFinal", hKey, pbDecryptedData, pulDecryptedDataLen);
}

// No self-calling path here, unlike SKF_Encrypt, so each call gives exactly one entry in every
// build.
VREC_API ULONG SKF_Decrypt(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen) {
  return record("SKF_Decrypt", hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

#ifndef VREC_PARTIAL
// pucID is unsigned char*, which the char* overload does not match, so only its address is logged
// and not the bytes it points to.
VREC_API ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey, unsigned char *pucID, ULONG ulIDLen, HANDLE *phHash) {
  return record("SKF_DigestInit", hDev, ulAlgID, pPubKey, pucID, ulIDLen, phHash);
}
#endif

VREC_API ULONG SKF_DigestUpdate(HANDLE hHash, BYTE *pbData, ULONG ulDataLen) {
  return record("SKF_DigestUpdate", hHash, pbData, ulDataLen);
}

VREC_API ULONG SKF_DigestFinal(HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen) {
  return record("SKF_DigestFinal", hHash, pHashData, pulHashLen);
}

VREC_API ULONG SKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData, ULONG *pulHashLen) {
  return record("SKF_Digest", hHash, pbData, ulDataLen, pbHashData, pulHashLen);
}

VREC_API ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac) {
  return record("SKF_MacInit", hKey, pMacParam, phMac);
}

VREC_API ULONG SKF_MacUpdate(HANDLE hMac, BYTE *pbData, ULONG ulDataLen) {
  return record("SKF_MacUpdate", hMac, pbData, ulDataLen);
}

VREC_API ULONG SKF_MacFinal(HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen) {
  return record("SKF_MacFinal", hMac, pbMacData, pulMacDataLen);
}

VREC_API ULONG SKF_Mac(HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData, ULONG *pulMacLen) {
  return record("SKF_Mac", hMac, pbData, ulDataLen, pbMacData, pulMacLen);
}

#ifndef VREC_PARTIAL
VREC_API ULONG SKF_CloseHandle(HANDLE hHandle) {
  return record("SKF_CloseHandle", hHandle);
}
#endif

#ifndef VREC_PARTIAL
VREC_API ULONG SKF_GenerateKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE *phSessionKey) {
  return record("SKF_GenerateKey", hContainer, ulAlgId, phSessionKey);
}
#endif

// pbData is an ECCCIPHERBLOB pointer and is logged as an address; the blob contents are not
// captured.
VREC_API ULONG SKF_ECCExportSessionKeyByHandle(HANDLE hSessionKey, ECCPUBLICKEYBLOB *pPubKey, ECCCIPHERBLOB *pbData) {
  return record("SKF_ECCExportSessionKeyByHandle", hSessionKey, pPubKey, pbData);
}

VREC_API ULONG SKF_RSAExportSessionKeyByHandle(HANDLE hSessionKey, RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData, ULONG *pulDataLen) {
  return record("SKF_RSAExportSessionKeyByHandle", hSessionKey, pPubKey, pbData, pulDataLen);
}

#ifndef VREC_PARTIAL
// Present only in full builds. A test that loads a VREC_PARTIAL build and looks this name up with
// dlsym gets null, as with the other six names in VREC_PARTIAL_MISSING.
VREC_API ULONG SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, ECCCIPHERBLOB *pCipherText, BYTE *pbData, ULONG *pulDataLen) {
  return record("SKF_PrvKeyDecrypt", hContainer, ulKeySpec, pCipherText, pbData, pulDataLen);
}
#endif

VREC_API ULONG SKF_RSAPrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, BYTE *pbCipherData, ULONG ulCipherDataLen, BYTE *pbData, ULONG *pbDataLen) {
  return record("SKF_RSAPrvKeyDecrypt", hContainer, ulKeySpec, pbCipherData, ulCipherDataLen, pbData, pbDataLen);
}
