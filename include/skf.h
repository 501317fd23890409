/*
 * skf.h - the SKF smart-card cryptography interface (GM/T 0016-2012) as
 * exported by every SKF library of this project.
 *
 * One header serves all of them, although they do not agree on every binary
 * detail. The differences are selected by macros that a build defines before
 * including this file (they must be the same in every translation unit of one
 * library):
 *
 *   SKF_NATURAL_ALIGN   Lay the structures out with the compiler's natural
 *                       alignment instead of packing them. The SD-key library
 *                       has always shipped that way and its callers depend on
 *                       it: DEVINFO grows two padding bytes after
 *                       FirmwareVersion (AlgSymCap at offset 200, 296 bytes
 *                       in all) and the two structures ending in the variable
 *                       Cipher array round up to a multiple of four
 *                       (ECCCIPHERBLOB 168, ENVELOPEDKEYBLOB 376). Without it
 *                       every structure is packed (DEVINFO 294 bytes,
 *                       ECCCIPHERBLOB 165, ENVELOPEDKEYBLOB 373), which is what
 *                       the USB-key, TF-card and soft-key libraries and their
 *                       vendor back ends exchange.
 *
 *   SKF_BOOL16          Make BOOL a 16-bit integer. The USB-key and TF-card
 *                       libraries hand BOOL values and BOOL pointers straight
 *                       through to vendor libraries that were built with a
 *                       16-bit BOOL. Default: 32-bit BOOL.
 *
 *   SKF_EXTENSIONS_CXX  (C++ only) Give the seven vendor extension functions
 *                       (SKF_CUSTOM_ImportSymmKey, SKF_CUSTOM_ImportSessionKey,
 *                       SKF_GenerateKey, SKF_ECCExportSessionKeyByHandle,
 *                       SKF_RSAExportSessionKeyByHandle, SKF_PrvKeyDecrypt,
 *                       SKF_RSAPrvKeyDecrypt) C++ linkage, so that they are
 *                       exported under their type-encoded (mangled) names, as
 *                       the USB-key library's existing callers link against
 *                       them. Without it they have C linkage like every other
 *                       function here.
 *
 * Which library uses which:
 *
 *   libkestrel       SKF_NATURAL_ALIGN
 *   libHarbor        SKF_BOOL16, SKF_EXTENSIONS_CXX
 *   libCitadel       SKF_BOOL16
 *   libskf_halcyon   (none)
 *
 * The first field of RSAPRIVATEKEYBLOB is reachable both as AlgID and as
 * AlgoID (two members of an anonymous union), because callers of the
 * different libraries were written against both spellings.
 *
 * SKF_API marks every exported function with default visibility, so that a
 * library built with hidden visibility still exports what it defines from
 * this header. A build may define SKF_API itself beforehand.
 *
 * Conventions shared by all functions: every function returns a ULONG result
 * code (SAR_*); a NULL output buffer together with a length pointer asks for
 * the size only; name lists are multi-strings (names each ended by NUL, the
 * list ended by one more NUL).
 */
#ifndef SKF_H
#define SKF_H

#include <stddef.h>
#include <stdint.h>

#ifndef SKF_API
#define SKF_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Scalar types. ULONG is 32 bits on every platform: it appears inside the
 * structures and in every function, and the structures must have the same
 * size on 64-bit hosts as on the devices' 32-bit firmware.
 * ---------------------------------------------------------------------- */
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint8_t BYTE;
typedef char CHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t FLAGS;
typedef char *LPSTR;

#ifdef SKF_BOOL16
typedef int16_t BOOL;
#else
typedef int32_t BOOL;
#endif

typedef void *HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* ------------------------------------------------------------------------
 * Sizes of the fixed arrays inside the structures.
 * ---------------------------------------------------------------------- */
#define MAX_RSA_MODULUS_LEN 256        /* bytes, RSA up to 2048 bits */
#define MAX_RSA_EXPONENT_LEN 4         /* bytes */
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512
#define MAX_IV_LEN 32

/* ------------------------------------------------------------------------
 * Algorithm identifiers.
 * ---------------------------------------------------------------------- */
#define SGD_SM1_ECB 0x00000101u
#define SGD_SM1_CBC 0x00000102u
#define SGD_SM4_ECB 0x00000401u
#define SGD_SM4_CBC 0x00000402u
#define SGD_SM4_MAC 0x00000410u

#define SGD_RSA 0x00010000u
#define SGD_SM2_1 0x00020100u /* SM2 signature */
#define SGD_SM2_2 0x00020200u /* SM2 key exchange */
#define SGD_SM2_3 0x00020400u /* SM2 encryption */

