// Mounts an arbitrary image through the FAT layer and walks, reads and
// changes it. The input is the start of a 64 MiB drive; the rest reads as
// zeros, and writes land in an overlay that is dropped after each input.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

extern "C" {
#include "diskio.h"
#include "fat_volume.h"
}

namespace {

// 64 MiB over 512-byte sectors gives 131072 sectors. GET_SECTOR_COUNT reports this size, and
// disk_read and disk_write refuse any range that runs past it.
constexpr uint64_t kSectors = (64u << 20) / 512;
const uint8_t* g_data;
size_t g_size;
// Maps a sector number to the bytes last written there. disk_read prefers it over the input, and
// it is cleared at the start of each input so writes never carry over.
std::unordered_map<uint64_t, std::array<uint8_t, 512>> g_overlay;

// Depth stops at 6 levels, and one budget of readdir calls is shared by the whole recursion, so a
// damaged image whose directories loop still ends. Entries are gathered and the directory closed
// before recursing, so only one DIR is open at a time.
void walk(const std::string& path, int depth, int& budget) {
  if (depth > 6 || budget <= 0) return;
  DIR d;
  if (f_opendir(&d, path.c_str()) != FR_OK) return;
  std::vector<std::pair<std::string, bool>> entries;
  FILINFO fi;
  // An empty fname marks the end of the directory. The budget drops on every attempt, failed ones
  // included.
  while (budget-- > 0 && f_readdir(&d, &fi) == FR_OK && fi.fname[0]) {
    entries.emplace_back(fi.fname, (fi.fattrib & AM_DIR) != 0);
  }
  f_closedir(&d);
  for (const auto& [name, is_dir] : entries) {
    std::string sub = path + "/" + name;
    if (f_stat(sub.c_str(), &fi) != FR_OK) continue;
    if (is_dir) {
      walk(sub, depth + 1, budget);
      continue;
    }
    FIL f;
    if (f_open(&f, sub.c_str(), FA_READ) != FR_OK) continue;
    // Static, so the 64 KiB buffer is not repeated on the stack at each recursion level.
    static uint8_t buf[65536];
    UINT br;
    f_read(&f, buf, sizeof buf, &br);
    // A second read from the middle makes the layer seek through the cluster chain instead of
    // reading straight on.
    f_lseek(&f, f_size(&f) / 2);
    f_read(&f, buf, 1000, &br);
    f_close(&f);
  }
}

}  // namespace

extern "C" {
DSTATUS disk_status(BYTE pdrv) { return pdrv ? STA_NODISK : 0; }
DSTATUS disk_initialize(BYTE pdrv) { return disk_status(pdrv); }
DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
  // For example, sector 131071 with count 2 gives 131073 > 131072, so the read is refused.
  if (pdrv || sector + count > kSectors) return RES_PARERR;
  for (UINT i = 0; i < count; i++, buff += 512) {
    uint64_t s = sector + i;
    auto it = g_overlay.find(s);
    if (it != g_overlay.end()) {
      std::memcpy(buff, it->second.data(), 512);
      continue;
    }
    std::memset(buff, 0, 512);
    // Sectors past the input read as zeros. With a 1000-byte input, sector 1 copies min(512, 488)
    // = 488 bytes and keeps 24 zeros.
    if (s * 512 < g_size) std::memcpy(buff, g_data + s * 512, std::min<size_t>(512, g_size - s * 512));
  }
  return RES_OK;
}
DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
  if (pdrv || sector + count > kSectors) return RES_PARERR;
  for (UINT i = 0; i < count; i++) std::memcpy(g_overlay[sector + i].data(), buff + i * 512, 512);
  return RES_OK;
}
DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
  if (pdrv) return RES_PARERR;
  if (cmd == GET_SECTOR_COUNT) *static_cast<LBA_t*>(buff) = kSectors;
  else if (cmd == GET_SECTOR_SIZE) *static_cast<WORD*>(buff) = 512;
  else if (cmd == GET_BLOCK_SIZE) *static_cast<DWORD*>(buff) = 1;
  else if (cmd != CTRL_SYNC) return RES_PARERR;
  return RES_OK;
}
DWORD get_fattime(void) { return FAT_FIXED_FATTIME; }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs are capped at 4 MiB; the rest of the drive is zeros.
  if (size > (4u << 20)) return 0;
  g_data = data;
  g_size = size;
  g_overlay.clear();
  // Option 1 mounts at once, so a damaged boot sector fails here. fs is static so it stays
  // registered until the unmount at the end.
  static FATFS fs;
  if (f_mount(&fs, "0:", 1) == FR_OK) {
    int budget = 2000;
    walk("", 0, budget);
    DWORD nfree;
    FATFS* pfs;
    f_getfree("0:", &nfree, &pfs);
    // Changes on a possibly damaged volume must fail cleanly, never crash.
    f_mkdir("/fuzz dir");
    FIL f;
    if (f_open(&f, "/fuzz dir/新文件 with a long name.txt", FA_WRITE | FA_CREATE_ALWAYS) == FR_OK) {
      static uint8_t buf[5000];
      UINT bw;
      f_write(&f, buf, sizeof buf, &bw);
      f_lseek(&f, 700);
      f_truncate(&f);
      f_close(&f);
    }
    f_rename("/fuzz dir", "/renamed");
    f_deldir("/renamed");
  }
  // Unmounting after each input, mounted or not, makes the next input mount afresh.
  f_mount(nullptr, "0:", 0);
  return 0;
}
