// fattool: inspect and change a FAT volume kept in a disk image file, through
// the same FAT layer that the libraries use. Names on the command line and in
// listings are UTF-8; on the volume they are code page 936.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include "diskio.h"
#include "fat_volume.h"
}

namespace {

int g_fd = -1;
// Writes reach the image in large pieces: the layer hands over at most one
// cluster per call, and one system call per cluster (with the FAT sectors
// written in between) would dominate the cost of copying a file in.
// Consecutive sectors are gathered into one run; single sectors elsewhere
// (FAT, directory, FSINFO) wait in a sorted set. The two never overlap;
// reads see the newest copy; everything is written out on CTRL_SYNC and when
// the tool ends. Pieces of the run that come from memory known to stay
// unchanged until then (the mapped source file of "put") are referenced, not
// copied.
constexpr size_t kGather = 4u << 20;
constexpr size_t kMaxScattered = 4096;
struct Piece {
  const BYTE* p;
  size_t len;
};
std::vector<Piece> g_pieces;
std::vector<BYTE> g_arena;  // copies of the other pieces; never reallocated
size_t g_arena_used = 0;
uint64_t g_pend_sector = 0;  // first sector of the run
size_t g_pend_bytes = 0;
const BYTE* g_stable_lo = nullptr;
const BYTE* g_stable_hi = nullptr;
std::map<uint64_t, std::array<BYTE, 512>> g_scattered;
bool g_flush_failed = false;

bool pwrite_all(const BYTE* buff, size_t len, off_t off) {
  while (len > 0) {
    ssize_t n = ::pwrite(g_fd, buff, len, off);
    if (n <= 0) return false;
    buff += n;
    len -= static_cast<size_t>(n);
    off += n;
  }
  return true;
}

bool flush_gathered() {
  off_t off = static_cast<off_t>(g_pend_sector * 512);
  for (size_t i = 0; i < g_pieces.size() && !g_flush_failed;) {
    iovec iov[IOV_MAX];
    size_t n = 0, total = 0;
    for (; i + n < g_pieces.size() && n < IOV_MAX; n++) {
      iov[n].iov_base = const_cast<BYTE*>(g_pieces[i + n].p);
      iov[n].iov_len = g_pieces[i + n].len;
      total += g_pieces[i + n].len;
    }
    if (::pwritev(g_fd, iov, static_cast<int>(n), off) != static_cast<ssize_t>(total)) {
      // A short write: write the same pieces again one by one.
      off_t o = off;
      for (size_t k = 0; k < n && !g_flush_failed; k++) {
        if (!pwrite_all(static_cast<const BYTE*>(iov[k].iov_base), iov[k].iov_len, o)) g_flush_failed = true;
        o += static_cast<off_t>(iov[k].iov_len);
      }
    }
    off += static_cast<off_t>(total);
    i += n;
  }
  g_pieces.clear();
  g_arena_used = 0;
  g_pend_bytes = 0;
  return !g_flush_failed;
}

// Adds sectors to the end of the run; false when the run is full.
bool gather(const BYTE* buff, size_t len) {
  if (g_pend_bytes + len > kGather) return false;
  const BYTE* p = buff;
  if (!(buff >= g_stable_lo && buff + len <= g_stable_hi)) {
    if (g_arena.size() < kGather) g_arena.resize(kGather);
    p = g_arena.data() + g_arena_used;
    std::memcpy(g_arena.data() + g_arena_used, buff, len);
    g_arena_used += len;
  }
  if (!g_pieces.empty() && g_pieces.back().p + g_pieces.back().len == p) g_pieces.back().len += len;
  else g_pieces.push_back({p, len});
  g_pend_bytes += len;
  return true;
}

// Writes everything out; false (also on every later call) once a write failed.
bool flush_pending() {
  flush_gathered();
  std::vector<BYTE> run;
  uint64_t run_start = 0;
  auto emit = [&] {
    if (!run.empty() && !pwrite_all(run.data(), run.size(), static_cast<off_t>(run_start * 512))) g_flush_failed = true;
    run.clear();
  };
  for (const auto& [sector, data] : g_scattered) {
    if (run.empty() || sector != run_start + run.size() / 512) {
      emit();
      run_start = sector;
    }
    run.insert(run.end(), data.begin(), data.end());
  }
  emit();
  g_scattered.clear();
  return !g_flush_failed;
}

void drop_scattered(uint64_t sector, uint64_t count) {
  auto it = g_scattered.lower_bound(sector);
  while (it != g_scattered.end() && it->first < sector + count) it = g_scattered.erase(it);
}

const char* fr_name(FRESULT r) {
  static const char* const names[] = {
      "FR_OK", "FR_DISK_ERR", "FR_INT_ERR", "FR_NOT_READY", "FR_NO_FILE", "FR_NO_PATH",
      "FR_INVALID_NAME", "FR_DENIED", "FR_EXIST", "FR_INVALID_OBJECT", "FR_WRITE_PROTECTED",
      "FR_INVALID_DRIVE", "FR_NOT_ENABLED", "FR_NO_FILESYSTEM", "FR_MKFS_ABORTED", "FR_TIMEOUT",
      "FR_LOCKED", "FR_NOT_ENOUGH_CORE", "FR_TOO_MANY_OPEN_FILES", "FR_INVALID_PARAMETER"};
  return static_cast<unsigned>(r) < sizeof names / sizeof names[0] ? names[r] : "FR_?";
}

const char* fr_text(FRESULT r) {
  switch (r) {
    case FR_OK: return "success";
    case FR_DISK_ERR: return "reading or writing the image failed";
    case FR_INT_ERR: return "the volume's structures are inconsistent";
    case FR_NOT_READY: return "the image could not be opened as a drive";
    case FR_NO_FILE: return "no such file";
    case FR_NO_PATH: return "a directory on the path does not exist";
    case FR_INVALID_NAME: return "the name is not valid on a FAT volume";
    case FR_DENIED: return "access denied (directory not empty, read-only entry or volume full)";
    case FR_EXIST: return "an entry of that name already exists";
    case FR_INVALID_OBJECT: return "the file or directory object is not valid";
    case FR_WRITE_PROTECTED: return "the image is write-protected";
    case FR_INVALID_DRIVE: return "only drive 0: exists";
    case FR_NOT_ENABLED: return "no volume is registered";
    case FR_NO_FILESYSTEM: return "the image holds no FAT12/16/32 volume with 512-byte sectors";
    case FR_MKFS_ABORTED: return "the volume cannot be formatted with these parameters";
    case FR_TIMEOUT: return "timed out";
    case FR_LOCKED: return "the object is in use";
    case FR_NOT_ENOUGH_CORE: return "a buffer is too small";
    case FR_TOO_MANY_OPEN_FILES: return "too many open objects";
    case FR_INVALID_PARAMETER: return "invalid parameter";
  }
  return "unknown result";
}

int fail(const char* cmd, FRESULT r, const std::string& what) {
  std::fprintf(stderr, "fattool %s: %s: %s: %s\n", cmd, what.c_str(), fr_name(r), fr_text(r));
  return 1;
}

int fail_msg(const char* cmd, const std::string& msg) {
  std::fprintf(stderr, "fattool %s: %s\n", cmd, msg.c_str());
  return 1;
}

// UTF-8 -> code page 936. Returns false on bad UTF-8 or an unmappable character.
bool utf8_to_cp936(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    unsigned cp, n;
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; n = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; n = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; n = 4; }
    else return false;
    if (i + n > in.size()) return false;
    for (unsigned k = 1; k < n; k++) {
      unsigned char cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    i += n;
    if (cp < 0x80) { out.push_back(static_cast<char>(cp)); continue; }
    WCHAR oem = ff_uni2oem(cp, 936);
    if (oem == 0) return false;
    if (oem >= 0x100) out.push_back(static_cast<char>(oem >> 8));
    out.push_back(static_cast<char>(oem & 0xFF));
  }
  return true;
}