#define SGD_SM3 0x00000001u
#define SGD_SHA1 0x00000002u
#define SGD_SHA256 0x00000004u

/* Padding selector of BLOCKCIPHERPARAM.PaddingType. */
#define SKF_NO_PADDING 0u
#define SKF_PKCS5_PADDING 1u

/* PIN types. */
#define ADMIN_TYPE 0u
#define USER_TYPE 1u

/* Access conditions for files and applications. */
#define SECURE_NEVER_ACCOUNT 0x00000000u
#define SECURE_ADM_ACCOUNT 0x00000001u
#define SECURE_USER_ACCOUNT 0x00000010u
#define SECURE_ANYONE_ACCOUNT 0x000000FFu

/* Container types reported by SKF_GetContainerType. */
#define SKF_CONTAINER_TYPE_EMPTY 0u
#define SKF_CONTAINER_TYPE_RSA 1u
#define SKF_CONTAINER_TYPE_ECC 2u

/* Events reported by SKF_WaitForDevEvent. */
#define SKF_DEV_EVENT_NONE 0u     /* no event: the wait was cancelled */
#define SKF_DEV_EVENT_INSERTED 1u
#define SKF_DEV_EVENT_REMOVED 2u

/* States reported by SKF_GetDevState. */
#define DEV_ABSENT_STATE 0u
#define DEV_PRESENT_STATE 1u

/* ------------------------------------------------------------------------
 * Result codes.
 * ---------------------------------------------------------------------- */
#define SAR_OK 0x00000000u
#define SAR_FAIL 0x0A000001u
#define SAR_UNKNOWNERR 0x0A000002u
#define SAR_NOTSUPPORTYETERR 0x0A000003u
#define SAR_FILEERR 0x0A000004u
#define SAR_INVALIDHANDLEERR 0x0A000005u
#define SAR_INVALIDPARAMERR 0x0A000006u
#define SAR_READFILEERR 0x0A000007u
#define SAR_WRITEFILEERR 0x0A000008u
#define SAR_NAMELENERR 0x0A000009u
#define SAR_KEYUSAGEERR 0x0A00000Au
#define SAR_MODULUSLENERR 0x0A00000Bu
#define SAR_NOTINITIALIZEERR 0x0A00000Cu
#define SAR_OBJERR 0x0A00000Du
#define SAR_MEMORYERR 0x0A00000Eu
#define SAR_TIMEOUTERR 0x0A00000Fu
#define SAR_INDATALENERR 0x0A000010u
#define SAR_INDATAERR 0x0A000011u
#define SAR_GENRANDERR 0x0A000012u
#define SAR_HASHOBJERR 0x0A000013u
#define SAR_HASHERR 0x0A000014u
#define SAR_GENRSAKEYERR 0x0A000015u
#define SAR_RSAMODULUSLENERR 0x0A000016u
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017u
#define SAR_RSAENCERR 0x0A000018u
#define SAR_RSADECERR 0x0A000019u
#define SAR_HASHNOTEQUALERR 0x0A00001Au
#define SAR_KEYNOTFOUNTERR 0x0A00001Bu
#define SAR_CERTNOTFOUNTERR 0x0A00001Cu
#define SAR_NOTEXPORTERR 0x0A00001Du
#define SAR_DECRYPTPADERR 0x0A00001Eu
#define SAR_MACLENERR 0x0A00001Fu
#define SAR_BUFFER_TOO_SMALL 0x0A000020u
#define SAR_KEYINFOTYPEERR 0x0A000021u
#define SAR_NOT_EVENTERR 0x0A000022u
#define SAR_DEVICE_REMOVED 0x0A000023u
#define SAR_PIN_INCORRECT 0x0A000024u
#define SAR_PIN_LOCKED 0x0A000025u
#define SAR_PIN_INVALID 0x0A000026u
#define SAR_PIN_LEN_RANGE 0x0A000027u
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028u
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029u
#define SAR_USER_TYPE_INVALID 0x0A00002Au
#define SAR_APPLICATION_NAME_INVALID 0x0A00002Bu
#define SAR_APPLICATION_EXISTS 0x0A00002Cu
#define SAR_USER_NOT_LOGGED_IN 0x0A00002Du
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002Eu
#define SAR_FILE_ALREADY_EXIST 0x0A00002Fu
#define SAR_NO_ROOM 0x0A000030u
#define SAR_FILE_NOT_EXIST 0x0A000031u
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032u

