/* Transport of the SD key: the command-file channel, discovery, connection
 * and control commands, the hidden area and the APDU transfer forms.
 * Results are 0 or one of the SDSC_ERR_* codes below. */
#ifndef KESTREL_SDSC_TRANSPORT_H
#define KESTREL_SDSC_TRANSPORT_H

#include <stdint.h>

#if defined(__GNUC__)
/* Marks each declared function for export with default visibility on GCC-compatible compilers, so
   the library can be built with hidden visibility and still export this interface; on other
   compilers it expands to nothing. */
#define KESTREL_API __attribute__((visibility("default")))
#else
#define KESTREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Success is the plain value 0, so callers can test any result below against zero without naming
   the codes. */
#define SDSC_OK 0
/* Every failure code carries 0x0F in its top byte, so none of them can equal SDSC_OK. */
#define SDSC_ERR_PARAM 0x0F000001
#define SDSC_ERR_GENERAL 0x0F000002
#define SDSC_ERR_MEMORY 0x0F000003
#define SDSC_ERR_BUFFER 0x0F000004
#define SDSC_ERR_IO 0x0F000005
#define SDSC_ERR_NOT_SE 0x0F000006
#define SDSC_ERR_NO_MARKER 0x0F000007
#define SDSC_ERR_FOREIGN 0x0F000008
#define SDSC_ERR_C1 0x0F00000B
#define SDSC_ERR_NO_FILE 0x0F00000C
/* The two codes below sit in a higher 0x0FF prefix than the numbered failures above. */
#define SDSC_ERR_STATE_BASE 0x0FF00000
#define SDSC_ERR_NO_ANSWER 0x0FFF0001

#define KEY_COS_SEM 591073716

/* Sector I/O */
KESTREL_API int SDSCWriteCommand(int handle, uint64_t offset, const uint8_t* data, uint32_t length);
/* Takes exactly the same arguments as SDSCWriteCommand, so callers can switch between the two
   write forms without changing their call. */
KESTREL_API int SDSCWriteCommand_WXT(int handle, uint64_t offset, const uint8_t* data, uint32_t length);
/* Unlike the write forms, takes the length by pointer and adds a check flag. */
KESTREL_API int SDSCReadCommand(int handle, uint64_t offset, int check, uint8_t* buffer, uint32_t* length);
KESTREL_API int SDSCWinCreateFile(const char* path, int* handle);

/* Process state and the device list */
KESTREL_API int SDSCInitGlobal(void);
KESTREL_API int SDSCDestroyGlobal(void);
KESTREL_API int SDSCInitParams(void);
KESTREL_API int SDSCDestroyParams(void);
/* Stores a handle together with its path, semaphore id and command address; SDSCGetDevInfo and
   SDSCGetDevSem read those values back by handle. */
KESTREL_API int SDSCSaveDevInfo(const char* path, int handle, int semid, uint64_t cmdAddress);
KESTREL_API int SDSCGetDevInfo(int handle, uint64_t* scioType, uint64_t* cmdAddress);
KESTREL_API int SDSCGetDevSCIOType(int handle, uint64_t* scioType);
KESTREL_API int SDSCSaveDevSCIOType(int handle, uint64_t scioType);
KESTREL_API int SDSCGetDevSem(int handle, int* semid);
KESTREL_API int SDSCSaveDevWaitFlag(int semid, int flag);
KESTREL_API int SDSCReleaseDevNode(int handle);
KESTREL_API int SDSCDestroyDevList(void);
KESTREL_API int SDSCSaveAllDevs(const char* devs);
KESTREL_API int SDSCGetAllDevs(char* buffer, uint32_t* length);
/* Returns the frame number directly as a 16-bit value instead of a 0-or-error result. */
KESTREL_API uint16_t SDSCGetFrameNum(void);
KESTREL_API int SDSCGetSCIOType(int handle, uint64_t* scioType);
KESTREL_API int SDSCGetVersion(char* buffer, uint32_t* length);

/* Locking */
KESTREL_API int InitSem(int key, int* semid);
KESTREL_API int DestorySem(int semid);
KESTREL_API int SDSCWaitSem(int semid);
KESTREL_API int SDSCReleaseSem(int semid);
/* Begin and end are declared as a pair working on the same handle. */
KESTREL_API int SDSCBeginTransaction(int handle);
KESTREL_API int SDSCEndTransaction(int handle);

/* Connection and control */
KESTREL_API int SDSCConnectDev(const char* name, int* handle);
KESTREL_API int SDSCDisconnectDev(int handle);
/* Reports the answer-to-reset through a buffer plus an in/out length, the same buffer-and-length
   shape used by the other readers in this header. */
KESTREL_API int SDSCResetCard(int handle, uint8_t* atr, uint32_t* atrLength);
KESTREL_API int SDSCResetController(int handle, int mode);
KESTREL_API int SDSCGetFlashID(int handle, uint8_t* buffer, uint32_t* length);
KESTREL_API int SDSCGetFirmwareVer(int handle, uint8_t* buffer, uint32_t* length);

/* Hidden area */
KESTREL_API int SDHAReadData(int handle, uint32_t firstBlock, uint32_t length, uint8_t* buffer, uint32_t* outLength);
KESTREL_API int SDHAWriteData(int handle, uint32_t firstBlock, const uint8_t* data, uint32_t length);
/* Reports the size through one 32-bit value plus a separate byte. */
KESTREL_API int SDHAGetHASize(int handle, uint32_t* size, uint8_t* second);
KESTREL_API int CheckBindAddrrNum(int handle);

/* Discovery */
KESTREL_API int SDSCListDevs(char* list, uint32_t* length, uint32_t* count);
/* Every enumerator here shares one shape: a text list, its length in and out, and a count. */
KESTREL_API int SDSCEnumDevsByMountFS(char* list, uint32_t* length, uint32_t* count);
KESTREL_API int SDSCFileAccess(const char* mountPoint);
KESTREL_API int SDSCAddressAccess(const char* deviceNode, uint64_t* cmdAddress);
KESTREL_API int SDSCEnumDevs(char* list, uint32_t* length, uint32_t* count);

/* APDU transfer */
KESTREL_API int SDSCTransmitEx(int handle, const uint8_t* apdu, uint32_t apduLength, int longCommand,
                               uint8_t* response, uint32_t* responseLength);
/* Unlike SDSCTransmitEx, which returns one response buffer, this form hands back the data and a
   16-bit status word separately. */
KESTREL_API int SDSCTransmit(int handle, const uint8_t* apdu, uint32_t apduLength, int longCommand,
                             uint8_t* data, uint32_t* dataLength, uint16_t* statusWord);
KESTREL_API int SDSCTransmitSpecialEx(int handle, const uint8_t* apdu, uint32_t apduLength, int longCommand,
                                      uint8_t* response, uint32_t* responseLength);
/* Has the same split data-and-status-word outputs as SDSCTransmit, paired with
   SDSCTransmitSpecialEx in the same way. */
KESTREL_API int SDSCTransmitSpecial(int handle, const uint8_t* apdu, uint32_t apduLength, int longCommand,
                                    uint8_t* data, uint32_t* dataLength, uint16_t* statusWord);

#ifdef __cplusplus
}
#endif

#endif
