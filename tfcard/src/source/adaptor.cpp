/*
 * Maps the FAT layer's sector reads and writes onto the device layer's sd_ calls through one
 * process-wide handle, which hal_device_open sets and hal_device_close drops. Reads that start at
 * LBA 0, 63 or 64 leave a copy of that sector in a cache. The total-sector count taken from the
 * LBA 63 copy decides which system sector is guarded and which templates a repair uses. A write to
 * a guarded LBA is refused unless its first bytes match the expected prefix. hal_device_init and
 * hal_device_open clear the caches, so guards and repairs only act again after the structural
 * sectors have been read anew.
 */
#include "adaptor.h"

#include <array>
#include <cstring>

#include "citadel_log.h"
#include "sd_device.h"
#include "sector_templates.h"

namespace {

// Every LBA and count here is in sectors of this size; the device layer takes bytes, so counts are
// multiplied by it before each call.
constexpr unsigned kSectorSize = 512;
// The two total-sector values, as stored at bytes 32..35 of LBA 63, that identify the two factory
// volume sizes; any other total turns off the system-sector guard and the repair.
constexpr unsigned kTotal2G = 4194241, kTotal4G = 8388545;
// The system sector of each volume size: 1119 goes with kTotal2G, 1120 with kTotal4G.
constexpr unsigned kSys2G = 1119, kSys4G = 1120;

// -1 until hal_device_open succeeds, and again after hal_device_close.
int g_hDevHandle = -1;
// Last content read from the structural sectors since the device was opened.
std::array<BYTE, kSectorSize> g_sector0{}, g_sector63{}, g_sector64{};

// Assembles bytes 32..35 of the cached LBA 63 little-endian: bytes C1 FF 3F 00 give 0x003FFFC1 =
// 4194241 = kTotal2G. Before LBA 63 has been read the cache is zero, so the result is 0.
unsigned cached_total() {
  return g_sector63[32] | (unsigned{g_sector63[33]} << 8) | (unsigned{g_sector63[34]} << 16) |
         (unsigned{g_sector63[35]} << 24);
}

// With zeroed caches cached_total gives 0, so neither the system-sector guard nor
// hal_correct_sector_data applies until LBA 63 is read again.
void clear_caches() {
  g_sector0.fill(0);
  g_sector63.fill(0);
  g_sector64.fill(0);
}

// The bytes a write starting at `lba` must begin with, or null when the LBA
// is not guarded.
const BYTE* guard_for(unsigned lba, std::size_t* len) {
  // Each guard is a prefix compared with the first len bytes of the write buffer: 32 bytes at LBA
  // 0, 8 bytes at every other guarded LBA.
  static constexpr BYTE kZeros[32] = {};
  static constexpr BYTE kBoot[8] = {0xEB, 0xFE, 0x90, 'M', 'S', 'D', 'O', 'S'};
  static constexpr BYTE kFsinfo[8] = {'R', 'R', 'a', 'A', 0, 0, 0, 0};
  static constexpr BYTE kFill[8] = {'F', 'I', 'L', 'L', 'K', 'E', 'Y', ' '};
  const unsigned total = cached_total();
  if (lba == 0) return *len = sizeof kZeros, kZeros;
  if (lba == 63) return *len = sizeof kBoot, kBoot;
  if (lba == 64) return *len = sizeof kFsinfo, kFsinfo;
  // The system sector is guarded only when the cached total matches the size it belongs to; with a
  // zero or unknown total, writes to 1119 or 1120 pass unchecked.
  if ((lba == kSys2G && total == kTotal2G) || (lba == kSys4G && total == kTotal4G))
    return *len = sizeof kFill, kFill;
  return nullptr;
}

}  // namespace

// Installs libCitadel's markers and interface file name in the device layer, so every later
// request sector and answer check uses them; 0 is returned whatever sd_CommInit answers.
int hal_device_init(void) {
  TLOG_E("sd_CommInit start");
  sd_CommInit(citadel_send_marker, citadel_recv_marker, "RUVEV.SCT");
  clear_caches();
  return 0;
}

