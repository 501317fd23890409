/* libzel: the crypto-service platform SDK stand-in. Every call returns a
 * 32-bit result code (zel_codes.h), 0 for success; ZEL_ErrMessage gives its
 * text. Records are byte-packed. Text fields are NUL-terminated. */
#ifndef ZEL_H
#define ZEL_H

#include <stdint.h>

#include "zel_codes.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define ZEL_API
#else
#define ZEL_API __attribute__((visibility("default")))
#endif

#pragma pack(push, 1)
typedef struct { char cspID[32]; char ecmID[32]; char IP[32]; uint16_t Port; } CSPS_INFO;
typedef struct { uint32_t appType; char appAccount[64]; char cspID[32]; } APP_INFO;
typedef struct { char phoneNumber[16]; char authData[64]; } AUTH_INFO;
typedef struct { char spmID[64]; char manufacturer[64]; char issuer[64]; char gmt0016Version[8]; } SPM_INFO;
typedef struct { char keyTag[128]; uint32_t keySN; uint32_t keyLen; } KEY_ID;
typedef struct { unsigned char random[2]; unsigned char hash[2]; unsigned char authMAC[4]; } KEY_AUTH_INFO;
typedef struct { int32_t groupMembersCnt; APP_INFO* groupMembers; } GROUP_MEMBERS;
typedef struct { char groupID[64]; char createTime[64]; char groupName[17]; } GROUP_INFO;
typedef struct { int32_t groupCnt; GROUP_INFO* groupInfoList; } GROUP_INFOS;
typedef struct { int32_t applyCnt; char lastTime[32]; } GROUP_RESTRICT;
typedef struct { APP_INFO appInfo; char applyTime[32]; } APPLY_RECORD;
typedef struct { int32_t recordCnt; APPLY_RECORD* applyRecordList; } APPLY_RECORDS;
typedef struct { char cspID[32]; int32_t blockLen; unsigned char* key_block; } BLOCK_INFO;
typedef struct { int32_t blockCnt; BLOCK_INFO* blockInfoList; } BLOCK_INFOS;
typedef struct { char keyTag[128]; char keySouce[256]; uint32_t totalKeySize; uint32_t usedKeySize; } SPM_KEY_INFO;
typedef struct {
  char clientName[32]; char clientVersion[32]; char identityCodeID[128]; char identityCode[16];
  char imgCodeID[128]; char imgCode[16]; uint32_t imgLen; unsigned char* img;
} USER_VERIFICATION_INFO;
typedef struct {
  char phoneNumber[16]; char mail[64]; uint32_t sex; char nickname[32]; char birthday[16]; char city[32];
  char newPasswd[32];
} USER_INFO;
typedef struct {
  char appName[32]; int32_t keyLen; char softkeyPath[256]; char adminPin[16]; uint32_t adminPinRetryCount;
  char userPin[16]; uint32_t userPinRetryCount;
} FILLKEY_ITEM;
typedef struct { char orgCode[64]; char orgName[64]; int32_t status; } USER_ORG_STATUS;
typedef struct { int32_t orgCnt; USER_ORG_STATUS* orgStatusList; } USER_ORG_STATUSES;
typedef struct { unsigned char major; unsigned char minor; unsigned char build; char revision[128]; } SDK_VERSION;
typedef struct { SDK_VERSION version; char manufacturer[64]; char reserved[64]; } SDK_INFO;
#pragma pack(pop)

typedef enum { REAL_TIME = 1, NON_REAL_TIME = 2, VPN = 3, VPN_H3C = 4 } BUSSINESS_TYPE;
typedef void* ZEL_KEY_HANDLE;
typedef void (*ZEL_EXCEPTION_HANDLER)(int code, unsigned int keySN);

/* Settings by name (see README). Values are copied. */
ZEL_API unsigned int ZEL_Custom(const char* name, const char* value);
/* *len: room in value on entry, text length without NUL on return. */
ZEL_API unsigned int ZEL_GetCustom(const char* name, char* value, unsigned int* len);
ZEL_API unsigned int ZEL_SetKeyFilePath(const char* path);
ZEL_API unsigned int ZEL_SetExceptionHandler(ZEL_EXCEPTION_HANDLER handler);

/* Opens the medium chosen by "UkeyType" with the PIN in auth, and checks
 * that the platform answers. */
ZEL_API unsigned int ZEL_Init(const CSPS_INFO* platform, const APP_INFO* app, const AUTH_INFO* auth);
ZEL_API unsigned int ZEL_Finish(void);
ZEL_API unsigned int ZEL_GetSPMInfo(SPM_INFO* info);

/* Network authentication; token receives at most *tokenLen bytes with NUL. */
ZEL_API unsigned int ZEL_Auth(char* token, unsigned int* tokenLen, unsigned int* validSeconds);
ZEL_API unsigned int ZELN_Auth_pubkey(char* token, unsigned int* tokenLen, unsigned int* validSeconds);
/* The same in two steps: the challenge, then the signed answer. */
ZEL_API unsigned int ZELI_Auth1(char keyTag[128], unsigned int* keySN, unsigned char randomB[32]);
ZEL_API unsigned int ZELI_Auth2(char* token, unsigned int* tokenLen, unsigned int* validSeconds);