/* Codes of the SD-key library: its card channel and its secure element. */
#define SAR_OPEN_DEVICE_ERR 0x0A000052u  /* card channel could not be opened */
#define SAR_TRANSMIT_ERR 0x0A000053u     /* card did not answer / applet not selected */
#define SAR_NO_DEVICE_ERR 0x0A000054u    /* no card found */
/* The secure element asks the library to read or write its bulk key store
 * in the middle of a command; these report failures of that relay. */
#define SAR_KEYSTORE_RELAY_ERR 0x0A000055u      /* relay exchange with the card failed */
#define SAR_KEYSTORE_ZERO_LENGTH 0x0A000056u    /* relay request for zero bytes */
#define SAR_KEYSTORE_UNKNOWN_REQUEST 0x0A000057u /* relay request of an unknown kind */
/* Refusals of the card's applet that have no standard SKF counterpart. The
 * names say which answer of the card they stand for. */
#define SAR_CARD_STATUS_6A91_6A94 0x0A000058u   /* applet status 6A91 or 6A94 */
#define SAR_SECURITY_STATE_NOT_SATISFIED 0x0A000059u /* status 6982 */
#define SAR_CARD_STATUS_6A97 0x0A000060u        /* applet status 6A97 */
#define SAR_DEVAUTH_RETRY 0x0A000061u           /* device authentication refused, tries left */
#define SAR_CARD_DATA_STRUCTURE_ERR 0x0A000062u /* status 6A85: data does not match its TLV structure */
#define SAR_CARD_STATUS_6A95 0x0A000063u        /* applet status 6A95 */
#define SAR_CARD_MEMORY_FAILURE 0x0A000064u     /* status 6581: card memory failure */

/* ------------------------------------------------------------------------
 * Structures. Numbers in byte arrays are big-endian and right-aligned in
 * their field (an SM2 coordinate of 32 bytes fills the last 32 bytes of its
 * 64-byte field). See the top of this file for the two layouts.
 * ---------------------------------------------------------------------- */
#ifndef SKF_NATURAL_ALIGN
#pragma pack(push, 1)
#endif

typedef struct Struct_Version {
    BYTE major;
    BYTE minor;
} VERSION, *PVERSION;

