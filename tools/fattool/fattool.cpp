// fattool: inspect and change a FAT volume kept in a disk image file, through
// the same FAT layer that the libraries use. Names on the command line and in
// listings are UTF-8; on the volume they are code page 936.
#include <fcntl.h>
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
bool g_read_only = false;

// Write-behind in the layer's own order. Sectors that continue the pending
// run are gathered (the layer's calls can be as short as one sector, and a
// system call per call would dominate copying a file in); any other write
// first writes the run out, so the image sees data, FAT and directory
// entries in the order the layer issued them. Once a write has failed, every
// later one is refused: nothing the layer writes after a lost write (a FAT
// sector, an entry naming the clusters) can reach the image.
constexpr size_t kGather = 4u << 20;
std::vector<BYTE> g_run;  // reserved once, never reallocated
uint64_t g_run_sector = 0;
bool g_failed = false;
int g_failed_errno = 0;

bool pwrite_all(const BYTE* buff, size_t len, off_t off) {
  while (len > 0) {
    ssize_t n = ::pwrite(g_fd, buff, len, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      g_failed_errno = n < 0 ? errno : EIO;
      return false;
    }
    buff += n;
    len -= static_cast<size_t>(n);
    off += n;
  }
  return true;
}

bool flush_run() {
  if (!g_run.empty() && !g_failed &&
      !pwrite_all(g_run.data(), g_run.size(), static_cast<off_t>(g_run_sector * 512)))
    g_failed = true;
  g_run.clear();
  return !g_failed;
}

// Writes everything out and forces it to the device.
bool flush_all() {
  if (g_fd < 0 || g_read_only) return true;
  if (!flush_run()) return false;
  if (::fsync(g_fd) != 0) {
    g_failed_errno = errno;
    g_failed = true;
  }
  return !g_failed;
}

