// Formats the hidden area with the project's own FAT layer, then lays down
// the factory content directly: the root directory's first sector, the
// key-fill file's cluster chain and data, and a matching FSINFO.
#include "maker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "diskio.h"
#include "fat_volume.h"

namespace {

// The disk_* callbacks below serve the FAT layer from these; they hold an image only while
// make_image runs.
int g_fd = -1;
std::uint64_t g_sectors = 0;

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v));
  put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}
std::uint32_t get32(const std::uint8_t* p) {
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Offsets are lba × 512 bytes; true only when the whole count is moved.
bool pw(const void* buf, std::size_t n, std::uint64_t lba) {
  return ::pwrite(g_fd, buf, n, static_cast<off_t>(lba * 512)) == static_cast<ssize_t>(n);
}
bool pr(void* buf, std::size_t n, std::uint64_t lba) {
  return ::pread(g_fd, buf, n, static_cast<off_t>(lba * 512)) == static_cast<ssize_t>(n);
}

// One short-name entry with the factory time stamp 2020-11-02 15:00:00.
void entry(std::uint8_t* e, const char name[11], std::uint8_t attr, std::uint8_t nt, std::uint32_t cluster,
           std::uint32_t size) {
  std::memcpy(e, name, 11);
  e[11] = attr;
  e[12] = nt;
  // Dates pack year − 1980 in bits 9–15, month in 5–8 and day in 0–4, giving (40 << 9) | (11 << 5)
  // | 2 = 20834; the time is hour << 11 = 30720.
  const std::uint16_t date = ((2020 - 1980) << 9) | (11 << 5) | 2, time = 15 << 11;
  put16(e + 14, time);
  put16(e + 16, date);
  put16(e + 18, date);
  put16(e + 20, static_cast<std::uint16_t>(cluster >> 16));
  put16(e + 22, time);
  put16(e + 24, date);
  put16(e + 26, static_cast<std::uint16_t>(cluster));
  put32(e + 28, size);
}

}  // namespace

extern "C" {
DSTATUS disk_status(BYTE) { return 0; }
// Reports no disk unless make_image has the image open.
DSTATUS disk_initialize(BYTE) { return g_fd >= 0 ? 0 : STA_NODISK; }
DRESULT disk_read(BYTE, BYTE* buff, LBA_t sector, UINT count) {
  return pr(buff, count * 512u, sector) ? RES_OK : RES_ERROR;
}
DRESULT disk_write(BYTE, const BYTE* buff, LBA_t sector, UINT count) {
  return pw(buff, count * 512u, sector) ? RES_OK : RES_ERROR;
}
DRESULT disk_ioctl(BYTE, BYTE cmd, void* buff) {
  switch (cmd) {
    case CTRL_SYNC: return RES_OK;
    case GET_SECTOR_COUNT: *static_cast<LBA_t*>(buff) = static_cast<LBA_t>(g_sectors); return RES_OK;
    case GET_SECTOR_SIZE: *static_cast<WORD*>(buff) = 512; return RES_OK;
    case GET_BLOCK_SIZE: *static_cast<DWORD*>(buff) = 1; return RES_OK;
    // One pread/pwrite moves at most 0x7FFFF000 bytes on Linux, and the
    // transfers here are single calls.
    case GET_MAX_RUN: *static_cast<DWORD*>(buff) = 0x7FFFF000u / 512u; return RES_OK;
    default: return RES_PARERR;
  }
}
DWORD get_fattime(void) { return FAT_FIXED_FATTIME; }
}

