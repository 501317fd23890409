/* A shared library that carries the whole FAT layer, used to see which of its
   names a library linking it can export. The drive functions are stubs. */
#include "diskio.h"

DSTATUS disk_status(BYTE pdrv) { return (DSTATUS)(pdrv ? STA_NODISK : STA_NOINIT); }
DSTATUS disk_initialize(BYTE pdrv) { return disk_status(pdrv); }
DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
  (void)pdrv, (void)buff, (void)sector, (void)count;
  return RES_NOTRDY;
}
DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
  (void)pdrv, (void)buff, (void)sector, (void)count;
  return RES_NOTRDY;
}
DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
  (void)pdrv, (void)cmd, (void)buff;
  return RES_NOTRDY;
}
DWORD get_fattime(void) { return FAT_FIXED_FATTIME; }
