/* Block device interface that the FAT volume layer calls. The layer does not
   define these functions: the library (or program) that links the layer
   supplies them for its medium, together with get_fattime. */
#ifndef FAT_DISKIO_H
#define FAT_DISKIO_H

#include "fat_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef BYTE DSTATUS;

typedef enum {
  RES_OK = 0,     /* done */
  RES_ERROR = 1,  /* read/write error */
  RES_WRPRT = 2,  /* write protected */
  RES_NOTRDY = 3, /* not ready */
  RES_PARERR = 4  /* invalid parameter */
} DRESULT;

/* Disk status bits */
#define STA_NOINIT 0x01  /* drive not initialised */
#define STA_NODISK 0x02  /* no medium */
#define STA_PROTECT 0x04 /* write protected */

/* disk_ioctl commands */
#define CTRL_SYNC 0        /* finish pending writes */
#define GET_SECTOR_COUNT 1 /* LBA_t: number of sectors */
#define GET_SECTOR_SIZE 2  /* WORD: bytes per sector */
#define GET_BLOCK_SIZE 3   /* DWORD: erase block size in sectors */
/* DWORD: the longest run of sectors one disk_read or disk_write accepts.
   A drive that does not answer (RES_PARERR or any other failure) is given
   runs of at most 128 sectors, the largest cluster. */
#define GET_MAX_RUN 16

DSTATUS disk_status(BYTE pdrv);
DSTATUS disk_initialize(BYTE pdrv);
DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count);
DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count);
DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff);

/* The one time stamp the libraries give every entry: 2020-11-02 15:00:00. */
#define FAT_FIXED_FATTIME 0x51627800u

/* Packed FAT time stamp for every entry written:
   bits 31-25 year-1980, 24-21 month, 20-16 day, 15-11 hour, 10-5 minute,
   4-0 seconds/2. */
DWORD get_fattime(void);

#ifdef __cplusplus
}
#endif

#endif
