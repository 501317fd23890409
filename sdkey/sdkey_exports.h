/* The SD key's packet framing, middle layer and key store as plain C entry
 * points: building and reading the secure element's packets, single packets
 * to a card, and block-level access to the card's key store. The SKF layer
 * and transmit_apdu (sdkey_interface.h) sit on the same implementation. */
#ifndef KESTREL_SDKEY_EXPORTS_H
#define KESTREL_SDKEY_EXPORTS_H

#ifndef SKF_NATURAL_ALIGN
#define SKF_NATURAL_ALIGN 1
#endif
#include "skf.h"

#include <stdbool.h>
#include <stdint.h>

#include "transport/sdsc_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* State of one command sent in several packages: 9 bytes, no padding. */
typedef struct t_MultiHead {
  uint8_t mutlCmdHead[7]; /* first 7 bytes of the APDU */
  uint8_t P2;             /* package counter, 0 at the start */
  bool isMutil;           /* the command goes in several packages */
} t_MultiHead;

/* Framing. BuildSEData_V2 writes marker (type 1: AB, 2: 55, else AA), data
 * and LRC to oData. With type 1, multihead->isMutil and isFirst the packet
 * carries the 7 head bytes, then idataLen bytes of iData after its first 7
 * (iData then holds idataLen + 7 bytes); otherwise idataLen bytes of iData.
 * oData must hold idataLen + 9 bytes. 0, or -1 for a null pointer or a
 * packet longer than 65535 bytes. multihead may be NULL (not multi). */
KESTREL_API int BuildSEData_V2(const BYTE* iData, uint16_t idataLen, BYTE* oData, uint16_t* odataLen, int type,
                               const t_MultiHead* multihead, bool isFirst);
/* Length of the first package after the 7-byte head, by the APDU's INS; the
 * first 7 APDU bytes go to multihead->mutlCmdHead. SendData must hold at
 * least 19 bytes. 0, or -1 for a null pointer. */
KESTREL_API int GetFirstPackageLen(const BYTE* SendData, uint16_t* recvLen, t_MultiHead* multihead);
/* Interprets one answer packet of the card and continues the exchange
 * (answer pieces, key-store requests) until the answer is complete.
 * *nResLen: capacity of lpRes on entry (0 stands for 8192), length of the
 * answer on return. SKF codes as transmit_apdu; SAR_INVALIDPARAMERR for a
 * null pointer or nDataLen < 1. The card is held for the call. */
KESTREL_API int DoKeyRelate(int hDev, const BYTE* iData, int nDataLen, BYTE* lpRes, uint16_t* nResLen,
                            t_MultiHead* multihead);

/* Middle layer. GetVersion writes "00020000" and its NUL (9 bytes); -1 for
 * NULL. ListDevice: -1 for a null argument or *length < 256, else the
 * number of cards, their names in list as a multi-string, *length its
 * length (-1 when the names do not fit). */
KESTREL_API int GetVersion(char* version);
KESTREL_API int ListDevice(char* list, ULONG* length);
/* Connects the named card and queries its key-store size; the transport's
 * status (0 on success) and the handle, or -1 in *handle. */
KESTREL_API int OpenDevice(const char* name, int* handle);
KESTREL_API int CloseDevice(int handle);
/* One packet to the card and its answer packet, the card held meanwhile.
 * *answerLen: capacity of answer on entry, answer length on return. 0, or
 * -1 for a null argument, a zero length or a failed transfer. */
KESTREL_API int TransmitData(int handle, const BYTE* packet, ULONG length, BYTE* answer, ULONG* answerLen);

/* Key store. DoKeyRelateEX serves one key-store request packet of the
 * card: lpRes (2048 bytes) receives the result, *nResLen its length.
 * DoReadKey (pKeydata receives the bytes read, at most 2046),
 * DoInputKey (pKeydata holds the bytes to store) and DoClearKey serve one
 * kind each and answer the element. SKF codes: SAR_INVALIDPARAMERR for a
 * null pointer, SAR_READFILEERR / SAR_WRITEFILEERR, 0x0A000055 when the
 * element was not reached, 0x0A000056 for a zero length. multihead is not
 * used and may be NULL. */
KESTREL_API int DoKeyRelateEX(int hDev, const BYTE* iData, int nDataLen, BYTE* lpRes, uint16_t* nResLen,
                              t_MultiHead* multihead);
KESTREL_API int DoReadKey(int hDev, BYTE* pKeydata, uint64_t keyOffset, uint32_t keyLen, BYTE* lpRes,
                          uint16_t* nResLen, t_MultiHead* multihead);
KESTREL_API int DoInputKey(int hDev, const BYTE* pKeydata, uint64_t keyOffset, uint32_t keyLen, BYTE* lpRes,
                           uint16_t* nResLen, t_MultiHead* multihead);
KESTREL_API int DoClearKey(int hDev, uint64_t keyOffset, uint32_t keyLen, BYTE* lpRes, uint16_t* nResLen,
                           t_MultiHead* multihead);
/* Decodes a key-store request packet (at least 19 bytes): offset, length
 * and kind (1 read, 2 store, 0 clear, -1 unknown). 0, or -1 for a null
 * pointer or a short packet. */
KESTREL_API int GetKeyOffsetLen(const BYTE* iData, uint16_t idataLen, uint64_t* keyOffset, uint32_t* keyLen,
                                int* type);
/* Byte ranges of the key store, in 480-byte blocks: 0, or -1 for a null
 * pointer, a negative offset, a length <= 0, or a failed block transfer
 * (bytes or blocks already done stay done). */
KESTREL_API int ReadKey(int handle, BYTE* buffer, int64_t keyOffset, int64_t keyLen);
KESTREL_API int WriteKey(int handle, const BYTE* buffer, int64_t keyOffset, int64_t keyLen);
KESTREL_API int ConvertToSectorIndex(int64_t keyOffset, int64_t keyLen, int64_t* firstBlock, int64_t* lastBlock,
                                     int* firstPos, int* lastPos);

/* Key of a card's device semaphore: SHA-1 of the name, its five words
 * exclusive-or'ed. 0, or 0x0F000002 for a null argument. */
KESTREL_API int IN_SDSCGetSemSeed(const char* name, int* key);

#ifdef __cplusplus
}
#endif

#endif