std::string write_failure(const std::string& image) {
  return image + ": writing the image failed (" + std::strerror(g_failed_errno ? g_failed_errno : EIO) +
         "); nothing after the failed write reached it";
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

bool open_image(const char* path, bool read_only) {
  g_read_only = read_only;
  g_fd = ::open(path, read_only ? O_RDONLY : O_RDWR);
  return g_fd >= 0;
}

FATFS g_fs;

// Mounts the image and checks that the file holds the whole volume: a copy
// cut short would otherwise show missing clusters as read errors later on.
FRESULT mount(const char* cmd, const char* image, int* rc) {
  FRESULT r = f_mount(&g_fs, "0:", 1);
  if (r != FR_OK) {
    *rc = fail(cmd, r, image);
    return r;
  }
  struct stat st;
  uint64_t need = (static_cast<uint64_t>(g_fs.database) + static_cast<uint64_t>(g_fs.n_fatent - 2) * g_fs.csize) * 512;
  if (::fstat(g_fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < need) {
    *rc = fail_msg(cmd, std::string(image) + ": the image is truncated: its volume needs " + std::to_string(need) +
                            " bytes, the file has " + std::to_string(st.st_size));
    return FR_NO_FILESYSTEM;
  }
  *rc = 0;
  return FR_OK;
}

int usage() {
  std::fprintf(stderr,
               "usage: fattool mkfs IMAGE --size-mb N [--type fat12|fat16|fat32] [--sfd]\n"
               "                          [--cluster BYTES] [--root-entries N] [--force]\n"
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

// Sizes each type can take with this tool's layouts (from 512-byte to
// 64 KiB clusters), in MiB.
const char* kTypeSizes =
    "FAT12 takes 1 to 255 MiB, FAT16 3 to 4095 MiB, FAT32 33 to 2097151 MiB "
    "(the smallest sizes with 512-byte clusters)";

int cmd_mkfs(int argc, char** argv) {
  if (argc < 3) return usage();
  const char* image = argv[2];
  long mb = -1;
  std::string type;
  bool sfd = false, force = false;
  DWORD cluster = 0;
  UINT root = 0;
  for (int i = 3; i < argc; i++) {
    std::string a = argv[i];
    char* end = nullptr;
    if (a == "--size-mb" && i + 1 < argc) {
      mb = std::strtol(argv[++i], &end, 10);
      // 2^32 sectors is one past what the boot record and the partition
      // entry can hold.
      if (*end || mb <= 0 || mb > 2097151) return fail_msg("mkfs", "--size-mb wants a size in MiB from 1 to 2097151");
    } else if (a == "--type" && i + 1 < argc) {
      type = argv[++i];
      if (type != "fat12" && type != "fat16" && type != "fat32") return fail_msg("mkfs", "--type is one of fat12, fat16, fat32");
    } else if (a == "--cluster" && i + 1 < argc) {
      long v = std::strtol(argv[++i], &end, 10);
      if (*end || v < 512 || v > 65536 || (v & (v - 1))) return fail_msg("mkfs", "--cluster wants a power of two from 512 to 65536 bytes");
      cluster = static_cast<DWORD>(v);
    } else if (a == "--root-entries" && i + 1 < argc) {
      long v = std::strtol(argv[++i], &end, 10);
      if (*end || v < 16 || v > 32768 || v % 16) return fail_msg("mkfs", "--root-entries wants a multiple of 16 from 16 to 32768");
      root = static_cast<UINT>(v);
    } else if (a == "--sfd") {
      sfd = true;
    } else if (a == "--force") {
      force = true;
    } else {
      return usage();
    }
  }
  if (mb < 0) return usage();
  struct stat st;
  if (::stat(image, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail_msg("mkfs", std::string(image) + " is a directory");
    if (!force) return fail_msg("mkfs", std::string(image) + " exists; --force replaces it");
  }
  // Formatted under a temporary name and renamed over IMAGE only once it
  // holds a volume of the type asked for.
  std::string tmp = std::string(image) + ".fattool-mkfs";
  g_fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_EXCL, 0644);
  if (g_fd < 0) return fail_msg("mkfs", tmp + ": " + std::strerror(errno));
  auto give_up = [&](int rc) {
    f_mount(nullptr, "0:", 0);
    ::close(g_fd);
    g_fd = -1;
    ::unlink(tmp.c_str());
    return rc;
  };
  if (::ftruncate(g_fd, static_cast<off_t>(mb) << 20) != 0) return give_up(fail_msg("mkfs", tmp + ": " + std::strerror(errno)));
  std::vector<BYTE> work(64 * 1024);
  MKFS_PARM p{};
  // Defaults for a key's secure area, which keeps thousands of small SKF
  // files in its root directory and moves whole files at a time:
  // - 4 KiB clusters. Contiguous clusters move in one disk call whatever
  //   their size, so larger clusters gain little speed, while every file
  //   takes at least one: a 64 MiB area holds some 16000 files of 4 KiB,
  //   but only 2000 of 32 KiB. Volumes too small or too large for 4 KiB
  //   (of the type asked for) take the nearest size that fits, larger first.
  // - 16384 root entries on FAT12/16 (a 512 KiB root): a file whose name
  //   needs a long entry takes 1 + (length + 12) / 13 entries, so this holds
  //   4096 files of 32-character names. At most a sixteenth of the volume.
  //   FAT32 has no fixed root; its root grows like any directory.
  p.n_root = root ? root : static_cast<UINT>(std::min<long>(16384, mb * 2048));
  BYTE want = type == "fat12" ? FS_FAT12 : type == "fat16" ? FS_FAT16 : type == "fat32" ? FS_FAT32 : 0;
  std::vector<DWORD> sizes;
  if (cluster) sizes = {cluster};
  else sizes = {4096, 8192, 16384, 32768, 65536, 2048, 1024, 512};
  // Without --type, FAT12/16 first (the smaller FAT), FAT32 for a volume
  // that has too many clusters of that size for FAT16.
  std::vector<BYTE> fmts;
  if (type == "fat32") fmts = {FM_FAT32};
  else if (!type.empty()) fmts = {FM_FAT};
  else fmts = {FM_FAT, FM_FAT32};
  FRESULT r = FR_MKFS_ABORTED;
  BYTE got = 0;
  for (DWORD au : sizes) {
    for (BYTE fmt : fmts) {
      p.au_size = au;
      p.fmt = static_cast<BYTE>(fmt | (sfd ? FM_SFD : 0));
      r = f_mkfs("0:", &p, work.data(), static_cast<UINT>(work.size()));
      if (r == FR_MKFS_ABORTED) continue;
      if (r != FR_OK) break;
      r = f_mount(&g_fs, "0:", 1);
      if (r != FR_OK) break;
      got = g_fs.fs_type;
      if (!want || got == want) break;
      r = FR_MKFS_ABORTED;
    }
    if (r != FR_MKFS_ABORTED) break;
  }
  if (r == FR_MKFS_ABORTED) {
    std::string why = got && want ? std::string(", only ") + type_name(got) + " fits" : "";
    return give_up(fail_msg("mkfs", std::string(image) + ": FR_MKFS_ABORTED: " + std::to_string(mb) + " MiB cannot hold a " +
                                        (want ? type_name(want) : "FAT") + " volume" +
                                        (cluster ? " with " + std::to_string(cluster) + "-byte clusters" : "") + why +
                                        "; " + kTypeSizes));
  }
  if (r != FR_OK) return give_up(fail("mkfs", r, image));
  DWORD nfree = 0;
  FATFS* fs = nullptr;
  r = f_getfree("0:", &nfree, &fs);
  if (r != FR_OK) return give_up(fail("mkfs", r, image));
  FATFS made = *fs;  // f_mount(nullptr) clears the type
  fs = &made;
  f_mount(nullptr, "0:", 0);
  if (!flush_all()) return give_up(fail_msg("mkfs", write_failure(tmp)));
  if (::close(g_fd) != 0) {
    g_fd = -1;
    ::unlink(tmp.c_str());
    return fail_msg("mkfs", tmp + ": " + std::strerror(errno));
  }
  g_fd = -1;
  if (::rename(tmp.c_str(), image) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail_msg("mkfs", std::string(image) + ": " + std::strerror(e));
  }
  std::printf("%s: %s, %s, %lu clusters of %u bytes, %lu free", image, type_name(fs->fs_type),
              fs->volbase ? "partitioned (boot record at sector 63)" : "no partition table",
              static_cast<unsigned long>(fs->n_fatent - 2), fs->csize * 512u, static_cast<unsigned long>(nfree));
  if (fs->fs_type != FS_FAT32) std::printf(", %u root entries", static_cast<unsigned>(fs->n_rootdir));
  std::printf("\n");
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
  int rc;
  FRESULT r = mount("ls", argv[2], &rc);
  if (r != FR_OK) return rc;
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

// What a short write on the volume means: the volume is full, or the file
// reached the largest size a FAT entry holds.
std::string short_write_cause(FIL* f) {
  DWORD nfree = 0;
  FATFS* fs = nullptr;
  if (f_tell(f) >= 0xFFFFFFFFu) return "a FAT file holds at most 4 GiB - 1 bytes";
  if (f_getfree("0:", &nfree, &fs) == FR_OK && nfree == 0) return "the volume is full";
  return "the volume took fewer bytes than were written";
}

// Why creating an entry in the directory of path was refused.
std::string create_denied_cause(const std::string& path) {
  std::string dir = path.substr(0, path.find_last_of("/\\") == std::string::npos ? 0 : path.find_last_of("/\\"));
  DWORD nfree = 0;
  FATFS* fs = nullptr;
  if (f_getfree("0:", &nfree, &fs) != FR_OK) return "access denied";
  if (dir.empty() && fs->fs_type != FS_FAT32)
    return "the root directory is full (it holds " + std::to_string(fs->n_rootdir) + " entries on FAT12/16)";
  if (nfree == 0) return "the volume is full: the directory cannot grow";
  return "the directory cannot hold more entries";
}

// Copies the local file into the volume under a temporary name next to the
// target, then renames it over the target: a failure on the way leaves the
// old file as it was.
int cmd_put(int argc, char** argv) {
  if (argc != 5) return usage();
  std::string path;
  if (!fat_path("put", argv[4], path)) return 1;
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  int in = ::open(argv[3], O_RDONLY);
  if (in < 0) return fail_msg("put", std::string(argv[3]) + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } in_closer{in};
  struct stat st;
  if (::fstat(in, &st) != 0) return fail_msg("put", std::string(argv[3]) + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return fail_msg("put", std::string(argv[3]) + ": " + std::strerror(EISDIR));
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFu)
    return fail_msg("put", std::string(argv[3]) + ": " + std::to_string(st.st_size) +
                               " bytes; a FAT file holds at most 4 GiB - 1 bytes");
  int rc;
  FRESULT r = mount("put", argv[2], &rc);
  if (r != FR_OK) return rc;
  FILINFO fi;
  r = f_stat(path.c_str(), &fi);
  if (r == FR_OK && (fi.fattrib & AM_DIR)) return fail_msg("put", std::string(argv[4]) + " is a directory on the volume");
  if (r == FR_OK && (fi.fattrib & AM_RDO)) return fail("put", FR_DENIED, std::string(argv[4]) + " is read-only");
  if (r == FR_INVALID_NAME) return fail("put", r, argv[4]);
  // A new file is written under its own name (and removed again when the
  // copy fails); a replacement goes under a free 8.3 name beside it, which
  // takes one directory entry, and is renamed over the old file at the end.
  const bool replace = r == FR_OK;
  std::string tmp = path;
  FIL f;
  if (replace) {
    size_t slash = path.find_last_of("/\\");
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    r = FR_EXIST;
    for (int i = 0; i < 100 && r == FR_EXIST; i++) {
      tmp = dir + "~PUT" + std::to_string(i) + ".TMP";
      r = f_open(&f, tmp.c_str(), FA_WRITE | FA_CREATE_NEW);
    }
  } else {
    r = f_open(&f, tmp.c_str(), FA_WRITE | FA_CREATE_NEW);
  }
  const std::string unchanged = replace ? "; the old file is unchanged" : "";
  if (r == FR_DENIED) return fail_msg("put", std::string(argv[4]) + ": " + create_denied_cause(path) + unchanged);
  if (r != FR_OK) return fail("put", r, std::string(argv[4]) + unchanged);
  std::vector<char> buf(1 << 20);
  std::string err;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = std::string(argv[3]) + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    UINT bw = 0;
    r = f_write(&f, buf.data(), static_cast<UINT>(n), &bw);
    if (r != FR_OK) {
      err = std::string(argv[4]) + ": " + fr_name(r) + ": " + (g_failed ? write_failure(argv[2]) : fr_text(r));
      break;
    }
    if (bw < static_cast<UINT>(n)) {
      err = std::string(argv[4]) + ": " + short_write_cause(&f);
      break;
    }
  }
  r = f_close(&f);
  if (err.empty() && r != FR_OK)
    err = std::string(argv[4]) + ": " + fr_name(r) + ": " + (g_failed ? write_failure(argv[2]) : fr_text(r));
  if (err.empty() && replace) {
    r = f_unlink(path.c_str());
    if (r != FR_OK) err = std::string(argv[4]) + ": removing the old file: " + fr_name(r) + ": " + fr_text(r);
  }
  if (err.empty() && replace) {
    r = f_rename(tmp.c_str(), path.c_str());
    if (r != FR_OK)
      return fail_msg("put", std::string(argv[4]) + ": renaming the new copy: " + fr_name(r) + ": " + fr_text(r) +
                                 "; it is kept as " + cp936_to_utf8(tmp.c_str()));
  }
  if (!err.empty()) {
    if (!g_failed) f_unlink(tmp.c_str());
    return fail_msg("put", err + unchanged);
  }
  return 0;
}

// Reads the file into a temporary local file renamed to LOCAL at the end: a
// failure leaves no partial copy (and an existing LOCAL as it was).
int cmd_get(int argc, char** argv) {
  if (argc != 5) return usage();
  std::string path;
  if (!fat_path("get", argv[3], path)) return 1;
  int rc;
  FRESULT r = mount("get", argv[2], &rc);
  if (r != FR_OK) return rc;
  FIL f;
  r = f_open(&f, path.c_str(), FA_READ);
  if (r == FR_NO_FILE) {
    FILINFO fi;
    if (f_stat(path.c_str(), &fi) == FR_OK && (fi.fattrib & AM_DIR))
      return fail_msg("get", std::string(argv[3]) + " is a directory on the volume");
  }
  if (r != FR_OK) return fail("get", r, argv[3]);
  std::string local = argv[4];
  std::string tmpl = local + ".XXXXXX";
  int out = ::mkstemp(tmpl.data());
  if (out < 0) {
    f_close(&f);
    return fail_msg("get", local + ": " + std::strerror(errno));
  }
  ::fchmod(out, 0644);
  auto give_up = [&](const std::string& msg) {
    f_close(&f);
    ::close(out);
    ::unlink(tmpl.c_str());
    return fail_msg("get", msg);
  };
  // Large reads: the layer reads runs of contiguous clusters in one call.
  std::vector<char> buf(4 << 20);
  for (;;) {
    UINT br = 0;
    r = f_read(&f, buf.data(), static_cast<UINT>(buf.size()), &br);
    if (r != FR_OK) return give_up(std::string(argv[3]) + ": " + fr_name(r) + ": " + fr_text(r));
    if (br == 0) break;
    for (UINT done = 0; done < br;) {
      ssize_t n = ::write(out, buf.data() + done, br - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return give_up(local + ": " + std::strerror(n < 0 ? errno : EIO));
      done += static_cast<UINT>(n);
    }
  }
  f_close(&f);
  if (::close(out) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return fail_msg("get", local + ": " + std::strerror(e));
  }
  if (::rename(tmpl.c_str(), local.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return fail_msg("get", local + ": " + std::strerror(e));
  }
  return 0;
}

int cmd_simple(int argc, char** argv, const char* cmd, FRESULT (*op)(const TCHAR*)) {
  if (argc != 4) return usage();
  std::string path;
  if (!fat_path(cmd, argv[3], path)) return 1;
  int rc;
  FRESULT r = mount(cmd, argv[2], &rc);
  if (r != FR_OK) return rc;
  r = op(path.c_str());
  if (r == FR_DENIED) {
    FILINFO fi;
    std::string why = "access denied";
    if (op == f_mkdir) why = create_denied_cause(path);
    else if (f_stat(path.c_str(), &fi) == FR_OK)
      why = (fi.fattrib & AM_RDO) ? "the entry is read-only" : (fi.fattrib & AM_DIR) ? "the directory is not empty" : why;
    return fail_msg(cmd, std::string(argv[3]) + ": FR_DENIED: " + why);
  }
  if (r != FR_OK) return fail(cmd, r, argv[3]);
  return 0;
}

int cmd_df(int argc, char** argv) {
  if (argc != 3) return usage();
  int rc;
  FRESULT r = mount("df", argv[2], &rc);
  if (r != FR_OK) return rc;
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
DSTATUS disk_status(BYTE pdrv) {
  return pdrv ? STA_NODISK : static_cast<DSTATUS>((g_fd < 0 ? STA_NOINIT : 0) | (g_read_only ? STA_PROTECT : 0));
}
DSTATUS disk_initialize(BYTE pdrv) { return disk_status(pdrv); }

DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
  if (pdrv || g_fd < 0) return RES_PARERR;
  if (g_failed) return RES_ERROR;
  uint64_t run_end = g_run_sector + g_run.size() / 512;
  if (!g_run.empty() && sector < run_end && sector + count > g_run_sector && !flush_run()) return RES_ERROR;
  size_t len = static_cast<size_t>(count) * 512;
  off_t off = static_cast<off_t>(sector) * 512;
  while (len > 0) {
    ssize_t n = ::pread(g_fd, buff, len, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return RES_ERROR;
    buff += n;
    len -= static_cast<size_t>(n);
    off += n;
  }
  return RES_OK;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
  if (pdrv || g_fd < 0) return RES_PARERR;
  if (g_read_only) return RES_WRPRT;
  if (g_failed) return RES_ERROR;
  size_t len = static_cast<size_t>(count) * 512;
  if (g_run.capacity() < kGather) g_run.reserve(kGather);
  if (!g_run.empty() && sector == g_run_sector + g_run.size() / 512 && g_run.size() + len <= kGather) {
    g_run.insert(g_run.end(), buff, buff + len);
    return RES_OK;
  }
  if (!flush_run()) return RES_ERROR;
  if (len > kGather) {
    if (!pwrite_all(buff, len, static_cast<off_t>(sector) * 512)) g_failed = true;
    return g_failed ? RES_ERROR : RES_OK;
  }
  g_run_sector = sector;
  g_run.assign(buff, buff + len);
  return RES_OK;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
  if (pdrv || g_fd < 0) return RES_PARERR;
  struct stat st;
  switch (cmd) {
    case CTRL_SYNC:
      return flush_run() ? RES_OK : RES_ERROR;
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
    case GET_MAX_RUN:
      // Transfers are sized in size_t and looped until complete.
      *static_cast<DWORD*>(buff) = 0xFFFFFFFFu;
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
  if (cmd == "mkfs") return cmd_mkfs(argc, argv);
  if (cmd != "ls" && cmd != "put" && cmd != "get" && cmd != "rm" && cmd != "mkdir" && cmd != "df") return usage();
  // Looking never changes the image: it is opened read-only.
  bool ro = cmd == "ls" || cmd == "get" || cmd == "df";
  if (!open_image(argv[2], ro)) return fail_msg(cmd.c_str(), std::string(argv[2]) + ": " + std::strerror(errno));
  int rc;
  if (cmd == "ls") rc = cmd_ls(argc, argv);
  else if (cmd == "put") rc = cmd_put(argc, argv);
  else if (cmd == "get") rc = cmd_get(argc, argv);
  else if (cmd == "rm") rc = cmd_simple(argc, argv, "rm", f_unlink);
  else if (cmd == "mkdir") rc = cmd_simple(argc, argv, "mkdir", f_mkdir);
  else rc = cmd_df(argc, argv);
  f_mount(nullptr, "0:", 0);
  if (!flush_all() && rc == 0) rc = fail_msg(cmd.c_str(), write_failure(argv[2]));
  if (::close(g_fd) != 0 && rc == 0) rc = fail_msg(cmd.c_str(), std::string(argv[2]) + ": " + std::strerror(errno));
  return rc;
}