int hal_device_deinit(void) { return 0; }

int hal_device_open(const char* szDevName) {
  // 5 for a null name, the same code sd_OpenDevice gives for null arguments.
  if (szDevName == nullptr) return 5;
  int handle = -1;
  const int rc = sd_OpenDevice(const_cast<char*>(szDevName), &handle);
  if (rc != 0) {
    TLOG_E("sd_OpenDevice failed:%d", rc);
    return rc;
  }
  // On failure the earlier handle and the caches stay as they were.
  g_hDevHandle = handle;
  clear_caches();
  TLOG_D("device success name:%s,handle:%0x", szDevName, static_cast<unsigned>(handle));
  return 0;
}

int hal_device_close(void) {
  // Only a positive handle is closed, but the handle is forgotten either way.
  if (g_hDevHandle > 0) sd_CloseDevice(g_hDevHandle);
  g_hDevHandle = -1;
  TLOG_I("sd_CloseDevice");
  return 0;
}

int hal_get_device(char* szDevName) {
  if (szDevName == nullptr) {
    TLOG_E("hal_get_device: null name buffer");
    return -1;
  }
  char* list = nullptr;
  unsigned len = 0;
  const int rc = sd_EnumDevice(&list, &len);
  if (rc != 0) {
    TLOG_E("sd_EnumDevice err:%d", rc);
    return rc;
  }
  // Copies at most SD_LIST_SIZE bytes of a list of NUL-terminated mount directories, so the
  // caller's buffer must hold SD_LIST_SIZE bytes.
  std::memcpy(szDevName, list, len > SD_LIST_SIZE ? SD_LIST_SIZE : len);
  sd_Free(list);
  TLOG_I("sd_EnumDevice succ:len:%u", len);
  return 0;
}

// 0 stands for failure; disk_ioctl turns it into RES_ERROR.
unsigned hal_get_capacity(void) {
  unsigned sectors = 0;
  const int rc = sd_GetCapcity(g_hDevHandle, &sectors);
  if (rc != 0) {
    TLOG_E("sd_GetCapcity failed:%d", rc);
    return 0;
  }
  return sectors;
}

// Only state[0] is written by the device layer; state[1] keeps whatever the caller put there and
// is only logged.
int hal_get_state(BYTE state[2]) {
  const int rc = sd_GetAccessState(g_hDevHandle, &state[0]);
  if (rc != 0) {
    TLOG_E("hal_get_state:sd_GetAccessState err:%d,handle:%0x", rc, static_cast<unsigned>(g_hDevHandle));
    return rc;
  }
  if (state[0] == 0)
    TLOG_E("hal_get_state:sd_GetAccessState,device not open,pucState[1]:%d ", state[1]);
  else
    TLOG_I("hal_get_state:sd_GetAccessState: succ: pucState[0]:%d,pucState[1]:%d ", state[0], state[1]);
  return 0;
}

int adaptor_device_read(BYTE* buffer, unsigned uLba, unsigned Count) {
  TLOG_D("start read sd: lba:%u,count:%u", uLba, Count);
  // Checked first so that Count * kSectorSize cannot wrap the 32-bit byte count: 8388608 sectors
  // would give 2^32, that is 0 bytes.
  if (Count > kAdaptorMaxRun) {
    TLOG_E("adaptor_device_read: run too long,lba:%u,count:%u", uLba, Count);
    return -1;
  }
  const int rc = sd_ReadData(g_hDevHandle, uLba, Count * kSectorSize, buffer);
  if (rc != 0) {
    TLOG_E("adaptor_device_read: sd_ReadData err:%d,lba:%u,count:%u", rc, uLba, Count);
    return rc;
  }
  // Only a read that starts at 0, 63 or 64 refreshes a cache, and only its first sector is kept; a
  // longer run that merely covers those LBAs leaves the caches unchanged.
  if (uLba == 0) std::memcpy(g_sector0.data(), buffer, kSectorSize);
  else if (uLba == 63) std::memcpy(g_sector63.data(), buffer, kSectorSize);
  else if (uLba == 64) std::memcpy(g_sector64.data(), buffer, kSectorSize);
  return 0;
}

