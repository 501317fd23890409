// The exported SKF functions of the SD key: each checks its arguments, finds
// the object behind the handle, calls one method of it, logs the outcome
// (never a PIN, key or cryptogram) and returns the method's result.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "Application.h"
#include "Container.h"
#include "Device.h"
#include "Digest.h"
#include "Key.h"
#include "LogService.h"
#include "Mac.h"
#include "sdkey_interface.h"

using namespace kestrel;

namespace {

// replaceAlg maps this one algorithm value to kAlgReplacement before it reaches a Device,
// Container or Key method; every other value passes through unchanged.
constexpr ULONG kAlgReplaced = 0x00001000;
constexpr ULONG kAlgReplacement = 0x00100000;
// Size of every local and global device-list buffer in this file. A list that needs more than 256
// bytes does not fit, and the lister reports SAR_BUFFER_TOO_SMALL.
constexpr std::size_t kListScratch = 256;

ULONG replaceAlg(ULONG alg) { return alg == kAlgReplaced ? kAlgReplacement : alg; }

// Returns rc unchanged so it can wrap any return expression. When INFO logging is on, it also
// records the caller's name and rc as the four bytes put_be32 writes. Arguments are never passed
// in, so no PIN or key material reaches the log.
ULONG logged(const char* function, ULONG rc) {
  if (m_runlog.isEnabledFor(L_INFO)) {
    m_runlog.info("%s", function);
    std::uint8_t b[4];
    put_be32(b, rc);
    m_runlog.hexdump("lState is ", b, sizeof b, L_INFO);
  }
  return rc;
}

// The object behind a handle of the expected kind, or null.
template <typename T>
T* object(HANDLE h, Kind kind) {
  // handle_is checks the handle against the registry filled by register_handle. Only a live object
  // of the requested kind is cast. A freed handle, or one of another kind, gives null instead of a
  // wrong static_cast.
  return handle_is(h, kind) ? static_cast<T*>(h) : nullptr;
}

// Result for a handle that is not a live object of the expected kind.
ULONG badHandle(HANDLE h) { return h ? SAR_INVALIDHANDLEERR : SAR_INVALIDPARAMERR; }

// Declares `var` and returns early through logged() with badHandle's code: SAR_INVALIDPARAMERR for
// a null handle, SAR_INVALIDHANDLEERR otherwise. It expands to two statements, so it must stand at
// block level and never be the sole body of an unbraced if.
#define KESTREL_OBJECT(type, var, handle, kind)                       \
  type* var = object<type>(handle, Kind::kind);                        \
  if (!var) return logged(__func__, badHandle(handle))

// Expands to a bare if without braces or else. Placing it directly before an else would capture
// that else, so use it only as a statement of its own.
#define KESTREL_REQUIRE(cond) \
  if (!(cond)) return logged(__func__, SAR_INVALIDPARAMERR)

// Cancellation flag shared with SKF_CancelWaitForDevEvent: 1 lets SKF_WaitForDevEvent keep
// polling, 0 makes it stop. The wait loop stores 1 again when it exits on cancel. A cancel issued
// while no wait is running makes the next wait return at once with event 0.
std::atomic<int> waitDevFlag{1};
// Serialises GetDevWait's reads and writes of gListNum, gOldSzNameList and gOldListSize across
// threads.
std::mutex g_waitMutex;
// Card count seen by the previous GetDevWait poll. An event is reported only when the new count
// differs from it.
int gListNum = 0;
// Baseline multi-string of card names, recorded only on the first poll (loopCount 0) of a wait.
char gOldSzNameList[kListScratch];
// Length of the baseline list including its final NUL. It is 0 when the baseline poll found no
// card, which makes the next event report the whole new list.
ULONG gOldListSize = 0;

// Whether `name` occurs inside any entry of the multi-string `list`.
bool containedIn(const char* name, const char* list, ULONG listLen) {
  // Walks entries until listLen is reached or an empty entry marks the end of the multi-string.
  // The match is a substring test, so "/mnt/sd1" counts as present when an entry is "/mnt/sd10".
  for (ULONG off = 0; off < listLen && list[off];) {
    const char* entry = list + off;
    if (std::strstr(entry, name)) return true;
    // Steps past the entry and its NUL to the start of the next entry.
    off += ULONG(std::strlen(entry)) + 1;
  }
  return false;
}

// The first name of `a` not contained in any entry of `b`.
const char* firstMissing(const char* a, ULONG aLen, const char* b, ULONG bLen) {
  // Returns a pointer into `a` itself, not a copy. Null means every entry of `a` was found
  // somewhere in `b`, by the same substring rule as containedIn.
  for (ULONG off = 0; off < aLen && a[off];) {
    const char* entry = a + off;
    if (!containedIn(entry, b, bLen)) return entry;
    off += ULONG(std::strlen(entry)) + 1;
  }
  return nullptr;
}

}  // namespace

