// Physical drive 0 of the FAT volume layer: the secure area of the connected
// key, through the adaptor. Every caller holds the library's API lock.
#include <cstdint>

#include "adaptor.h"
#include "diskio.h"
#include "harbor_log.h"

#define HARBOR_DISK_API __attribute__((visibility("default")))

namespace {

constexpr unsigned kSectorSize = 512;

// The adaptor addresses sectors with 32 bits; a range that does not fit is
// refused rather than wrapped.
bool fits_32(LBA_t sector, UINT count) {
  return static_cast<uint64_t>(sector) + count <= 0xFFFFFFFFull;
}

}  // namespace

extern "C" {

HARBOR_DISK_API DSTATUS disk_status(BYTE pdrv) {
  if (pdrv != 0) return STA_NODISK;
  return 0;
}

HARBOR_DISK_API DSTATUS disk_initialize(BYTE pdrv) {
  if (pdrv != 0) return STA_NODISK;
  HLOG_D("disk_initialize pdrv:%d", pdrv);
  alignas(16) unsigned char sector[kSectorSize];
  if (adaptor_device_read(sector, 0, 1) != 0) return STA_NODISK;
  HLOG_I("disk_initialize: the last two byte is :byte[0]:%0x,byte[1]:%0x", sector[510], sector[511]);
  return 0;
}

HARBOR_DISK_API DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
  if (pdrv != 0) {
    if (pdrv > 2) HLOG_E("disk_read default err");
    return RES_PARERR;
  }
  if (!fits_32(sector, count)) return RES_PARERR;
  int res = adaptor_device_read(buff, static_cast<unsigned>(sector), count);
  if (res != 0) {
    HLOG_E("adaptor_device_read err: res:%d,sector:%u,count:%u", res, static_cast<unsigned>(sector),
           count);
    return RES_ERROR;
  }
  return RES_OK;
}

HARBOR_DISK_API DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
  if (pdrv != 0) return RES_PARERR;
  if (!fits_32(sector, count)) return RES_PARERR;
  int ret = adaptor_device_write(buff, static_cast<unsigned>(sector), count);
  if (ret != 0) {
    HLOG_E("adaptor_device_write err: ret:%d,sector:%u,count:%u", ret, static_cast<unsigned>(sector),
           count);
    return RES_ERROR;
  }
  return RES_OK;
}

HARBOR_DISK_API DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
  if (pdrv != 0) return RES_ERROR;
  HLOG_V("disk_ioctl: pdrv:%d ,cmd:%d\n", pdrv, cmd);
  switch (cmd) {
    case CTRL_SYNC:
      return RES_OK;  // every write already went to the device
    case GET_SECTOR_COUNT: {
      if (buff == nullptr) return RES_PARERR;
      unsigned count = hal_get_capacity();
      if (count == 0) return RES_ERROR;
      *static_cast<LBA_t*>(buff) = count;
      HLOG_I("hal_get_capacity:%u \n", count);
      return RES_OK;
    }
    case GET_SECTOR_SIZE:
      if (buff == nullptr) return RES_PARERR;
      *static_cast<WORD*>(buff) = kSectorSize;
      HLOG_I("GET_SECTOR_SIZE:%d", static_cast<int>(kSectorSize));
      return RES_OK;
    case GET_BLOCK_SIZE:
      if (buff == nullptr) return RES_PARERR;
      *static_cast<DWORD*>(buff) = 1;
      HLOG_I("GET_BLOCK_SIZE:%d", 1);
      return RES_OK;
    case GET_MAX_RUN:
      // The adaptor cuts any run into the pieces the secure disk takes.
      if (buff == nullptr) return RES_PARERR;
      *static_cast<DWORD*>(buff) = 0xFFFFFFFFu;
      return RES_OK;
    default:
      return RES_ERROR;
  }
}

// Every time stamp the volume layer writes: 2020-11-02 15:00:00.
DWORD get_fattime(void) { return FAT_FIXED_FATTIME; }

}  // extern "C"