ZEL_API unsigned int ZEL_ApplyKeyWithSessionID(const char* token, int businessType, const APP_INFO* peer,
                                               const char* sessionID, int role, unsigned int keyLen,
                                               ZEL_KEY_HANDLE* key);
ZEL_API unsigned int ZELN_ApplyKeyWithSessionID_pubkey(const char* token, int businessType, const APP_INFO* peer,
                                                       const char* sessionID, int role, unsigned int keyLen,
                                                       ZEL_KEY_HANDLE* key);
ZEL_API unsigned int ZEL_ApplyKeyWithKeyID(const char* token, const KEY_ID* keyID, const KEY_AUTH_INFO* auth,
                                           ZEL_KEY_HANDLE* key);
ZEL_API unsigned int ZELN_ApplyKeyWithKeyID_pubkey(const char* token, const KEY_ID* keyID,
                                                   const KEY_AUTH_INFO* auth, ZEL_KEY_HANDLE* key);
ZEL_API unsigned int ZEL_GetAvailableSPMKey(int reserved, KEY_ID* keyID, ZEL_KEY_HANDLE* key);
ZEL_API unsigned int ZEL_GetKeyID(ZEL_KEY_HANDLE key, KEY_ID* keyID);
ZEL_API unsigned int ZEL_ExportKey(ZEL_KEY_HANDLE key, unsigned char* out, unsigned int* len);
ZEL_API unsigned int ZEL_DestoryKey(ZEL_KEY_HANDLE key);

ZEL_API unsigned int ZEL_CreateGroupAndApplyKey(const char* token, unsigned int keyLen, const GROUP_MEMBERS* members,
                                                char groupID[64], ZEL_KEY_HANDLE* key);
ZEL_API unsigned int ZEL_ApplyKeyWithGroupID(const char* token, const char* groupID, ZEL_KEY_HANDLE* key);
ZEL_API unsigned int ZELN_ApplyKeyWithGroupID_pubkey(const char* token, const char* groupID, ZEL_KEY_HANDLE* key);
ZEL_API unsigned int ZEL_CreateGroup(const char* token, const char* alias, const GROUP_MEMBERS* members,
                                     char groupID[64]);
/* kind "owner" or "join"; *groups is freed with ZEL_Free(p, "GROUP_INFOS", 0). */
ZEL_API unsigned int ZEL_FindGroups(const char* token, const char* kind, GROUP_INFOS** groups);
ZEL_API unsigned int ZEL_DeleteGroup(const char* token, const char* groupID);
/* op 0 adds the members, 1 removes them. */
ZEL_API unsigned int ZEL_UpdateGroupMembers(const char* token, const char* groupID, int op,
                                            const GROUP_MEMBERS* members);
ZEL_API unsigned int ZEL_InquireGroupMembers(const char* token, const char* groupID, GROUP_MEMBERS** members);
/* set 0 reads the restriction into *r, 1 writes it from *r. */
ZEL_API unsigned int ZEL_GroupExtraRestrict(const char* token, const char* groupID, int set, GROUP_RESTRICT* r);
/* filter 0 all, 1 newest per member, 2 oldest per member. */
ZEL_API unsigned int ZEL_InquireApplyRecordsWithGroupID(const char* token, const char* groupID, int filter,
                                                        APPLY_RECORDS** records);

/* One-shot SM4. mode = (chaining << 4) | padding: chaining 0 ECB, 1 CBC
 * (zero IV); padding 0 zeros, 1 PKCS7. A key handle wins over the key
 * bytes; with a handle the work is done on the medium. *outLen: room on
 * entry, bytes written on return. */
ZEL_API unsigned int ZEL_EncryptUpdate(const unsigned char* key, ZEL_KEY_HANDLE handle, int mode, int reserved,
                                       const unsigned char* in, unsigned int inLen, unsigned char* out,
                                       unsigned int* outLen);
ZEL_API unsigned int ZEL_DecryptUpdate(const unsigned char* key, ZEL_KEY_HANDLE handle, int mode, int reserved,
                                       const unsigned char* in, unsigned int inLen, unsigned char* out,
                                       unsigned int* outLen);
/* Encrypts for the medium serverID under a fresh platform key; the output
 * carries the key's identity and is at most inLen + 256 bytes. */
ZEL_API unsigned int ZEL_EncryptWithWrap(int reserved, const char* serverID, const unsigned char* in,
                                         unsigned int inLen, unsigned char* out, unsigned int* outLen);
ZEL_API unsigned int ZEL_DecryptWithWrap(int reserved, const unsigned char* in, unsigned int inLen,
                                         unsigned char* out, unsigned int* outLen);

ZEL_API unsigned int ZEL_GenRandom(unsigned char* out, unsigned int len, int allowSoftware);
/* SM3 of the data; with a key handle or key bytes the digest is then
 * encrypted under that key (SM4-ECB), so only holders of the key can make
 * or check it. */
ZEL_API unsigned int ZEL_Digest(ZEL_KEY_HANDLE handle, const unsigned char* key, const unsigned char* in,
                                unsigned int inLen, unsigned char* out, unsigned int* outLen);