extern "C" {

// The first (BOOL) argument is ignored, so present and all cards are listed the same way.
SKF_API ULONG SKF_EnumDev(BOOL, LPSTR szNameList, ULONG* pulSize) {
  KESTREL_REQUIRE(pulSize);
  char scratch[kListScratch];
  // With a null list, the 256-byte scratch buffer stands in so get_devlist can measure the list.
  // The caller's *pulSize is used as capacity only when the caller passes a list.
  ULONG len = szNameList ? *pulSize : ULONG(sizeof scratch);
  int rc = get_devlist(szNameList ? szNameList : scratch, &len);
  *pulSize = len;
  // A size query whose list would not even fit the scratch buffer still reports the needed length
  // in *pulSize and succeeds.
  if (rc == int(SAR_BUFFER_TOO_SMALL) && !szNameList) {
    // The size query needs no room for the list.
    rc = 0;
  }
  if (m_runlog.isEnabledFor(L_INFO)) m_runlog.info("SKF_EnumDev pulSize %u", len);
  return logged(__func__, ULONG(rc));
}

// The name must be a non-null string of at most 31 characters.
SKF_API ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
  KESTREL_REQUIRE(szName && phDev);
  if (std::strlen(szName) > 31) return logged(__func__, SAR_INVALIDPARAMERR);
  // The Device is registered and *phDev is set before connect_dev runs, whatever connect_dev
  // returns.
  auto* dev = new Device(szName);
  register_handle(dev, Kind::Device);
  *phDev = dev;
  return logged(__func__, dev->connect_dev());
}

// Disconnect first, then unregister, then delete. Once unregistered, stale copies of the handle
// fail object() with SAR_INVALIDHANDLEERR instead of reaching freed memory. The object is freed
// even when disconnect_dev reports an error.
SKF_API ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
  KESTREL_OBJECT(Device, dev, hDev, Device);
  ULONG rc = dev->disconnect_dev();
  unregister_handle(dev);
  delete dev;
  return logged(__func__, rc);
}

SKF_API ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
  KESTREL_OBJECT(Device, dev, hDev, Device);
  KESTREL_REQUIRE(pDevInfo);
  return logged(__func__, dev->getDevInfo(pDevInfo));
}

SKF_API ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
  KESTREL_OBJECT(Device, dev, hDev, Device);
  // A null pbAuthData reaches dev_auth with any length. A non-null buffer must hold at least 16
  // bytes.
  if (pbAuthData && ulLen < 16) return logged(__func__, SAR_INVALIDPARAMERR);
  return logged(__func__, dev->dev_auth(pbAuthData, ulLen));
}

SKF_API ULONG SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen) {
  KESTREL_OBJECT(Device, dev, hDev, Device);
  KESTREL_REQUIRE(pbKeyValue);
  // Only 16-byte keys are accepted. Any other length reports SAR_NOTSUPPORTYETERR rather than a
  // parameter error.
  if (ulKeyLen != 16) return logged(__func__, SAR_NOTSUPPORTYETERR);
  return logged(__func__, dev->change_devauthkey(pbKeyValue, ulKeyLen));
}

SKF_API ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
  KESTREL_OBJECT(Device, dev, hDev, Device);
  // Labels of up to 32 characters pass; a null label is rejected before strlen is reached.
  KESTREL_REQUIRE(szLabel && std::strlen(szLabel) <= 32);
  return logged(__func__, dev->setLabel(szLabel));
}

SKF_API ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
  KESTREL_OBJECT(Device, dev, hDev, Device);
  // pbRandom and ulRandomLen are not checked here; gen_random receives them as given.
  return logged(__func__, dev->gen_random(pbRandom, ulRandomLen));
}

SKF_API ULONG SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen) {
  KESTREL_OBJECT(Device, dev, hDev, Device);
  // pbData and pulDataLen are passed through unchecked, for transmiteAPDU to handle.
  KESTREL_REQUIRE(pbCommand && ulCommandLen > 0);
  return logged(__func__, dev->transmiteAPDU(pbCommand, ulCommandLen, pbData, pulDataLen));
}

SKF_API ULONG SKF_ResetPin(DEVHANDLE hDev) {
  KESTREL_OBJECT(Device, dev, hDev, Device);
  return logged(__func__, dev->resetPIN());
}

SKF_API ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                                    LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                    HAPPLICATION*) {
  // The trailing HAPPLICATION* is never written. A caller needs SKF_OpenApplication to get a
  // handle to the new application.
  KESTREL_OBJECT(Device, dev, hDev, Device);
  KESTREL_REQUIRE(szAppName && szAdminPin && szUserPin);
  return logged(__func__, dev->create_application(szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin,
                                                  dwUserPinRetryCount, dwCreateFileRights));
}

SKF_API ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
  KESTREL_OBJECT(Device, dev, hDev, Device);
  KESTREL_REQUIRE(pulSize);
  return logged(__func__, dev->enum_application(szAppName, pulSize));
}

