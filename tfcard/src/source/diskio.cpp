// Physical drive 0 of the FAT volume layer: the TF card's hidden area,
// through the adaptor. Every caller holds libCitadel's API lock.
#include "adaptor.h"
#include "citadel_log.h"
#include "diskio.h"

namespace {
constexpr unsigned kSectorSize = 512;
constexpr BYTE kAccessible = 2;
}  // namespace

extern "C" {

DSTATUS disk_status(BYTE pdrv) { return pdrv == 0 ? 0 : STA_NODISK; }

DSTATUS disk_initialize(BYTE pdrv) {
  if (pdrv != 0) return STA_NODISK;
  TLOG_D("disk_initialize pdrv:%d", pdrv);
  BYTE state[2] = {0, 0};
  // Not initialised as well as no disk: the volume layer then stops at once
  // instead of reading sectors the closed card will not answer.
  if (hal_get_state(state) != 0 || state[0] != kAccessible) return STA_NOINIT | STA_NODISK;
  return 0;
}

DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
  if (pdrv != 0) return RES_PARERR;
  const int res = adaptor_device_read(buff, static_cast<unsigned>(sector), count);
  if (res != 0) {
    TLOG_E("adaptor_device_read err: res:%d", res);
    return RES_ERROR;
  }
  return RES_OK;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
  if (pdrv != 0) return RES_PARERR;
  const int ret = adaptor_device_write(buff, static_cast<unsigned>(sector), count);
  if (ret != 0) {
    TLOG_E("adaptor_device_write err: ret:%d", ret);
    return RES_ERROR;
  }
  return RES_OK;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
  if (pdrv != 0) return RES_ERROR;
  TLOG_V("disk_ioctl: pdrv:%d ,cmd:%d\n", pdrv, cmd);
  switch (cmd) {
    case CTRL_SYNC:
      return RES_OK;  // every write already went to the card
    case GET_SECTOR_COUNT: {
      if (buff == nullptr) return RES_PARERR;
      const unsigned count = hal_get_capacity();
      if (count == 0) return RES_ERROR;
      *static_cast<LBA_t*>(buff) = count;
      TLOG_I("hal_get_capacity:%u \n", count);
      return RES_OK;
    }
    case GET_SECTOR_SIZE:
      if (buff == nullptr) return RES_PARERR;
      *static_cast<WORD*>(buff) = kSectorSize;
      TLOG_I("GET_SECTOR_SIZE:%d", static_cast<int>(kSectorSize));
      return RES_OK;
    case GET_BLOCK_SIZE:
      if (buff == nullptr) return RES_PARERR;
      *static_cast<DWORD*>(buff) = 1;
      TLOG_E("GET_BLOCK_SIZE:%d", 1);
      return RES_OK;
    case GET_MAX_RUN:
      // The device layer counts a transfer in 32-bit bytes; the adaptor
      // refuses anything longer.
      if (buff == nullptr) return RES_PARERR;
      *static_cast<DWORD*>(buff) = kAdaptorMaxRun;
      return RES_OK;
    default:
      return RES_ERROR;
  }
}

// Every time stamp the volume layer writes: 2020-11-02 15:00:00.
DWORD get_fattime(void) { return FAT_FIXED_FATTIME; }

}  // extern "C"