typedef struct Struct_DEVINFO {
    VERSION Version;
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

typedef struct Struct_RSAPUBLICKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

typedef struct Struct_RSAPRIVATEKEYBLOB {
    union {            /* the same field under both spellings in use */
        ULONG AlgID;
        ULONG AlgoID;
    };
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
    BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
    BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

typedef struct Struct_ECCPUBLICKEYBLOB {
    ULONG BitLen;
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

typedef struct Struct_ECCPRIVATEKEYBLOB {
    ULONG BitLen;
    BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* A private key together with its public point (196 bytes). The TF-card
 * vendor library expects this larger blob where the standard interface has
 * ECCPRIVATEKEYBLOB, so the TF-card library builds one to pass on. */
typedef struct Struct_ECCKEYPAIRBLOB {
    ULONG BitLen;
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
    BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCKEYPAIRBLOB, *PECCKEYPAIRBLOB;

/* SM2 cipher text C1 || C3 || C2. Cipher is declared with one byte; the
 * caller allocates the structure with room for CipherLen bytes there. The
 * fixed part (point and hash) is 160 bytes even when CipherLen is 0. */
typedef struct Struct_ECCCIPHERBLOB {
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
    BYTE HASH[32];
    ULONG CipherLen;
    BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

typedef struct Struct_ECCSIGNATUREBLOB {
    BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* An SM2 key pair sent to a container: the private key encrypted under a
 * symmetric key, which in turn travels encrypted to the container's key. */
typedef struct SKF_ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

typedef struct Struct_BLOCKCIPHERPARAM {
    BYTE IV[MAX_IV_LEN];
    ULONG IVLen;
    ULONG PaddingType;
    ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

typedef struct Struct_FILEATTRIBUTE {
    CHAR FileName[32];
    ULONG FileSize;
    ULONG ReadRights;
    ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

#ifndef SKF_NATURAL_ALIGN
#pragma pack(pop)
#endif

/* The sizes every caller relies on; a build with other settings must not
 * produce a library at all. */
#ifdef __cplusplus
#define SKF_LAYOUT_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define SKF_LAYOUT_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
SKF_LAYOUT_ASSERT(sizeof(ULONG) == 4, "ULONG must be 32 bits");
#ifdef SKF_BOOL16
SKF_LAYOUT_ASSERT(sizeof(BOOL) == 2, "BOOL must be 16 bits");
#else
SKF_LAYOUT_ASSERT(sizeof(BOOL) == 4, "BOOL must be 32 bits");
#endif
#ifdef SKF_NATURAL_ALIGN
SKF_LAYOUT_ASSERT(sizeof(DEVINFO) == 296, "DEVINFO must be 296 bytes");
SKF_LAYOUT_ASSERT(sizeof(ECCCIPHERBLOB) == 168, "ECCCIPHERBLOB must be 168 bytes");
SKF_LAYOUT_ASSERT(sizeof(ENVELOPEDKEYBLOB) == 376, "ENVELOPEDKEYBLOB must be 376 bytes");
#else
SKF_LAYOUT_ASSERT(sizeof(DEVINFO) == 294, "DEVINFO must be 294 bytes");
SKF_LAYOUT_ASSERT(sizeof(ECCCIPHERBLOB) == 165, "ECCCIPHERBLOB must be 165 bytes");
SKF_LAYOUT_ASSERT(sizeof(ENVELOPEDKEYBLOB) == 373, "ENVELOPEDKEYBLOB must be 373 bytes");
#endif
#undef SKF_LAYOUT_ASSERT

/* ------------------------------------------------------------------------
 * Functions of the standard interface.
 * ---------------------------------------------------------------------- */
SKF_API ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent);
SKF_API ULONG SKF_CancelWaitForDevEvent(void);
SKF_API ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize);
SKF_API ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE *phDev);
SKF_API ULONG SKF_DisConnectDev(DEVHANDLE hDev);
SKF_API ULONG SKF_GetDevState(LPSTR szDevName, ULONG *pulDevState);
SKF_API ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
SKF_API ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO *pDevInfo);
SKF_API ULONG SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
SKF_API ULONG SKF_UnlockDev(DEVHANDLE hDev);
SKF_API ULONG SKF_Transmit(
    DEVHANDLE hDev,
    BYTE *pbCommand,
    ULONG ulCommandLen,
    BYTE *pbData,
    ULONG *pulDataLen);
SKF_API ULONG SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen);
SKF_API ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen);
SKF_API ULONG SKF_ChangePIN(
    HAPPLICATION hApplication,
    ULONG ulPINType,
    LPSTR szOldPin,
    LPSTR szNewPin,
    ULONG *pulRetryCount);
SKF_API ULONG SKF_GetPINInfo(
    HAPPLICATION hApplication,
    ULONG ulPINType,
    ULONG *pulMaxRetryCount,
    ULONG *pulRemainRetryCount,
    BOOL *pbDefaultPin);
SKF_API ULONG SKF_VerifyPIN(
    HAPPLICATION hApplication,
    ULONG ulPINType,
    LPSTR szPIN,
    ULONG *pulRetryCount);
SKF_API ULONG SKF_UnblockPIN(
    HAPPLICATION hApplication,
    LPSTR szAdminPIN,
    LPSTR szNewUserPIN,
    ULONG *pulRetryCount);
SKF_API ULONG SKF_ClearSecureState(HAPPLICATION hApplication);
SKF_API ULONG SKF_CreateApplication(
    DEVHANDLE hDev,
    LPSTR szAppName,
    LPSTR szAdminPin,
    DWORD dwAdminPinRetryCount,
    LPSTR szUserPin,
    DWORD dwUserPinRetryCount,
    DWORD dwCreateFileRights,
    HAPPLICATION *phApplication);
SKF_API ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize);
SKF_API ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
SKF_API ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication);
SKF_API ULONG SKF_CloseApplication(HAPPLICATION hApplication);
SKF_API ULONG SKF_CreateFile(
    HAPPLICATION hApplication,
    LPSTR szFileName,
    ULONG ulFileSize,
    ULONG ulReadRights,
    ULONG ulWriteRights);
SKF_API ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
SKF_API ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize);
SKF_API ULONG SKF_GetFileInfo(
    HAPPLICATION hApplication,
    LPSTR szFileName,
    FILEATTRIBUTE *pFileInfo);
SKF_API ULONG SKF_ReadFile(
    HAPPLICATION hApplication,
    LPSTR szFileName,
    ULONG ulOffset,
    ULONG ulSize,
    BYTE *pbOutData,
    ULONG *pulOutLen);
SKF_API ULONG SKF_WriteFile(
    HAPPLICATION hApplication,
    LPSTR szFileName,
    ULONG ulOffset,
    BYTE *pbData,
    ULONG ulSize);