SKF_API ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
  KESTREL_OBJECT(Device, dev, hDev, Device);
  KESTREL_REQUIRE(szAppName);
  // The application name is not secret, so it is logged along with its length.
  if (m_runlog.isEnabledFor(L_INFO)) m_runlog.info("SKF_DeleteApplication %s len %zu", szAppName, std::strlen(szAppName));
  return logged(__func__, dev->deleteApplication(szAppName));
}

SKF_API ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
  KESTREL_OBJECT(Device, dev, hDev, Device);
  KESTREL_REQUIRE(szAppName && phApplication);
  return logged(__func__, dev->open_application(szAppName, phApplication));
}

SKF_API ULONG SKF_CloseApplication(HAPPLICATION hApplication) {
  // Same lookup as KESTREL_OBJECT, but this function returns its results without calling logged().
  auto* app = object<Application>(hApplication, Kind::Application);
  if (!app) return badHandle(hApplication);
  ULONG rc = app->close_application();
  // Unregistered before delete, so the handle can no longer resolve to the freed object.
  unregister_handle(app);
  delete app;
  return rc;
}

SKF_API ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
  KESTREL_OBJECT(Application, app, hApplication, Application);
  KESTREL_REQUIRE(szPIN && pulRetryCount);
  // PINs longer than 16 characters are refused with SAR_PIN_LEN_RANGE before any card exchange.
  if (std::strlen(szPIN) > 16) return logged(__func__, SAR_PIN_LEN_RANGE);
  return logged(__func__, app->verify_plain_pin(ulPINType, szPIN, pulRetryCount));
}

SKF_API ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                            ULONG* pulRetryCount) {
  KESTREL_OBJECT(Application, app, hApplication, Application);
  KESTREL_REQUIRE(szOldPin && szNewPin && pulRetryCount);
  return logged(__func__, app->change_pin(ulPINType, szOldPin, szNewPin, pulRetryCount));
}

SKF_API ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount) {
  KESTREL_OBJECT(Application, app, hApplication, Application);
  KESTREL_REQUIRE(szAdminPIN && szNewUserPIN && pulRetryCount);
  return logged(__func__, app->unblock_pin(szAdminPIN, szNewUserPIN, pulRetryCount));
}

SKF_API ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                             ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
  KESTREL_OBJECT(Application, app, hApplication, Application);
  KESTREL_REQUIRE(pulMaxRetryCount && pulRemainRetryCount && pbDefaultPin);
  return logged(__func__, app->get_pininfo(ulPINType, pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin));
}

SKF_API ULONG SKF_ClearSecureState(HAPPLICATION hApplication) {
  KESTREL_OBJECT(Application, app, hApplication, Application);
  return logged(__func__, app->clear_securestate());
}

SKF_API ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                             ULONG ulWriteRights) {
  KESTREL_OBJECT(Application, app, hApplication, Application);
  KESTREL_REQUIRE(szFileName);
  return logged(__func__, app->create_file(szFileName, ulFileSize, ulReadRights, ulWriteRights));
}

SKF_API ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
  KESTREL_OBJECT(Application, app, hApplication, Application);
  KESTREL_REQUIRE(szFileName);
  return logged(__func__, app->delete_file(szFileName));
}

SKF_API ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
  KESTREL_OBJECT(Application, app, hApplication, Application);
  KESTREL_REQUIRE(pulSize);
  return logged(__func__, app->enum_file(szFileList, pulSize));
}

SKF_API ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo) {
  KESTREL_OBJECT(Application, app, hApplication, Application);
  // Name and result pointer are not checked here; getfile_info receives them as given.
  return logged(__func__, app->getfile_info(szFileName, pFileInfo));
}

SKF_API ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                           BYTE* pbOutData, ULONG* pulOutLen) {
  KESTREL_OBJECT(Application, app, hApplication, Application);
  KESTREL_REQUIRE(szFileName && pbOutData && pulOutLen);
  // Keeping offset and size each below 0x80000000 bounds their sum at 0xFFFFFFFE, so offset + size
  // cannot wrap a 32-bit ULONG. For example, 0x7FFFFFFF + 0x7FFFFFFF passes, while an offset of
  // 0x80000000 is refused and logged.
  if (ulOffset >= 0x80000000u || ulSize >= 0x80000000u) {
    m_runlog.error("SKF_ReadFile refused ulOffset %u ulSize %u", ulOffset, ulSize);
    return logged(__func__, SAR_INVALIDPARAMERR);
  }
  ULONG rc = app->read_file(szFileName, ulOffset, ulSize, pbOutData, pulOutLen);
  return logged(__func__, rc);
}

SKF_API ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize) {
  KESTREL_OBJECT(Application, app, hApplication, Application);
  KESTREL_REQUIRE(szFileName && pbData);
  // Same bound as SKF_ReadFile: offset and size each stay below 0x80000000, so their sum fits 32
  // bits.
  if (ulOffset >= 0x80000000u || ulSize >= 0x80000000u) {
    m_runlog.error("SKF_WriteFile refused ulOffset %u ulSize %u", ulOffset, ulSize);
    return logged(__func__, SAR_INVALIDPARAMERR);
  }
  return logged(__func__, app->write_file(szFileName, ulOffset, pbData, ulSize));
}

