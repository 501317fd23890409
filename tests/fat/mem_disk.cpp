/*
 * Backs drive 0 of the FAT layer with the global g_disk. disk_read and disk_write turn sector
 * ranges into byte offsets and pass them to read_bytes and write_bytes, which split each access at
 * chunk boundaries. Chunks that were never written read as zeros, and a chunk shared with a
 * snapshot is copied before it is changed. load_file and save_file move whole images between the
 * host and memory, storing only non-zero chunks; counters, injected failures and dropped writes
 * are applied in the disk_ functions before any data moves.
 */
#include "mem_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern "C" {
#include "diskio.h"
}

MemDisk g_disk;

// Assigning a fresh MemDisk clears chunks, counters and every failure setting; snapshots keep
// their own references to the old chunks.
void MemDisk::reset(uint64_t nsectors) {
  *this = MemDisk();
  sectors = nsectors;
}

void MemDisk::read_bytes(uint64_t off, void* dst, size_t len) const {
  auto* d = static_cast<uint8_t*>(dst);
  while (len > 0) {
    // For example off 70000 gives ci 1 and co 4464, so at most 61072 bytes come from this chunk.
    uint64_t ci = off / kChunk, co = off % kChunk;
    size_t n = static_cast<size_t>(std::min<uint64_t>(len, kChunk - co));
    auto it = chunks.find(ci);
    // An absent chunk was never written and reads as zeros.
    if (it == chunks.end()) std::memset(d, 0, n);
    else std::memcpy(d, it->second->data() + co, n);
    d += n;
    off += n;
    len -= n;
  }
}

void MemDisk::write_bytes(uint64_t off, const void* src, size_t len) {
  auto* s = static_cast<const uint8_t*>(src);
  while (len > 0) {
    uint64_t ci = off / kChunk, co = off % kChunk;
    size_t n = static_cast<size_t>(std::min<uint64_t>(len, kChunk - co));
    // operator[] inserts a null pointer for a new index, which is allocated zero-filled on the
    // next line.
    auto& c = chunks[ci];
    if (!c) c = std::make_shared<std::vector<uint8_t>>(kChunk, 0);
    else if (c.use_count() > 1) c = std::make_shared<std::vector<uint8_t>>(*c);  // unshare
    std::memcpy(c->data() + co, s, n);
    s += n;
    off += n;
    len -= n;
  }
}

void MemDisk::load_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  off_t size = ::lseek(fd, 0, SEEK_END);
  // Division drops any partial trailing sector, and reset discards earlier contents and settings.
  reset(static_cast<uint64_t>(size) / 512);
  std::vector<uint8_t> buf(kChunk);
  for (uint64_t off = 0; off < static_cast<uint64_t>(size); off += kChunk) {
    ssize_t n = ::pread(fd, buf.data(), kChunk, static_cast<off_t>(off));
    // Stops at end of file or on a read error.
    if (n <= 0) break;
    bool zero = true;
    // All-zero chunks are not stored, which keeps large mostly empty images sparse.
    for (ssize_t i = 0; i < n && zero; i++) zero = buf[i] == 0;
    if (!zero) write_bytes(off, buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
}

void MemDisk::save_file(const std::string& path) const {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  // Setting the full length first means unstored chunks appear as zeros in the file.
  if (::ftruncate(fd, static_cast<off_t>(sectors * 512)) != 0) throw std::runtime_error("ftruncate");
  for (const auto& [ci, c] : chunks) {
    uint64_t off = ci * kChunk;
    // The last chunk is clipped to the disk's end.
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, sectors * 512 - off));
    if (::pwrite(fd, c->data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) throw std::runtime_error("pwrite");
  }
  ::close(fd);
}

extern "C" {

// Only drive 0 exists; the status combines the noinit and protect flags.
DSTATUS disk_status(BYTE pdrv) {
  if (pdrv) return STA_NODISK;
  return static_cast<DSTATUS>((g_disk.noinit ? STA_NOINIT : 0) | (g_disk.protect ? STA_PROTECT : 0));
}

// Initialisation changes nothing, so noinit keeps being reported.
DSTATUS disk_initialize(BYTE pdrv) { return disk_status(pdrv); }

DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
  if (pdrv) return RES_PARERR;
  // The counter advances before any check, so fail_read_at counts every call, including rejected
  // ones; -1 never matches.
  long long idx = static_cast<long long>(g_disk.reads++);
  if (idx == g_disk.fail_read_at) return RES_ERROR;
  if (count == 0 || sector + count > g_disk.sectors) return RES_PARERR;
  if (g_disk.max_run > 0 && count > g_disk.max_run) return RES_PARERR;
  g_disk.sectors_read += count;
  if (count > g_disk.max_count) g_disk.max_count = count;
  g_disk.read_bytes(static_cast<uint64_t>(sector) * 512, buff, static_cast<size_t>(count) * 512);
  return RES_OK;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
  if (pdrv) return RES_PARERR;
  // A protected disk refuses writes before counting them, so they do not advance writes or the
  // failure indices.
  if (g_disk.protect) return RES_WRPRT;
  long long idx = static_cast<long long>(g_disk.writes++);
  if (idx == g_disk.fail_write_at) return RES_ERROR;
  if (count == 0 || sector + count > g_disk.sectors) return RES_PARERR;
  if (g_disk.max_run > 0 && count > g_disk.max_run) return RES_PARERR;
  g_disk.sectors_written += count;
  g_disk.write_log.emplace_back(sector, count);
  if (count > g_disk.max_count) g_disk.max_count = count;
  // Dropped writes are still counted, logged and reported as successful, so the layer cannot tell;
  // a drop_after of 0 drops every write.
  if (g_disk.drop_after >= 0 && idx >= g_disk.drop_after) return RES_OK;  // power is gone
  g_disk.write_bytes(static_cast<uint64_t>(sector) * 512, buff, static_cast<size_t>(count) * 512);
  return RES_OK;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
  if (pdrv) return RES_PARERR;
  switch (cmd) {
    case CTRL_SYNC:
      return RES_OK;
    case GET_SECTOR_COUNT:
      *static_cast<LBA_t*>(buff) = static_cast<LBA_t>(g_disk.sectors);
      return RES_OK;
    case GET_SECTOR_SIZE:
      *static_cast<WORD*>(buff) = static_cast<WORD>(g_disk.sector_size);
      return RES_OK;
    case GET_BLOCK_SIZE:
      *static_cast<DWORD*>(buff) = 1;
      return RES_OK;
    case GET_MAX_RUN:
      // kFails gives RES_ERROR, kNoAnswer or any other negative value gives RES_PARERR, and
      // anything else, including 0, is answered as it is.
      if (g_disk.max_run == MemDisk::kFails) return RES_ERROR;
      if (g_disk.max_run < 0) return RES_PARERR;
      *static_cast<DWORD*>(buff) = static_cast<DWORD>(g_disk.max_run);
      return RES_OK;
    default:
      return RES_PARERR;
  }
}

// Every timestamp the layer stores is FAT_FIXED_FATTIME.
DWORD get_fattime(void) { return FAT_FIXED_FATTIME; }
}