SKF_API ULONG SKF_CreateContainer(
    HAPPLICATION hApplication,
    LPSTR szContainerName,
    HCONTAINER *phContainer);
SKF_API ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
SKF_API ULONG SKF_OpenContainer(
    HAPPLICATION hApplication,
    LPSTR szContainerName,
    HCONTAINER *phContainer);
SKF_API ULONG SKF_CloseContainer(HCONTAINER hContainer);
SKF_API ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize);
SKF_API ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG *pulContainerType);
SKF_API ULONG SKF_ImportCertificate(
    HCONTAINER hContainer,
    BOOL bSignFlag,
    BYTE *pbCert,
    ULONG ulCertLen);
SKF_API ULONG SKF_ExportCertificate(
    HCONTAINER hContainer,
    BOOL bSignFlag,
    BYTE *pbCert,
    ULONG *pulCertLen);
SKF_API ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen);
SKF_API ULONG SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB *pBlob);
SKF_API ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob);
SKF_API ULONG SKF_ImportRSAKeyPair(
    HCONTAINER hContainer,
    ULONG ulSymAlgId,
    BYTE *pbWrappedKey,
    ULONG ulWrappedKeyLen,
    BYTE *pbEncryptedData,
    ULONG ulEncryptedDataLen);
SKF_API ULONG SKF_RSASignData(
    HCONTAINER hContainer,
    BYTE *pbData,
    ULONG ulDataLen,
    BYTE *pbSignature,
    ULONG *pulSignLen);
SKF_API ULONG SKF_RSAVerify(
    DEVHANDLE hDev,
    RSAPUBLICKEYBLOB *pRSAPubKeyBlob,
    BYTE *pbData,
    ULONG ulDataLen,
    BYTE *pbSignature,
    ULONG ulSignLen);
SKF_API ULONG SKF_RSAExportSessionKey(
    HCONTAINER hContainer,
    ULONG ulAlgId,
    RSAPUBLICKEYBLOB *pPubKey,
    BYTE *pbData,
    ULONG *pulDataLen,
    HANDLE *phSessionKey);
SKF_API ULONG SKF_ExtRSAPubKeyOperation(
    DEVHANDLE hDev,
    RSAPUBLICKEYBLOB *pRSAPubKeyBlob,
    BYTE *pbInput,
    ULONG ulInputLen,
    BYTE *pbOutput,
    ULONG *pulOutputLen);
SKF_API ULONG SKF_ExtRSAPriKeyOperation(
    DEVHANDLE hDev,
    RSAPRIVATEKEYBLOB *pRSAPriKeyBlob,
    BYTE *pbInput,
    ULONG ulInputLen,
    BYTE *pbOutput,
    ULONG *pulOutputLen);
SKF_API ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob);
SKF_API ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
SKF_API ULONG SKF_ECCSignData(
    HCONTAINER hContainer,
    BYTE *pbData,
    ULONG ulDataLen,
    PECCSIGNATUREBLOB pSignature);
SKF_API ULONG SKF_ECCVerify(
    DEVHANDLE hDev,
    ECCPUBLICKEYBLOB *pECCPubKeyBlob,
    BYTE *pbData,
    ULONG ulDataLen,
    PECCSIGNATUREBLOB pSignature);
SKF_API ULONG SKF_ECCExportSessionKey(
    HCONTAINER hContainer,
    ULONG ulAlgId,
    ECCPUBLICKEYBLOB *pPubKey,
    PECCCIPHERBLOB pData,
    HANDLE *phSessionKey);
SKF_API ULONG SKF_ExtECCEncrypt(
    DEVHANDLE hDev,
    ECCPUBLICKEYBLOB *pECCPubKeyBlob,
    BYTE *pbPlainText,
    ULONG ulPlainTextLen,
    PECCCIPHERBLOB pCipherText);
SKF_API ULONG SKF_ExtECCDecrypt(
    DEVHANDLE hDev,
    ECCPRIVATEKEYBLOB *pECCPriKeyBlob,
    PECCCIPHERBLOB pCipherText,
    BYTE *pbPlainText,
    ULONG *pulPlainTextLen);
SKF_API ULONG SKF_ExtECCSign(
    DEVHANDLE hDev,
    ECCPRIVATEKEYBLOB *pECCPriKeyBlob,
    BYTE *pbData,
    ULONG ulDataLen,
    PECCSIGNATUREBLOB pSignature);