SKF_API ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
  KESTREL_OBJECT(Application, app, hApplication, Application);
  KESTREL_REQUIRE(szContainerName && phContainer);
  ULONG rc = app->create_container(szContainerName, phContainer);
  // After a successful create, the new container's ids become the process-wide current container.
  // *phContainer is read only on SAR_OK.
  if (rc == SAR_OK) set_current_container(static_cast<Container*>(*phContainer)->ids());
  return logged(__func__, rc);
}

SKF_API ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
  KESTREL_OBJECT(Application, app, hApplication, Application);
  KESTREL_REQUIRE(szContainerName && phContainer);
  ULONG rc = app->open_container(szContainerName, phContainer);
  // *phContainer is only set when the container was opened.
  if (rc == SAR_OK) set_current_container(static_cast<Container*>(*phContainer)->ids());
  return logged(__func__, rc);
}

SKF_API ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
  KESTREL_OBJECT(Application, app, hApplication, Application);
  KESTREL_REQUIRE(szContainerName);
  // Deletion does not touch the current-container setting made by create or open.
  return logged(__func__, app->delete_container(szContainerName));
}

SKF_API ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
  KESTREL_OBJECT(Application, app, hApplication, Application);
  KESTREL_REQUIRE(pulSize);
  return logged(__func__, app->enum_container(szContainerName, pulSize));
}

SKF_API ULONG SKF_CloseContainer(HCONTAINER hContainer) {
  // close_container's result is returned, but the object is unregistered and freed regardless of
  // that result.
  KESTREL_OBJECT(Container, c, hContainer, Container);
  ULONG rc = c->close_container();
  unregister_handle(c);
  delete c;
  return logged(__func__, rc);
}

SKF_API ULONG SKF_GetContianerType(HCONTAINER hContainer, ULONG* pulContainerType) {
  KESTREL_OBJECT(Container, c, hContainer, Container);
  KESTREL_REQUIRE(pulContainerType);
  return logged(__func__, c->get_contianer_Type(pulContainerType));
}

SKF_API ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen) {
  KESTREL_OBJECT(Container, c, hContainer, Container);
  KESTREL_REQUIRE(pbCert);
  return logged(__func__, c->import_cer(bSignFlag, pbCert, ulCertLen));
}

SKF_API ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
  KESTREL_OBJECT(Container, c, hContainer, Container);
  KESTREL_REQUIRE(pbCert && pulCertLen);
  return logged(__func__, c->export_cer(bSignFlag, pbCert, pulCertLen));
}

SKF_API ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
  KESTREL_OBJECT(Container, c, hContainer, Container);
  // The algorithm id goes through replaceAlg; pBlob is handed to genEccKeyPair unchecked.
  return logged(__func__, c->genEccKeyPair(replaceAlg(ulAlgId), pBlob));
}

SKF_API ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
  KESTREL_OBJECT(Container, c, hContainer, Container);
  KESTREL_REQUIRE(pEnvelopedKeyBlob);
  return logged(__func__, c->import_EccKey_pair(pEnvelopedKeyBlob));
}

SKF_API ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
  KESTREL_OBJECT(Container, c, hContainer, Container);
  KESTREL_REQUIRE(pbData && pSignature);
  return logged(__func__, c->eccSignData(pbData, ulDataLen, pSignature));
}

SKF_API ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
  KESTREL_OBJECT(Container, c, hContainer, Container);
  // pbBlob and pulBlobLen are not checked here, so a size query with a null blob reaches
  // exportPublicKey.
  return logged(__func__, c->exportPublicKey(bSignFlag, pbBlob, pulBlobLen));
}

SKF_API ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
  KESTREL_OBJECT(Container, c, hContainer, Container);
  KESTREL_REQUIRE(pBlob);
  // Modulus length must be a non-zero multiple of 8 bits up to 1984. For example, 1024 and 1000
  // pass, while 2048 and 1020 (1020 % 8 = 4) are refused.
  if (ulBitsLen == 0 || ulBitsLen > 1984 || ulBitsLen % 8 != 0) return logged(__func__, SAR_INVALIDPARAMERR);
  return logged(__func__, c->genRSAKeyPair(ulBitsLen, pBlob));
}

// The algorithm id and the last two arguments are ignored. Only the wrapped key bytes reach
// importPlainRSAKeyPair.
SKF_API ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen, BYTE*,
                                   ULONG) {
  KESTREL_OBJECT(Container, c, hContainer, Container);
  KESTREL_REQUIRE(pbWrappedKey);
  return logged(__func__, c->importPlainRSAKeyPair(pbWrappedKey, ulWrappedKeyLen));
}