/* The first 4 bytes of the keyed digest over serverID || random || hash. */
ZEL_API unsigned int ZEL_CalcKeyAuthMAC(const unsigned char* key, ZEL_KEY_HANDLE handle, const char* serverID,
                                        const unsigned char random[2], const unsigned char* hash,
                                        unsigned char authMAC[4]);

ZEL_API unsigned int ZEL_GetPlatformPublicKey(const CSPS_INFO* platform, unsigned char* pubkey, unsigned int* len);
ZEL_API unsigned int ZELN_ExportPubkey(int sign, unsigned char* out, unsigned int* len);
/* accountType "username": passwd is sent encrypted to pubkey (64 bytes x||y). */
ZEL_API unsigned int ZEL_UserRegister(const CSPS_INFO* platform, const char* accountType, const char* account,
                                      const char* passwd, const USER_VERIFICATION_INFO* verify,
                                      const unsigned char* pubkey, unsigned int pubkeyLen, char* userToken,
                                      unsigned int* userTokenLen);
ZEL_API unsigned int ZEL_UserLogin(const CSPS_INFO* platform, const char* accountType, const char* account,
                                   const char* passwd, const USER_VERIFICATION_INFO* verify,
                                   const unsigned char* pubkey, unsigned int pubkeyLen, char* userToken,
                                   unsigned int* userTokenLen);
ZEL_API unsigned int ZEL_UserTokenCheck(const CSPS_INFO* platform, const char* userToken);
ZEL_API unsigned int ZEL_ProbePlatform(const CSPS_INFO* platform, char* address, unsigned int* len);
ZEL_API unsigned int ZELN_Test(int item);

/* Not offered by this stand-in: they answer ZEL_ERR_UNSUPPORTED. */
ZEL_API unsigned int ZEL_Unbind(const char* token);
ZEL_API unsigned int ZELN_ReportPubkey(const char* token);
ZEL_API unsigned int ZELN_CheckSPMKey(unsigned int startSN, long length, unsigned int* newSN);
ZEL_API unsigned int ZELN_ReportKeySN(const char* token);
ZEL_API unsigned int ZEL_GetSPMKeyInfo(SPM_KEY_INFO* info);
ZEL_API unsigned int ZEL_FillKey(const char* userToken, int flag, const FILLKEY_ITEM* item, const CSPS_INFO* server,
                                 int* filledLen);
ZEL_API unsigned int ZEL_ReFillKey(const char* userToken, int mode, int lengthKB, int* filledLen);
ZEL_API unsigned int ZEL_UserUnRegister(const CSPS_INFO* platform, const char* userToken);
ZEL_API unsigned int ZEL_UserGetInfo(const CSPS_INFO* platform, const char* userToken, USER_INFO* info);
ZEL_API unsigned int ZEL_UserUpdateInfo(const CSPS_INFO* platform, const char* userToken, const USER_INFO* info);
ZEL_API unsigned int ZEL_UserGetImgCode(const CSPS_INFO* platform, USER_VERIFICATION_INFO* verify);
ZEL_API unsigned int ZEL_UserGetVerifyCode(const CSPS_INFO* platform, const char* receiver, int kind);
ZEL_API unsigned int ZEL_UserJoinOrganization(const CSPS_INFO* platform, const char* userToken, const char* orgCode);
ZEL_API unsigned int ZEL_UserSearchOrganization(const CSPS_INFO* platform, const char* userToken,
                                                USER_ORG_STATUSES** orgs);
ZEL_API unsigned int ZEL_GetBindStatus(const char* token, int* status);
ZEL_API unsigned int ZEL_ApplyKeyWithSessionIDandBlock(const char* token, int businessType, const APP_INFO* peer,
                                                       const char* sessionID, int role, unsigned int keyLen,
                                                       BLOCK_INFOS* blocks, ZEL_KEY_HANDLE* key);
ZEL_API unsigned int ZEL_CreateGroupAndApplyKeyWithBlock(const char* token, unsigned int keyLen,
                                                         const GROUP_MEMBERS* members, char groupID[64],
                                                         BLOCK_INFOS** blocks, ZEL_KEY_HANDLE* key);
ZEL_API unsigned int ZEL_ApplyKeyWithGroupIDandBlock(const char* token, const char* groupID, BLOCK_INFO* block,
                                                     ZEL_KEY_HANDLE* key);

ZEL_API unsigned int ZEL_GetSDKVersion(SDK_INFO* info);
ZEL_API unsigned int ZEL_GetSDKInnerVersion(char* out, unsigned int* len);
ZEL_API unsigned int ZELI_GetSEProvider(int* provider);
ZEL_API const char* ZEL_ErrMessage(unsigned int code);
/* Frees a record the SDK allocated: "GROUP_MEMBERS", "APPLY_RECORDS",
 * "GROUP_INFOS", "USER_ORG_STATUSES", "BLOCK_INFO", "BLOCK_INFOS". */
ZEL_API unsigned int ZEL_Free(void* p, const char* type, int reserved);

#ifdef __cplusplus
}
#endif

#endif