int adaptor_device_write(const BYTE* buffer, unsigned uLba, unsigned Count) {
  TLOG_D("start write sd: lba:%u,count:%u", uLba, Count);
  if (Count > kAdaptorMaxRun) {
    TLOG_E("adaptor_device_write: run too long,lba:%u,count:%u", uLba, Count);
    return -1;
  }
  std::size_t len = 0;
  const BYTE* guard = guard_for(uLba, &len);
  // A guarded write whose prefix differs is refused with -1 before anything reaches the card.
  if (guard != nullptr && std::memcmp(buffer, guard, len) != 0) {
    TLOG_E("start write sector %u but input error:%02x %02x %02x %02x %02x %02x %02x %02x", uLba, buffer[0],
           buffer[1], buffer[2], buffer[3], buffer[4], buffer[5], buffer[6], buffer[7]);
    return -1;
  }
  const int rc = sd_WriteData(g_hDevHandle, uLba, Count * kSectorSize, buffer);
  if (rc != 0) {
    TLOG_E("adaptor_device_write: sd_WriteData err:%d,lba:%u,count:%u", rc, uLba, Count);
    return rc;
  }
  return 0;
}

// Needs LBA 63 cached with a known total, otherwise -1. A zero first 8 bytes in the LBA 64 cache
// gets the matching template written there and copied into the cache. The system sector is then
// read, and sector_sys is written unless it already begins with "FILLKEY ". Returns 0 only after
// that second write, and -1 when the system sector already looks intact, even if LBA 64 was just
// repaired.
int hal_correct_sector_data(void) {
  const unsigned total = cached_total();
  if (total != kTotal2G && total != kTotal4G) {
    TLOG_E("correct system sector data,get ulba error!!!");
    return -1;
  }
  const bool small = total == kTotal2G;
  const unsigned sys = small ? kSys2G : kSys4G;
  static constexpr BYTE kZero8[8] = {};
  if (std::memcmp(g_sector64.data(), kZero8, 8) == 0) {
    TLOG_I("because of losting sector64 data,so fix it firstly!");
    const BYTE* tmpl = small ? sector64_2g.data() : sector64_4g.data();
    const int rc = sd_WriteData(g_hDevHandle, 64, kSectorSize, tmpl);
    if (rc != 0) {
      TLOG_E("hal_correct_sector_data: sd_WriteData lba:%u  err,res:%0x", 64u, static_cast<unsigned>(rc));
      return rc;
    }
    std::memcpy(g_sector64.data(), tmpl, kSectorSize);
  }
  alignas(kSectorSize) BYTE sector[kSectorSize];
  int rc = sd_ReadData(g_hDevHandle, sys, kSectorSize, sector);
  if (rc != 0) {
    TLOG_E("hal_correct_sector_data: sd_ReadData lba:%u  err,res:%0x", sys, static_cast<unsigned>(rc));
    return rc;
  }
  // The same prefix guard_for demands of writes to the system sector.
  if (std::memcmp(sector, "FILLKEY ", 8) == 0) {
    TLOG_E("there's no need to correct sector data!");
    return -1;
  }
  TLOG_I("sector %u data lost, start correct!", sys);
  rc = sd_WriteData(g_hDevHandle, sys, kSectorSize, sector_sys.data());
  if (rc != 0) {
    TLOG_E("hal_correct_sector_data: sd_WriteData err:%0x,lba:%u", static_cast<unsigned>(rc), sys);
    return rc;
  }
  TLOG_E("correct system sector data end lba:%u", sys);
  return 0;
}