SKF_API ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                              ULONG* pulSignLen) {
  KESTREL_OBJECT(Container, c, hContainer, Container);
  KESTREL_REQUIRE(pbData && pbSignature && pulSignLen);
  return logged(__func__, c->RSASignData(pbData, ulDataLen, pbSignature, pulSignLen));
}

SKF_API ULONG SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                      ULONG* pulDataLen, HANDLE* phSessionKey) {
  KESTREL_OBJECT(Container, c, hContainer, Container);
  KESTREL_REQUIRE(pPubKey && pbData && pulDataLen && phSessionKey);
  // The receiver key's BitLen must be a non-zero multiple of 8 up to 1856. A 1024-bit key passes;
  // a 2048-bit key is refused with SAR_INVALIDPARAMERR.
  if (pPubKey->BitLen == 0 || pPubKey->BitLen > 1856 || pPubKey->BitLen % 8 != 0)
    return logged(__func__, SAR_INVALIDPARAMERR);
  return logged(__func__, c->rsa_export_sessionkey(ulAlgId, pPubKey, pbData, pulDataLen, phSessionKey));
}

SKF_API ULONG SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                                      PECCCIPHERBLOB pData, HANDLE* phSessionKey) {
  KESTREL_OBJECT(Container, c, hContainer, Container);
  KESTREL_REQUIRE(pPubKey && pData && phSessionKey);
  // The algorithm id goes through replaceAlg; the blob pointers were checked just above.
  return logged(__func__, c->ecc_export_sessionkey(replaceAlg(ulAlgId), pPubKey, pData, phSessionKey));
}

SKF_API ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen,
                                   HANDLE* phKey) {
  KESTREL_OBJECT(Container, c, hContainer, Container);
  KESTREL_REQUIRE(pbWrapedData && phKey);
  // The container is made current before the import runs, whether or not the import succeeds.
  set_current_container(c->ids());
  return logged(__func__, c->importSessionKey(replaceAlg(ulAlgId), pbWrapedData, ulWrapedLen, phKey));
}

SKF_API ULONG SKF_ImportSessionKey2(HCONTAINER hContainer, HANDLE* phSessionKey, ULONG ulAlgId, BYTE* pbWrapedData,
                                    ULONG ulWrapedLen, HANDLE* phKey) {
  KESTREL_OBJECT(Container, c, hContainer, Container);
  KESTREL_REQUIRE(phSessionKey && pbWrapedData && phKey);
  // *phSessionKey must be a live Key handle. Its key id, not the handle, is what importSessionKey2
  // receives.
  Key* org = object<Key>(*phSessionKey, Kind::Key);
  if (!org) return logged(__func__, badHandle(*phSessionKey));
  set_current_container(c->ids());
  const Id2 orgId = org->getKeyid();
  // Unlike SKF_ImportSessionKey, this passes ulAlgId without replaceAlg.
  return logged(__func__, c->importSessionKey2(orgId.data(), ulAlgId, pbWrapedData, ulWrapedLen, phKey));
}

SKF_API ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
  KESTREL_OBJECT(Device, dev, hDev, Device);
  // pbKey and phKey are not checked here; setSymmKey receives them as given.
  return logged(__func__, dev->setSymmKey(pbKey, replaceAlg(ulAlgID), phKey));
}

SKF_API ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
  KESTREL_OBJECT(Key, k, hKey, Key);
  // The cipher parameters are passed by value to encryptInit, which starts an operation for the
  // Encrypt calls that follow.
  return logged(__func__, k->encryptInit(EncryptParam));
}

SKF_API ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
  KESTREL_OBJECT(Key, k, hKey, Key);
  KESTREL_REQUIRE(pbData && pulEncryptedLen);
  return logged(__func__, k->encrypt(pbData, ulDataLen, pbEncryptedData, pulEncryptedLen));
}

SKF_API ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                ULONG* pulEncryptedLen) {
  KESTREL_OBJECT(Key, k, hKey, Key);
  KESTREL_REQUIRE(pbData && pulEncryptedLen);
  return logged(__func__, k->encryptUpdate(pbData, ulDataLen, pbEncryptedData, pulEncryptedLen));
}

SKF_API ULONG SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
  KESTREL_OBJECT(Key, k, hKey, Key);
  KESTREL_REQUIRE(pulEncryptedDataLen);
  return logged(__func__, k->encryptFinal(pbEncryptedData, pulEncryptedDataLen));
}

SKF_API ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
  KESTREL_OBJECT(Key, k, hKey, Key);
  // Decryption starts the same way, through decryptInit with a by-value parameter block.
  return logged(__func__, k->decryptInit(DecryptParam));
}

SKF_API ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
  KESTREL_OBJECT(Key, k, hKey, Key);
  KESTREL_REQUIRE(pbEncryptedData && pulDataLen);
  return logged(__func__, k->decrypt(pbEncryptedData, ulEncryptedLen, pbData, pulDataLen));
}