SKF_API ULONG SKF_ExtECCVerify(
    DEVHANDLE hDev,
    ECCPUBLICKEYBLOB *pECCPubKeyBlob,
    BYTE *pbData,
    ULONG ulDataLen,
    PECCSIGNATUREBLOB pSignature);
SKF_API ULONG SKF_GenerateAgreementDataWithECC(
    HCONTAINER hContainer,
    ULONG ulAlgId,
    ECCPUBLICKEYBLOB *pTempECCPubKeyBlob,
    BYTE *pbID,
    ULONG ulIDLen,
    HANDLE *phAgreementHandle);
SKF_API ULONG SKF_GenerateAgreementDataAndKeyWithECC(
    HCONTAINER hContainer,
    ULONG ulAlgId,
    ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob,
    ECCPUBLICKEYBLOB *pTempECCPubKeyBlob,
    BYTE *pbID,
    ULONG ulIDLen,
    BYTE *pbSponsorID,
    ULONG ulSponsorIDLen,
    HANDLE *phKeyHandle);
SKF_API ULONG SKF_GenerateKeyWithECC(
    HANDLE hAgreementHandle,
    ECCPUBLICKEYBLOB *pECCPubKeyBlob,
    ECCPUBLICKEYBLOB *pTempECCPubKeyBlob,
    BYTE *pbID,
    ULONG ulIDLen,
    HANDLE *phKeyHandle);
SKF_API ULONG SKF_ExportPublicKey(
    HCONTAINER hContainer,
    BOOL bSignFlag,
    BYTE *pbBlob,
    ULONG *pulBlobLen);
SKF_API ULONG SKF_ImportSessionKey(
    HCONTAINER hContainer,
    ULONG ulAlgId,
    BYTE *pbWrapedData,
    ULONG ulWrapedLen,
    HANDLE *phKey);
SKF_API ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey);
SKF_API ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
SKF_API ULONG SKF_Encrypt(
    HANDLE hKey,
    BYTE *pbData,
    ULONG ulDataLen,
    BYTE *pbEncryptedData,
    ULONG *pulEncryptedLen);
SKF_API ULONG SKF_EncryptUpdate(
    HANDLE hKey,
    BYTE *pbData,
    ULONG ulDataLen,
    BYTE *pbEncryptedData,
    ULONG *pulEncryptedLen);
SKF_API ULONG SKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen);
SKF_API ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
SKF_API ULONG SKF_DecryptUpdate(
    HANDLE hKey,
    BYTE *pbEncryptedData,
    ULONG ulEncryptedLen,
    BYTE *pbData,
    ULONG *pulDataLen);
SKF_API ULONG SKF_DecryptFinal(HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen);
SKF_API ULONG SKF_Decrypt(
    HANDLE hKey,
    BYTE *pbEncryptedData,
    ULONG ulEncryptedLen,
    BYTE *pbData,
    ULONG *pulDataLen);
SKF_API ULONG SKF_DigestInit(
    DEVHANDLE hDev,
    ULONG ulAlgID,
    ECCPUBLICKEYBLOB *pPubKey,
    unsigned char *pucID,
    ULONG ulIDLen,
    HANDLE *phHash);
SKF_API ULONG SKF_DigestUpdate(HANDLE hHash, BYTE *pbData, ULONG ulDataLen);
SKF_API ULONG SKF_DigestFinal(HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen);
SKF_API ULONG SKF_Digest(
    HANDLE hHash,
    BYTE *pbData,
    ULONG ulDataLen,
    BYTE *pbHashData,
    ULONG *pulHashLen);
SKF_API ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac);
SKF_API ULONG SKF_MacUpdate(HANDLE hMac, BYTE *pbData, ULONG ulDataLen);
SKF_API ULONG SKF_MacFinal(HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen);
SKF_API ULONG SKF_Mac(
    HANDLE hMac,
    BYTE *pbData,
    ULONG ulDataLen,
    BYTE *pbMacData,
    ULONG *pulMacLen);
SKF_API ULONG SKF_CloseHandle(HANDLE hHandle);

/* ------------------------------------------------------------------------
 * Exports beyond the standard set, each offered by one library.
 * ---------------------------------------------------------------------- */

/* SD-key library. It exports the container-type query under this spelling
 * (as well as any library may export SKF_GetContainerType). */
SKF_API ULONG SKF_GetContianerType(HCONTAINER hContainer, ULONG *pulContainerType);
/* Imports a session key wrapped under an existing session key *phSessionKey;
 * the new key's handle is returned in *phKey. */