// Code page 936 -> UTF-8; unmappable bytes show as U+FFFD.
std::string cp936_to_utf8(const char* s) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p;) {
    unsigned cp;
    if (*p >= 0x81 && *p <= 0xFE && p[1]) {
      cp = ff_oem2uni(static_cast<WCHAR>((p[0] << 8) | p[1]), 936);
      p += 2;
    } else {
      cp = ff_oem2uni(*p, 936);
      p += 1;
    }
    if (cp == 0) cp = 0xFFFD;
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
    else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

bool open_image(const char* path, bool create, uint64_t size) {
  g_fd = ::open(path, create ? (O_RDWR | O_CREAT) : O_RDWR, 0644);
  if (g_fd < 0) return false;
  if (create && ::ftruncate(g_fd, 0) != 0) return false;
  if (create && ::ftruncate(g_fd, static_cast<off_t>(size)) != 0) return false;
  return true;
}

FATFS g_fs;

FRESULT mount() { return f_mount(&g_fs, "0:", 1); }

int usage() {
  std::fprintf(stderr,
               "usage: fattool mkfs IMAGE --size-mb N [--type fat12|fat16|fat32] [--sfd]\n"
               "       fattool ls IMAGE [PATH]\n"
               "       fattool put IMAGE LOCAL PATH\n"
               "       fattool get IMAGE PATH LOCAL\n"
               "       fattool rm IMAGE PATH\n"
               "       fattool mkdir IMAGE PATH\n"
               "       fattool df IMAGE\n");
  return 2;
}

const char* type_name(BYTE t) {
  return t == FS_FAT12 ? "FAT12" : t == FS_FAT16 ? "FAT16" : t == FS_FAT32 ? "FAT32" : "none";
}

int cmd_mkfs(int argc, char** argv) {
  if (argc < 3) return usage();
  const char* image = argv[2];
  long mb = -1;
  std::string type;
  bool sfd = false;
  for (int i = 3; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--size-mb" && i + 1 < argc) {
      char* end = nullptr;
      mb = std::strtol(argv[++i], &end, 10);
      if (*end || mb <= 0 || mb > 2 * 1024 * 1024) return fail_msg("mkfs", "--size-mb wants a size in MiB from 1 to 2097152");
    } else if (a == "--type" && i + 1 < argc) {
      type = argv[++i];
      if (type != "fat12" && type != "fat16" && type != "fat32") return fail_msg("mkfs", "--type is one of fat12, fat16, fat32");
    } else if (a == "--sfd") {
      sfd = true;
    } else {
      return usage();
    }
  }
  if (mb < 0) return usage();
  if (!open_image(image, true, static_cast<uint64_t>(mb) << 20)) return fail_msg("mkfs", std::string(image) + ": " + std::strerror(errno));
  std::vector<BYTE> work(64 * 1024);
  MKFS_PARM p{};
  p.fmt = static_cast<BYTE>((type == "fat32" ? FM_FAT32 : type.empty() ? FM_ANY : FM_FAT) | (sfd ? FM_SFD : 0));
  BYTE want = type == "fat12" ? FS_FAT12 : type == "fat16" ? FS_FAT16 : type == "fat32" ? FS_FAT32 : 0;
  // FAT12 and FAT16 differ only in the cluster count: for a FAT12 request try
  // growing cluster sizes until the count fits.
  std::vector<DWORD> sizes{0};
  if (want == FS_FAT12) sizes = {512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
  FRESULT r = FR_MKFS_ABORTED;
  for (DWORD au : sizes) {
    p.au_size = au;
    r = f_mkfs("0:", &p, work.data(), static_cast<UINT>(work.size()));
    if (r != FR_OK) continue;
    r = mount();
    if (r != FR_OK) break;
    if (!want || g_fs.fs_type == want) break;
    r = FR_MKFS_ABORTED;
  }
  if (r != FR_OK) return fail("mkfs", r, image);
  DWORD nfree = 0;
  FATFS* fs = nullptr;
  r = f_getfree("0:", &nfree, &fs);
  if (r != FR_OK) return fail("mkfs", r, image);
  std::printf("%s: %s, %s, %lu clusters of %u bytes, %lu free\n", image, type_name(fs->fs_type),
              fs->volbase ? "partitioned (boot record at sector 63)" : "no partition table",
              static_cast<unsigned long>(fs->n_fatent - 2), fs->csize * 512u, static_cast<unsigned long>(nfree));
  return 0;
}

bool fat_path(const char* cmd, const char* utf8, std::string& out) {
  if (!utf8_to_cp936(utf8, out)) {
    fail_msg(cmd, std::string("name \"") + utf8 + "\" is not UTF-8 or has characters outside code page 936");
    return false;
  }
  return true;
}

int cmd_ls(int argc, char** argv) {
  if (argc < 3 || argc > 4) return usage();
  std::string path = "/";
  if (argc == 4 && !fat_path("ls", argv[3], path)) return 1;
  FRESULT r = mount();
  if (r != FR_OK) return fail("ls", r, argv[2]);
  DIR d;
  FILINFO fi;
  r = f_opendir(&d, path.c_str());
  if (r == FR_NO_PATH) {
    // A file: show just that entry.
    r = f_stat(path.c_str(), &fi);
    if (r != FR_OK) return fail("ls", r, argv[argc - 1]);
    std::printf("%c %10llu  %s\n", (fi.fattrib & AM_DIR) ? 'd' : '-', static_cast<unsigned long long>(fi.fsize),
                cp936_to_utf8(fi.fname).c_str());
    return 0;
  }
  if (r != FR_OK) return fail("ls", r, argv[argc - 1]);
  for (;;) {
    r = f_readdir(&d, &fi);
    if (r != FR_OK) {
      f_closedir(&d);
      return fail("ls", r, argv[argc - 1]);
    }
    if (!fi.fname[0]) break;
    std::printf("%c %10llu  %-12s  %s\n", (fi.fattrib & AM_DIR) ? 'd' : '-', static_cast<unsigned long long>(fi.fsize),
                cp936_to_utf8(fi.altname).c_str(), cp936_to_utf8(fi.fname).c_str());
  }
  f_closedir(&d);
  return 0;
}

int cmd_put(int argc, char** argv) {
  if (argc != 5) return usage();
  std::string path;
  if (!fat_path("put", argv[4], path)) return 1;
  int in = ::open(argv[3], O_RDONLY);
  if (in < 0) return fail_msg("put", std::string(argv[3]) + ": " + std::strerror(errno));
  FRESULT r = mount();
  if (r != FR_OK) return ::close(in), fail("put", r, argv[2]);
  FIL f;
  r = f_open(&f, path.c_str(), FA_WRITE | FA_CREATE_ALWAYS);
  if (r != FR_OK) return ::close(in), fail("put", r, argv[4]);
  // A regular file is mapped and handed to the layer in place; anything else
  // is read through a buffer.
  struct stat st;
  void* map = MAP_FAILED;
  if (::fstat(in, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, in, 0);
  std::vector<char> buf(map == MAP_FAILED ? (1 << 20) : 0);
  if (map != MAP_FAILED) {  // stays mapped until everything is written out
    g_stable_lo = static_cast<const BYTE*>(map);
    g_stable_hi = g_stable_lo + st.st_size;
  }
  const char* src = static_cast<const char*>(map);
  size_t left = map == MAP_FAILED ? 0 : static_cast<size_t>(st.st_size);
  for (;;) {
    ssize_t n;
    const char* p;
    if (map != MAP_FAILED) {
      n = static_cast<ssize_t>(std::min<size_t>(left, 64u << 20));
      p = src;
      src += n;
      left -= static_cast<size_t>(n);
    } else {
      n = ::read(in, buf.data(), buf.size());
      p = buf.data();
    }
    if (n < 0) {
      f_close(&f);
      ::close(in);
      return fail_msg("put", std::string(argv[3]) + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    UINT bw = 0;
    r = f_write(&f, p, static_cast<UINT>(n), &bw);
    if (r == FR_OK && bw < static_cast<UINT>(n)) r = FR_DENIED;
    if (r != FR_OK) {
      f_close(&f);
      flush_pending();
      if (map != MAP_FAILED) ::munmap(map, static_cast<size_t>(st.st_size));
      g_stable_lo = g_stable_hi = nullptr;
      ::close(in);
      if (r == FR_DENIED) return fail_msg("put", std::string(argv[4]) + ": the volume is full");
      return fail("put", r, argv[4]);
    }
  }
  r = f_close(&f);
  bool flushed = flush_pending();
  if (map != MAP_FAILED) ::munmap(map, static_cast<size_t>(st.st_size));
  g_stable_lo = g_stable_hi = nullptr;
  ::close(in);
  if (r != FR_OK) return fail("put", r, argv[4]);
  if (!flushed) return fail_msg("put", std::string(argv[2]) + ": writing the image failed");
  return 0;
}

int cmd_get(int argc, char** argv) {
  if (argc != 5) return usage();
  std::string path;
  if (!fat_path("get", argv[3], path)) return 1;
  FRESULT r = mount();
  if (r != FR_OK) return fail("get", r, argv[2]);
  FIL f;
  r = f_open(&f, path.c_str(), FA_READ);
  if (r != FR_OK) return fail("get", r, argv[3]);
  int out = ::open(argv[4], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) {
    f_close(&f);
    return fail_msg("get", std::string(argv[4]) + ": " + std::strerror(errno));
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    UINT br = 0;
    r = f_read(&f, buf.data(), static_cast<UINT>(buf.size()), &br);
    if (r != FR_OK) {
      f_close(&f);
      ::close(out);
      return fail("get", r, argv[3]);
    }
    if (br == 0) break;
    if (::write(out, buf.data(), br) != static_cast<ssize_t>(br)) {
      f_close(&f);
      ::close(out);
      return fail_msg("get", std::string(argv[4]) + ": " + std::strerror(errno));
    }
  }
  f_close(&f);
  if (::close(out) != 0) return fail_msg("get", std::string(argv[4]) + ": " + std::strerror(errno));
  return 0;
}

int cmd_simple(int argc, char** argv, const char* cmd, FRESULT (*op)(const TCHAR*)) {
  if (argc != 4) return usage();
  std::string path;
  if (!fat_path(cmd, argv[3], path)) return 1;
  FRESULT r = mount();
  if (r != FR_OK) return fail(cmd, r, argv[2]);
  r = op(path.c_str());
  if (r != FR_OK) return fail(cmd, r, argv[3]);
  return 0;
}

int cmd_df(int argc, char** argv) {
  if (argc != 3) return usage();
  FRESULT r = mount();
  if (r != FR_OK) return fail("df", r, argv[2]);
  DWORD nfree = 0;
  FATFS* fs = nullptr;
  r = f_getfree("0:", &nfree, &fs);
  if (r != FR_OK) return fail("df", r, argv[2]);
  unsigned long long csz = fs->csize * 512ull, total = static_cast<unsigned long long>(fs->n_fatent - 2);
  std::printf("type %s, volume at sector %llu, cluster %llu bytes\n", type_name(fs->fs_type),
              static_cast<unsigned long long>(fs->volbase), csz);
  std::printf("total %llu clusters (%llu bytes), free %lu clusters (%llu bytes)\n", total, total * csz,
              static_cast<unsigned long>(nfree), nfree * csz);
  return 0;
}

}  // namespace

// File-backed drive 0 for the FAT layer.
extern "C" {
DSTATUS disk_status(BYTE pdrv) { return pdrv ? STA_NODISK : (g_fd < 0 ? STA_NOINIT : 0); }
DSTATUS disk_initialize(BYTE pdrv) { return disk_status(pdrv); }

DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
  if (pdrv || g_fd < 0) return RES_PARERR;
  size_t len = static_cast<size_t>(count) * 512;
  off_t off = static_cast<off_t>(sector) * 512;
  uint64_t pend_end = g_pend_sector + g_pend_bytes / 512;
  bool touches = (g_pend_bytes && sector < pend_end && sector + count > g_pend_sector);
  auto it = g_scattered.lower_bound(sector);
  touches = touches || (it != g_scattered.end() && it->first < sector + count);
  if (g_flush_failed) return RES_ERROR;
  if (touches) {  // sector by sector, the newest copy first
    if (g_pend_bytes && sector < pend_end && sector + count > g_pend_sector && !flush_gathered()) return RES_ERROR;
    for (UINT i = 0; i < count; i++, buff += 512) {
      uint64_t s = sector + i;
      auto sc = g_scattered.find(s);
      if (sc != g_scattered.end()) std::memcpy(buff, sc->second.data(), 512);
      else if (::pread(g_fd, buff, 512, static_cast<off_t>(s * 512)) != 512) return RES_ERROR;
    }
    return RES_OK;
  }
  while (len > 0) {
    ssize_t n = ::pread(g_fd, buff, len, off);
    if (n <= 0) return RES_ERROR;
    buff += n;
    len -= static_cast<size_t>(n);
    off += n;
  }
  return RES_OK;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
  if (pdrv || g_fd < 0) return RES_PARERR;
  if (g_flush_failed) return RES_ERROR;
  size_t len = static_cast<size_t>(count) * 512;
  uint64_t pend_end = g_pend_sector + g_pend_bytes / 512;
  bool overlaps = g_pend_bytes && sector < pend_end && sector + count > g_pend_sector;
  if (g_pend_bytes && sector == pend_end && gather(buff, len)) {  // continues the run
    drop_scattered(sector, count);
    return RES_OK;
  }
  if (count == 1 && !overlaps) {
    if (g_scattered.size() >= kMaxScattered && !flush_pending()) return RES_ERROR;
    std::memcpy(g_scattered[sector].data(), buff, 512);
    return RES_OK;
  }
  if (!flush_gathered()) return RES_ERROR;
  drop_scattered(sector, count);
  g_pend_sector = sector;
  if (gather(buff, len)) return RES_OK;
  return pwrite_all(buff, len, static_cast<off_t>(sector) * 512) ? RES_OK : RES_ERROR;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
  if (pdrv || g_fd < 0) return RES_PARERR;
  struct stat st;
  switch (cmd) {
    case CTRL_SYNC:
      return flush_pending() ? RES_OK : RES_ERROR;
    case GET_SECTOR_COUNT:
      if (::fstat(g_fd, &st) != 0) return RES_ERROR;
      *static_cast<LBA_t*>(buff) = static_cast<LBA_t>(st.st_size / 512);
      return RES_OK;
    case GET_SECTOR_SIZE:
      *static_cast<WORD*>(buff) = 512;
      return RES_OK;
    case GET_BLOCK_SIZE:
      *static_cast<DWORD*>(buff) = 1;
      return RES_OK;
    default:
      return RES_PARERR;
  }
}

// Every time stamp written is 2020-11-02 15:00:00.
DWORD get_fattime(void) { return FAT_FIXED_FATTIME; }
}

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  if (cmd == "mkfs") {
    int rc = cmd_mkfs(argc, argv);
    f_mount(nullptr, "0:", 0);
    if (!flush_pending() && rc == 0) rc = fail_msg("mkfs", std::string(argv[2]) + ": writing the image failed");
    if (g_fd >= 0 && ::close(g_fd) != 0 && rc == 0) rc = fail_msg("mkfs", std::string(argv[2]) + ": " + std::strerror(errno));
    return rc;
  }
  if (cmd != "ls" && cmd != "put" && cmd != "get" && cmd != "rm" && cmd != "mkdir" && cmd != "df") return usage();
  if (!open_image(argv[2], false, 0)) return fail_msg(cmd.c_str(), std::string(argv[2]) + ": " + std::strerror(errno));
  int rc;
  if (cmd == "ls") rc = cmd_ls(argc, argv);
  else if (cmd == "put") rc = cmd_put(argc, argv);
  else if (cmd == "get") rc = cmd_get(argc, argv);
  else if (cmd == "rm") rc = cmd_simple(argc, argv, "rm", f_unlink);
  else if (cmd == "mkdir") rc = cmd_simple(argc, argv, "mkdir", f_mkdir);
  else rc = cmd_df(argc, argv);
  f_mount(nullptr, "0:", 0);
  if (!flush_pending() && rc == 0) rc = fail_msg(cmd.c_str(), std::string(argv[2]) + ": writing the image failed");
  if (::close(g_fd) != 0 && rc == 0) rc = fail_msg(cmd.c_str(), std::string(argv[2]) + ": " + std::strerror(errno));
  return rc;
}