SKF_API ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                ULONG* pulDataLen) {
  KESTREL_OBJECT(Key, k, hKey, Key);
  KESTREL_REQUIRE(pbEncryptedData && pulDataLen);
  return logged(__func__, k->decryptUpdate(pbEncryptedData, ulEncryptedLen, pbData, pulDataLen));
}

SKF_API ULONG SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
  KESTREL_OBJECT(Key, k, hKey, Key);
  KESTREL_REQUIRE(pulDecryptedDataLen);
  return logged(__func__, k->decryptFinal(pbDecryptedData, pulDecryptedDataLen));
}

SKF_API ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, BYTE* pucID, ULONG ulIDLen,
                             HANDLE* phHash) {
  KESTREL_OBJECT(Device, dev, hDev, Device);
  KESTREL_REQUIRE(phHash);
  // Signer data needs both the public key and the ID.
  KESTREL_REQUIRE(ulIDLen == 0 || (pPubKey && pucID));
  return logged(__func__, dev->digest_init(replaceAlg(ulAlgID), pPubKey, pucID, ulIDLen, phHash));
}

SKF_API ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen) {
  KESTREL_OBJECT(Digest, d, hHash, Digest);
  KESTREL_REQUIRE(pbData && pulHashLen);
  return logged(__func__, d->digest(pbData, ulDataLen, pbHashData, pulHashLen));
}

SKF_API ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
  KESTREL_OBJECT(Digest, d, hHash, Digest);
  // A null data pointer is accepted only together with a zero length.
  KESTREL_REQUIRE(pbData || ulDataLen == 0);
  return logged(__func__, d->digest_update(pbData, ulDataLen));
}

SKF_API ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
  KESTREL_OBJECT(Digest, d, hHash, Digest);
  KESTREL_REQUIRE(pulHashLen);
  return logged(__func__, d->digest_final(pHashData, pulHashLen));
}

SKF_API ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
  KESTREL_OBJECT(Key, k, hKey, Key);
  KESTREL_REQUIRE(pMacParam && phMac);
  // The Key creates the Mac object and writes its handle to *phMac.
  return logged(__func__, k->macInit(pMacParam, phMac));
}

SKF_API ULONG SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen) {
  KESTREL_OBJECT(Mac, m, hMac, Mac);
  KESTREL_REQUIRE(pbData && pulMacLen);
  return logged(__func__, m->mac(pbData, ulDataLen, pbMacData, pulMacLen));
}

SKF_API ULONG SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen) {
  KESTREL_OBJECT(Mac, m, hMac, Mac);
  // pbData is required even when ulDataLen is 0. A zero length then makes no mac_update call and
  // returns SAR_OK.
  KESTREL_REQUIRE(pbData);
  // Feeds mac_update at most 240 bytes per call. For example, 500 bytes go in as 240, 240 and 20.
  // The first non-zero rc stops the loop, and pieces already fed stay in the MAC state.
  for (ULONG off = 0; off < ulDataLen; off += 240) {
    ULONG n = ulDataLen - off < 240 ? ulDataLen - off : 240;
    if (ULONG rc = m->mac_update(pbData + off, n)) return logged(__func__, rc);
  }
  return logged(__func__, SAR_OK);
}

SKF_API ULONG SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen) {
  KESTREL_OBJECT(Mac, m, hMac, Mac);
  KESTREL_REQUIRE(pulMacDataLen);
  return logged(__func__, m->mac_final(pbMacData, pulMacDataLen));
}

SKF_API ULONG SKF_CloseHandle(HANDLE hHandle) {
  // Null is a parameter error. A non-null handle that is not one of the four kinds below is
  // SAR_INVALIDHANDLEERR.
  if (!hHandle) return logged(__func__, SAR_INVALIDPARAMERR);
  // Kinds are tried in the order Key, Digest, Mac, Agreement. Only a Key gets a close call
  // (close_key) before it is freed. Devices, applications and containers are not closed here and
  // fall to SAR_INVALIDHANDLEERR.
  if (auto* k = object<Key>(hHandle, Kind::Key)) {
    k->close_key();
    unregister_handle(k);
    delete k;
  } else if (auto* d = object<Digest>(hHandle, Kind::Digest)) {
    unregister_handle(d);
    delete d;
  } else if (auto* m = object<Mac>(hHandle, Kind::Mac)) {
    unregister_handle(m);
    delete m;
  } else if (auto* a = object<CAgreement>(hHandle, Kind::Agreement)) {
    unregister_handle(a);
    delete a;
  } else {
    return logged(__func__, SAR_INVALIDHANDLEERR);
  }
  return logged(__func__, SAR_OK);
}

SKF_API ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                            PECCSIGNATUREBLOB pSignature) {
  KESTREL_OBJECT(Device, dev, hDev, Device);
  KESTREL_REQUIRE(pECCPubKeyBlob && pbData && pSignature);
  return logged(__func__, dev->eccVerify(pECCPubKeyBlob, pbData, ulDataLen, pSignature));
}