SKF_API ULONG SKF_ImportSessionKey2(
    HCONTAINER hContainer,
    HANDLE *phSessionKey,
    ULONG ulAlgId,
    BYTE *pbWrapedData,
    ULONG ulWrapedLen,
    HANDLE *phKey);
SKF_API ULONG SKF_ResetPin(DEVHANDLE hDev);
/* One poll of the device-event wait: compares the present card list with the
 * list taken at loopCount 0 and reports an inserted (1) or removed (2) card
 * in *event, its name in szDevName and the name's length (with NUL) in
 * *devNameLen. Always returns 1. */
SKF_API ULONG GetDevWait(LPSTR szDevName, ULONG *devNameLen, ULONG *event, ULONG loopCount);

/* Soft-key library: where its key directory lives, and how much it logs. */
SKF_API ULONG SKF_SetUKeyPath(const CHAR *path);
SKF_API ULONG SKF_SetLogLevel(int logLevel);

/* ------------------------------------------------------------------------
 * Vendor extensions of the USB-key and TF-card libraries. ulSysAlgId of
 * SKF_CUSTOM_ImportSessionKey is pointer-sized (unsigned long). libHarbor
 * gives these seven C++ linkage (type-encoded names); everyone else,
 * libCitadel and the vendor libraries included, C linkage.
 * ---------------------------------------------------------------------- */
#if defined(__cplusplus) && defined(SKF_EXTENSIONS_CXX)
extern "C++" {
#endif
/* A C host of libHarbor (SKF_EXTENSIONS_CXX defined, as its pkg-config file
 * and CMake target do) reaches the same seven through their C++ symbol
 * names, bound with asm labels. */
#if !defined(__cplusplus) && defined(SKF_EXTENSIONS_CXX)
#define SKF_CXX_SYMBOL(mangled) __asm__(mangled)
#else
#define SKF_CXX_SYMBOL(mangled)
#endif
SKF_API ULONG SKF_CUSTOM_ImportSymmKey(
    HCONTAINER hContainer,
    BYTE *pbWrapedData,
    ULONG ulWrapedLen) SKF_CXX_SYMBOL("_Z24SKF_CUSTOM_ImportSymmKeyPvPhj");
SKF_API ULONG SKF_CUSTOM_ImportSessionKey(
    HCONTAINER hContainer,
    unsigned long ulSysAlgId,
    ULONG ulAlgId,
    BYTE *pbWrapedData,
    ULONG ulWrapedLen,
    HANDLE *phKey) SKF_CXX_SYMBOL("_Z27SKF_CUSTOM_ImportSessionKeyPvmjPhjPS_");
SKF_API ULONG SKF_GenerateKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE *phSessionKey)
    SKF_CXX_SYMBOL("_Z15SKF_GenerateKeyPvjPS_");
SKF_API ULONG SKF_ECCExportSessionKeyByHandle(
    HANDLE hSessionKey,
    ECCPUBLICKEYBLOB *pPubKey,
    ECCCIPHERBLOB *pbData)
    SKF_CXX_SYMBOL("_Z31SKF_ECCExportSessionKeyByHandlePvP23Struct_ECCPUBLICKEYBLOBP20Struct_ECCCIPHERBLOB");
SKF_API ULONG SKF_RSAExportSessionKeyByHandle(
    HANDLE hSessionKey,
    RSAPUBLICKEYBLOB *pPubKey,
    BYTE *pbData,
    ULONG *pulDataLen) SKF_CXX_SYMBOL("_Z31SKF_RSAExportSessionKeyByHandlePvP23Struct_RSAPUBLICKEYBLOBPhPj");
SKF_API ULONG SKF_PrvKeyDecrypt(
    HCONTAINER hContainer,
    ULONG ulKeySpec,
    ECCCIPHERBLOB *pCipherText,
    BYTE *pbData,
    ULONG *pulDataLen) SKF_CXX_SYMBOL("_Z17SKF_PrvKeyDecryptPvjP20Struct_ECCCIPHERBLOBPhPj");
SKF_API ULONG SKF_RSAPrvKeyDecrypt(
    HCONTAINER hContainer,
    ULONG ulKeySpec,
    BYTE *pbCipherData,
    ULONG ulCipherDataLen,
    BYTE *pbData,
    ULONG *pbDataLen) SKF_CXX_SYMBOL("_Z20SKF_RSAPrvKeyDecryptPvjPhjS0_Pj");
#undef SKF_CXX_SYMBOL
#if defined(__cplusplus) && defined(SKF_EXTENSIONS_CXX)
} /* extern "C++" */
#endif

