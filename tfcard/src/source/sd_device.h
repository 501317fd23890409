// Device layer of the secure TF card: the interface file "RUVEV.SCT" on the
// card's mounted volume, its sector channel (hidden-area sectors, capacity,
// access state, logout) and its APDU channel to the secure element (serial
// number, random bytes, PIN verification under a DES session key).
//
// Sector-channel functions return 0 on success; 1 reading the response
// failed; 2 writing a state or logout request failed; 3 a byte count that is
// not a multiple of 512; 4 no valid receive marker after the retries; 5 no
// card, or the open failed; -1 out of memory; an errno value otherwise.
// APDU functions return 1 on success and 0 on failure with errno set to one
// of the SD_ERR_* values.
//
// No locking: a handle is used by one thread at a time (libCitadel holds its
// API lock around every call).
#ifndef CITADEL_SD_DEVICE_H
#define CITADEL_SD_DEVICE_H

#include <pthread.h>

#include "citadel_des.h"

#define CITADEL_API __attribute__((visibility("default")))

#define SD_ERR_INVALID_HANDLE 0xE000D003u
#define SD_ERR_BUFFER_TOO_SMALL 0xE000D009u
#define SD_ERR_NO_PIN 0xE000D007u
#define SD_ERR_PIN_WRONG 0xE000D008u
#define SD_ERR_PIN_BLOCKED 0xE000D013u
#define SD_ERR_COMM 0x80090020u

#define SD_INTERFACE_SIZE 98304
#define SD_SECTOR_CHANNEL_OFFSET 32768
#define SD_LIST_SIZE 256
#define SD_PATH_SIZE 256

#ifdef __cplusplus
extern "C" {
#endif

CITADEL_API extern char g_Interface_file[13];
CITADEL_API extern BYTE g_Package_SndFalg[8];
CITADEL_API extern BYTE g_Package_RcvFalg[8];
// PIN text for ValidateUserPin_pri; set only by host programs.
CITADEL_API extern char* g_szPwd;

CITADEL_API int sd_CommInit(const BYTE* sendMarker, const BYTE* recvMarker, const char* fileName);
CITADEL_API int sd_EnumDevice(char** list, unsigned* len);
CITADEL_API int sd_OpenDevice(char* mountDir, int* handle);
CITADEL_API int sd_CloseDevice(int handle);
CITADEL_API int sd_CheckDevice(int handle);
CITADEL_API int sd_GetCapcity(int handle, unsigned* sectors);
CITADEL_API int sd_ReadData(int handle, unsigned lba, unsigned bytes, BYTE* out);
CITADEL_API int sd_WriteData(int handle, unsigned lba, unsigned bytes, const BYTE* in);
CITADEL_API int sd_GetAccessState(int handle, BYTE* state);
CITADEL_API int sd_Logout(int handle);
CITADEL_API void sd_Free(void* p);

// Writes one request sector (command, parameter, count) to the sector channel.
CITADEL_API int SendRequest(int handle, BYTE command, unsigned parameter, unsigned short count);
// Reads `sectors` response sectors and checks the receive marker (0, 1 or 4).
CITADEL_API int ReceiveResp(int handle, BYTE* response, int sectors);
// Request and response with up to six exchanges while the marker is wrong.
CITADEL_API int SendCmd_pri(int handle, BYTE command, unsigned short count, int responseSectors,
                            unsigned parameter, BYTE* response);
// Whole sectors at the channel's offset (channel 0: sector channel, 1: APDU).
CITADEL_API int LogicWrite_pri(int handle, int channel, int sectors, const BYTE* buffer);
CITADEL_API int LogicRead_pri(int handle, int channel, int sectors, BYTE* buffer);
CITADEL_API int OpenDevice_pri(const char* path, int* handle);
CITADEL_API int CloseDevice_pri(int handle);

// One APDU frame (one sector) out, the answer frame back. Bit 16 of flags:
// a single attempt; otherwise up to six.
CITADEL_API int SendApduCmd_pri(int handle, const BYTE* request, BYTE* response, unsigned flags,
                                unsigned waitMicroseconds);
// Decodes an answer frame: 1 when the status word is 90 00; *sw gets it.
CITADEL_API int GetAPDUDataA(const BYTE* response, BYTE* out, unsigned* outLen, unsigned short* sw);
CITADEL_API int Device_GetSerialNum(int handle, BYTE* out, unsigned outLen);
CITADEL_API int Device_GenRadom(int handle, unsigned n, BYTE* out);
CITADEL_API int EncryptKey_pri(int handle, BYTE* block, unsigned len);
CITADEL_API int Device_ValidatePin_pri(int handle, const char* pin, unsigned* retries);
CITADEL_API int ValidateUserPin_pri(int handle);

CITADEL_API int Create_Mutex(pthread_mutex_t** mutex, void* unused);
CITADEL_API int Lock_Mutex(pthread_mutex_t* mutex);
CITADEL_API int Unlock_Mutex(pthread_mutex_t* mutex);
CITADEL_API int Destroy_Mutex(pthread_mutex_t* mutex);

CITADEL_API void w2uc_pri(unsigned short value, BYTE* out);
CITADEL_API void dw2uc_pri(unsigned value, BYTE* out);
CITADEL_API unsigned short uc2w_pri(const BYTE* in);
CITADEL_API unsigned uc2dw_pri(const BYTE* in);
CITADEL_API void ReverseData_pri(BYTE* data, unsigned len);

#ifdef __cplusplus
}
#endif

#endif