SKF_API ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                            BYTE* pbSignature, ULONG ulSignLen) {
  KESTREL_OBJECT(Device, dev, hDev, Device);
  KESTREL_REQUIRE(pRSAPubKeyBlob && pbData && pbSignature);
  // Signature length and data length are passed through for rsaVerify to check.
  return logged(__func__, dev->rsaVerify(pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen));
}

SKF_API ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                                ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText) {
  KESTREL_OBJECT(Device, dev, hDev, Device);
  KESTREL_REQUIRE(pECCPubKeyBlob && pbPlainText && pCipherText);
  return logged(__func__, dev->extecc_encrypt(pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText));
}

SKF_API ULONG SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, PECCCIPHERBLOB pCipherText,
                                BYTE* pbPlainText, ULONG* pulPlainTextLen) {
  KESTREL_OBJECT(Device, dev, hDev, Device);
  KESTREL_REQUIRE(pECCPriKeyBlob && pCipherText && pbPlainText && pulPlainTextLen);
  return logged(__func__, dev->extecc_decrypt(pECCPriKeyBlob, pCipherText, pbPlainText, pulPlainTextLen));
}

SKF_API ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                               ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                               HANDLE* phAgreementHandle) {
  KESTREL_OBJECT(Container, c, hContainer, Container);
  KESTREL_REQUIRE(pTempECCPubKeyBlob && pbID && phAgreementHandle);
  // Only SGD_SM4_ECB is accepted for agreement; any other algorithm gets SAR_NOTSUPPORTYETERR.
  if (ulAlgId != SGD_SM4_ECB) return logged(__func__, SAR_NOTSUPPORTYETERR);
  return logged(__func__, c->generateAgreementDataWithECC(ulAlgId, pTempECCPubKeyBlob, pbID, ulIDLen,
                                                          phAgreementHandle));
}

SKF_API ULONG SKF_GenerateAgreementDataAndKeyWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                     ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                                     ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                                     ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                                     BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle) {
  KESTREL_OBJECT(Container, c, hContainer, Container);
  KESTREL_REQUIRE(pSponsorECCPubKeyBlob && pSponsorTempECCPubKeyBlob && pTempECCPubKeyBlob && pbID && pbSponsorID &&
                  phKeyHandle);
  // The same single-algorithm rule applies when the responder derives data and key in one call.
  if (ulAlgId != SGD_SM4_ECB) return logged(__func__, SAR_NOTSUPPORTYETERR);
  return logged(__func__, c->genAgreementDataAndKeyWithECC(ulAlgId, pSponsorECCPubKeyBlob, pSponsorTempECCPubKeyBlob,
                                                           pTempECCPubKeyBlob, pbID, ulIDLen, pbSponsorID,
                                                           ulSponsorIDLen, phKeyHandle));
}

SKF_API ULONG SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                     ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                     HANDLE* phKeyHandle) {
  KESTREL_OBJECT(CAgreement, ag, hAgreementHandle, Agreement);
  KESTREL_REQUIRE(pECCPubKeyBlob && pTempECCPubKeyBlob && pbID && phKeyHandle);
  // The agreement object comes from SKF_GenerateAgreementDataWithECC and is freed only through
  // SKF_CloseHandle.
  return logged(__func__, ag->generateKeyWithECC(pECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen, phKeyHandle));
}

// One poll of the card list; it always returns 1, and *event carries the outcome. A call with
// loopCount 0 records the baseline and reports nothing. Later calls report 1 when the count grew,
// 2 when it shrank, and leave *devNameLen untouched when the count is unchanged.
SKF_API ULONG GetDevWait(LPSTR szDevName, ULONG* devNameLen, ULONG* event, ULONG loopCount) {
  if (!szDevName || !devNameLen || !event) return 1;
  char list[kListScratch] = {};
  ULONG len = sizeof list;
  // The listing runs before the lock is taken, so the slow device search does not block other
  // pollers.
  const int count = get_orgdevList(list, &len);
  std::lock_guard lock(g_waitMutex);
  *event = 0;
  if (loopCount == 0) {
    gListNum = count;
    gOldListSize = count > 0 ? len : 0;
    // The copy is capped at 256 bytes while gOldListSize keeps len, the length the lister
    // reported.
    if (count > 0) std::memcpy(gOldSzNameList, list, std::min<std::size_t>(len, sizeof gOldSzNameList));
    return 1;
  }
  // Changes are detected by count alone, so one card swapped for another between polls is not
  // reported.
  if (count == gListNum) return 1;
  *event = count > gListNum ? 1 : 2;
  const char* name = nullptr;
  ULONG nameLen = 0;
  // With an empty baseline, the whole new list is reported. Its length includes every name and the
  // final NUL.
  if (gOldListSize == 0) {
    name = list;
    nameLen = len;
  } else if (count == 0) {
    name = gOldSzNameList;
    nameLen = gOldListSize;
  } else if (*event == 1) {
    // Arrival case. Given a baseline "/mnt/sd1" and a new list "/mnt/sd1", "/mnt/sd2", the first
    // new entry not found in the baseline is "/mnt/sd2", and nameLen becomes 8 + 1 = 9.
    name = firstMissing(list, len, gOldSzNameList, gOldListSize);
  } else {
    // Removal case: the first baseline entry no longer found in the current list.
    name = firstMissing(gOldSzNameList, gOldListSize, list, len);
  }
  // A single name counts its own NUL. When firstMissing finds nothing, name stays null and
  // *devNameLen is set to 0.
  if (name && nameLen == 0) nameLen = ULONG(std::strlen(name)) + 1;
  // Whole lists count their final NUL; a single name ends at its own NUL.
  if (name && nameLen > 0) {
    // At most *devNameLen bytes are copied, but *devNameLen is then set to the full length, so a
    // value larger than the buffer shows truncation.
    const ULONG copy = std::min<ULONG>(nameLen, *devNameLen);
    std::memcpy(szDevName, name, copy);
    *devNameLen = nameLen;
  } else {
    *devNameLen = 0;
  }
  // Only the count moves forward. The baseline list stays as recorded on loop 0, and later names
  // are compared against it.
  gListNum = count;
  return 1;
}