namespace tfsim {

// One byte per file offset, e.g. offset 0 gives 0x5A and offset 1 gives 0x83 ^ 0x5A = 0xD9.
std::uint8_t fill_key_byte(std::uint32_t offset) {
  return static_cast<std::uint8_t>((offset * 131u) ^ (offset >> 9) ^ 0x5A);
}

bool make_image(const std::string& path, std::uint64_t sectors, std::string& why) {
  // O_TRUNC rebuilds any existing image from nothing.
  g_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (g_fd < 0) {
    why = path + ": " + std::strerror(errno);
    return false;
  }
  g_sectors = sectors;
  bool ok = false;
  // Each failure breaks out to the shared cleanup, which closes and removes the partial image.
  do {
    if (::ftruncate(g_fd, static_cast<off_t>(sectors * 512)) != 0) {
      why = std::strerror(errno);
      break;
    }
    MKFS_PARM p{};
    p.fmt = FM_FAT32;
    p.n_fat = 1;
    p.align = 1;
    std::vector<BYTE> work(64 * 1024);
    if (f_mkfs("0:", &p, work.data(), static_cast<UINT>(work.size())) != FR_OK) {
      why = "f_mkfs failed";
      break;
    }
    std::uint8_t br[512];
    // The boot record is read at sector 63; FSINFO is read at 64 and written to 64 and 70.
    if (!pr(br, 512, 63)) break;
    const unsigned spc = br[13];
    const std::uint32_t rsv = get16(br + 14), fatsz = get32(br + 36), total = get32(br + 32);
    // With a single FAT the data area starts right after it, at cluster 2, which is used as the
    // root directory.
    const std::uint64_t fat_lba = 63 + rsv, root_lba = fat_lba + fatsz;
    const std::uint32_t n_clst = static_cast<std::uint32_t>((total - rsv - fatsz) / spc);
    const std::uint32_t csize = spc * 512u;
    // Rounds up, e.g. 4096-byte clusters and a 10000-byte file give 3 clusters.
    const std::uint32_t nclu = (kFillKeySize + csize - 1) / csize;

    std::uint8_t root[512] = {};
    // Cluster 4, archive attribute 0x20; NT byte 0x18 marks lowercase name and extension.
    entry(root, "FILLKEY BIN", 0x20, 0x18, 4, kFillKeySize);
    // A volume-label entry (attribute 0x08) with no cluster.
    entry(root + 32, "CONFIG     ", 0x08, 0x00, 0, 0);
    if (!pw(root, 512, root_lba)) break;

    // Cluster chain 4 .. 4+nclu-1, written FAT sector by FAT sector.
    std::vector<std::uint8_t> fat(512);
    const std::uint32_t last = 4 + nclu - 1;
    bool fat_ok = true;
    // 128 four-byte entries fill one FAT sector; read-modify-write keeps the entries f_mkfs wrote
    // for the clusters below 4.
    for (std::uint32_t s = 0; s * 128 <= last && fat_ok; ++s) {
      if (!pr(fat.data(), 512, fat_lba + s)) fat_ok = false;
      for (std::uint32_t i = 0; i < 128; ++i) {
        const std::uint32_t c = s * 128 + i;
        // Each cluster points at the next and the last gets end of chain 0x0FFFFFFF.
        if (c >= 4 && c <= last) put32(fat.data() + i * 4, c == last ? 0x0FFFFFFFu : c + 1);
      }
      if (fat_ok && !pw(fat.data(), 512, fat_lba + s)) fat_ok = false;
    }
    if (!fat_ok) break;

    std::vector<std::uint8_t> data(static_cast<std::size_t>(nclu) * csize, 0);
    for (std::uint32_t i = 0; i < kFillKeySize; ++i) data[i] = fill_key_byte(i);
    // Cluster 4 lies two clusters past cluster 2, at root_lba + 2 × spc; the tail of the last
    // cluster stays zero.
    if (!pw(data.data(), data.size(), root_lba + 2ull * spc)) break;

    std::uint8_t fsi[512];
    if (!pr(fsi, 512, 64)) break;
    // Free count is n_clst minus the root's cluster and the file's nclu; the next-free hint is one
    // past the chain.
    put32(fsi + 488, n_clst - 1 - nclu);
    put32(fsi + 492, last + 1);
    if (!pw(fsi, 512, 64) || !pw(fsi, 512, 63 + 7)) break;
    ok = true;
  } while (false);
  // A failed read or write leaves why empty, so errno supplies the reason.
  if (!ok && why.empty()) why = std::string("writing the image failed: ") + std::strerror(errno);
  ::close(g_fd);
  g_fd = -1;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

}  // namespace tfsim