/* The 85 entry points in the order the provider table looks them up, as an
 * X-macro: SKF_PROVIDER_SLOTS(X) expands X(SKF_EnumDev) and so on. */
#define SKF_PROVIDER_SLOTS(X) \
  X(SKF_WaitForDevEvent) \
  X(SKF_CancelWaitForDevEvent) \
  X(SKF_EnumDev) \
  X(SKF_ConnectDev) \
  X(SKF_DisConnectDev) \
  X(SKF_GetDevState) \
  X(SKF_SetLabel) \
  X(SKF_GetDevInfo) \
  X(SKF_LockDev) \
  X(SKF_UnlockDev) \
  X(SKF_Transmit) \
  X(SKF_ChangeDevAuthKey) \
  X(SKF_DevAuth) \
  X(SKF_ChangePIN) \
  X(SKF_GetPINInfo) \
  X(SKF_VerifyPIN) \
  X(SKF_UnblockPIN) \
  X(SKF_ClearSecureState) \
  X(SKF_CreateApplication) \
  X(SKF_EnumApplication) \
  X(SKF_DeleteApplication) \
  X(SKF_OpenApplication) \
  X(SKF_CloseApplication) \
  X(SKF_CreateFile) \
  X(SKF_DeleteFile) \
  X(SKF_EnumFiles) \
  X(SKF_GetFileInfo) \
  X(SKF_ReadFile) \
  X(SKF_WriteFile) \
  X(SKF_CreateContainer) \
  X(SKF_DeleteContainer) \
  X(SKF_OpenContainer) \
  X(SKF_CloseContainer) \
  X(SKF_EnumContainer) \
  X(SKF_GetContainerType) \
  X(SKF_ImportCertificate) \
  X(SKF_ExportCertificate) \
  X(SKF_GenRandom) \
  X(SKF_GenExtRSAKey) \
  X(SKF_GenRSAKeyPair) \
  X(SKF_ImportRSAKeyPair) \
  X(SKF_RSASignData) \
  X(SKF_RSAVerify) \
  X(SKF_RSAExportSessionKey) \
  X(SKF_ExtRSAPubKeyOperation) \
  X(SKF_ExtRSAPriKeyOperation) \
  X(SKF_GenECCKeyPair) \
  X(SKF_ImportECCKeyPair) \
  X(SKF_ECCSignData) \
  X(SKF_ECCVerify) \
  X(SKF_ECCExportSessionKey) \
  X(SKF_ExtECCEncrypt) \
  X(SKF_ExtECCDecrypt) \
  X(SKF_ExtECCSign) \
  X(SKF_ExtECCVerify) \
  X(SKF_GenerateAgreementDataWithECC) \
  X(SKF_GenerateAgreementDataAndKeyWithECC) \
  X(SKF_GenerateKeyWithECC) \
  X(SKF_ExportPublicKey) \
  X(SKF_ImportSessionKey) \
  X(SKF_CUSTOM_ImportSymmKey) \
  X(SKF_CUSTOM_ImportSessionKey) \
  X(SKF_SetSymmKey) \
  X(SKF_EncryptInit) \
  X(SKF_Encrypt) \
  X(SKF_EncryptUpdate) \
  X(SKF_EncryptFinal) \
  X(SKF_DecryptInit) \
  X(SKF_DecryptUpdate) \
  X(SKF_DecryptFinal) \
  X(SKF_Decrypt) \
  X(SKF_DigestInit) \
  X(SKF_DigestUpdate) \
  X(SKF_DigestFinal) \
  X(SKF_Digest) \
  X(SKF_MacInit) \
  X(SKF_MacUpdate) \
  X(SKF_MacFinal) \
  X(SKF_Mac) \
  X(SKF_CloseHandle) \
  X(SKF_GenerateKey) \
  X(SKF_ECCExportSessionKeyByHandle) \
  X(SKF_RSAExportSessionKeyByHandle) \
  X(SKF_PrvKeyDecrypt) \
  X(SKF_RSAPrvKeyDecrypt) \
  /* end of list */

/* Pointer types for the provider table (pSKF_EnumDev, ...), one per entry
 * point, derived from the prototypes above so the two can never disagree. */
#define SKF_DECLARE_POINTER_TYPE(name) typedef __typeof__(&name) p##name;
SKF_PROVIDER_SLOTS(SKF_DECLARE_POINTER_TYPE)
#undef SKF_DECLARE_POINTER_TYPE

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* SKF_H */