SKF_API ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
  KESTREL_REQUIRE(szDevName && pulDevNameLen && pulEvent);
  char name[kListScratch] = {};
  ULONG nameLen = sizeof name;
  ULONG event = 0;
  // Polls every 50 ms until a card arrives or leaves, or until a cancel sets waitDevFlag to 0.
  // Each wait starts at loop 0, so its baseline is the card list present when the wait began.
  for (ULONG loop = 0; waitDevFlag.load() == 1; ++loop) {
    nameLen = sizeof name;
    GetDevWait(name, &nameLen, &event, loop);
    if (event == 1 || event == 2) break;
    ::usleep(50000);
  }
  // A cancelled wait succeeds with event 0 and an empty name, then re-arms the flag for the next
  // wait.
  if (waitDevFlag.load() == 0) {
    *pulEvent = 0;
    *pulDevNameLen = 0;
    waitDevFlag.store(1);
    return logged(__func__, SAR_OK);
  }
  // strnlen stops at the first NUL within 255 bytes, so when GetDevWait delivered a whole list,
  // only its first name is returned. For example, "/mnt/sd2" needs 9 bytes.
  const ULONG needed = ULONG(strnlen(name, sizeof name - 1)) + 1;
  // Too small a caller buffer discards the event: it is neither queued nor retried, and the call
  // fails with SAR_INVALIDPARAMERR.
  if (needed > *pulDevNameLen) {
    m_runlog.error("SKF_WaitForDevEvent: name of %u bytes does not fit %u", needed, *pulDevNameLen);
    return logged(__func__, SAR_INVALIDPARAMERR);
  }
  std::memcpy(szDevName, name, needed - 1);
  szDevName[needed - 1] = 0;
  *pulDevNameLen = needed;
  *pulEvent = event;
  return logged(__func__, SAR_OK);
}

SKF_API ULONG SKF_CancelWaitForDevEvent(void) {
  // Only requests the stop. The waiting thread notices it at its next check, within about 50 ms.
  waitDevFlag.store(0);
  return SAR_OK;
}

SKF_API ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
  if (!szDevName || !pulDevState) return SAR_INVALIDPARAMERR;
  char list[kListScratch] = {};
  ULONG len = sizeof list;
  // The list goes through SKF_EnumDev with a 256-byte buffer, so when the list does not fit, its
  // SAR_BUFFER_TOO_SMALL is returned here.
  ULONG rc = SKF_EnumDev(TRUE, list, &len);
  if (rc != SAR_OK) return rc;
  *pulDevState = containedIn(szDevName, list, len) ? 1 : 0;
  return SAR_OK;
}

// These entry points accept their arguments, never read them, and return SAR_FAIL.
SKF_API ULONG SKF_LockDev(DEVHANDLE, ULONG) { return SAR_FAIL; }
SKF_API ULONG SKF_UnlockDev(DEVHANDLE) { return SAR_FAIL; }
SKF_API ULONG SKF_GenExtRSAKey(DEVHANDLE, ULONG, RSAPRIVATEKEYBLOB*) { return SAR_FAIL; }
SKF_API ULONG SKF_ExtECCSign(DEVHANDLE, ECCPRIVATEKEYBLOB*, BYTE*, ULONG, PECCSIGNATUREBLOB) { return SAR_FAIL; }
SKF_API ULONG SKF_ExtECCVerify(DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, PECCSIGNATUREBLOB) { return SAR_FAIL; }
SKF_API ULONG SKF_ExtRSAPriKeyOperation(DEVHANDLE, RSAPRIVATEKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG*) { return SAR_FAIL; }
SKF_API ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG*) { return SAR_FAIL; }

}  // extern "C"
