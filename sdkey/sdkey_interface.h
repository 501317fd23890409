/* Device interface of the SD key, used by its SKF objects: list cards, open
 * and close one, exchange one APDU for its answer, and read or write the
 * card's key store. Results are SKF codes (SAR_*). */
#ifndef KESTREL_SDKEY_INTERFACE_H
#define KESTREL_SDKEY_INTERFACE_H

#ifndef SKF_NATURAL_ALIGN
#define SKF_NATURAL_ALIGN 1
#endif
#include "skf.h"

#include <stdint.h>

#include "transport/sdsc_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Names of the cards found (their mount points) as a multi-string.
 * *pListLen: capacity of pDevsList on entry (a NULL list asks for the size),
 * length of the list on return. 0 with at least one card; SAR_NO_DEVICE_ERR
 * and length 0 without; SAR_BUFFER_TOO_SMALL with the needed length when the
 * list does not fit. */
KESTREL_API int get_devlist(char* pDevsList, ULONG* pListLen);
/* The same search; gives the number of cards found (0 with *pListLen = 0). */
KESTREL_API int get_orgdevList(char* pDevsList, ULONG* pListLen);
/* Connects the named card; 0 and the channel handle, or the transport's
 * status (0x0F0000xx) and -1 (also -1 for a null name). */
KESTREL_API int open_device(const char* devName, int* devHandle);
KESTREL_API int close_device(int devHandle);
/* Sends one APDU and returns response data followed by SW1 SW2.
 * *pRecvLen: capacity of pRecvData on entry (0 stands for 8192, the largest
 * answer the card can gather), length of the answer on return.
 * Results: 0; SAR_INVALIDPARAMERR; SAR_TRANSMIT_ERR when a package could not
 * be sent; SAR_BUFFER_TOO_SMALL when the answer exceeds 8192 bytes or the
 * buffer; SAR_UNKNOWNERR for an answer packet of unknown kind; 0x0A000055
 * when the next answer piece could not be fetched; for key-store requests of
 * the card SAR_READFILEERR / SAR_WRITEFILEERR, 0x0A000056 (zero length) and
 * 0x0A000057 (unknown kind). A key-store request of the card is answered
 * with the offset and the status word the element gave, not a made-up 90 00.
 * On SAR_BUFFER_TOO_SMALL *pRecvLen is the length needed (0 when the answer
 * exceeds 8192 bytes); on other failures it is 0, or the length of what a
 * multi-package exchange received before it failed. The card is held for the
 * whole exchange, so threads and processes sharing it never interleave. */
KESTREL_API int transmit_apdu(int hDevice, const BYTE* pSendData, ULONG SendLen, BYTE* pRecvData, ULONG* pRecvLen);

/* Direct access to the key store: a flat byte space over the hidden area. */
KESTREL_API int sd_readKey(int hDev, uint64_t keyOffset, BYTE* pKeydata, uint64_t keyLen);
KESTREL_API int sd_writeKey(int hDev, uint64_t keyOffset, const BYTE* pKeydata, uint64_t keyLen);
/* Fills a key-store range with one byte value; 0 or -1. */
KESTREL_API int ClearKey(int handle, BYTE fill, int64_t keyOffset, int64_t keyLen);

/* Big-endian conversion of 1, 2 or 4 bytes. */
KESTREL_API int big_intToByte(ULONG value, int width, BYTE* out);
KESTREL_API ULONG big_bytesToInt(const BYTE* bytes, int width);

#ifdef __cplusplus
}
#endif

#endif
