/*
 * Implements the device layer over a file in the card's mounted FAT volume: sd_OpenDevice creates
 * or extends that interface file and opens it for direct, synchronous I/O. Channel 0, at
 * SD_SECTOR_CHANNEL_OFFSET, carries request sectors that begin with g_Package_SndFalg; an answer
 * counts only when it begins with g_Package_RcvFalg, and this channel moves sector data, capacity
 * and access state. Channel 1, at offset 0, carries APDU frames, which are reread while the card
 * answers busy. Serial number, random bytes and PIN checks are built on the APDU path, and the PIN
 * block is encrypted with a session key derived from the serial and a fresh random. Multi-byte
 * fields in both channels are big-endian.
 */
#include "sd_device.h"

#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

extern "C" {
// Name of the interface file looked for under each mount directory; sd_CommInit may replace it
// with up to 12 characters.
CITADEL_API char g_Interface_file[13] = "RUVEV.SCT";
// The first 8 bytes of every channel 0 request sector; sd_CommInit may replace them.
CITADEL_API BYTE g_Package_SndFalg[8] = {0x50, 0x53, 0x57, 0x52, 0xA1, 0xB2, 0xC3, 0xD4};
// A channel 0 read counts as an answer only when its first 8 bytes equal these; sd_CommInit may
// replace them.
CITADEL_API BYTE g_Package_RcvFalg[8] = {0xAF, 0xAC, 0xA8, 0xAD, 0x5E, 0x4D, 0x3C, 0x2B};
// PIN used by ValidateUserPin_pri; null or empty makes it fail with SD_ERR_NO_PIN.
CITADEL_API char* g_szPwd = nullptr;
}

namespace {

constexpr unsigned kSector = 512;
// sd_ReadData and sd_WriteData split longer runs into transfers of this size (64 sectors), each
// led by one request sector.
constexpr unsigned kChunk = 32768;  // bytes per sector-channel transfer
// Times a channel 0 request is resent while the answer lacks the marker, after which 4 is
// returned.
constexpr int kMarkerTries = 6;
constexpr int kApduTries = 6;
// Random bytes asked for per APDU: 1000 bytes take three APDUs of 488, 488 and 24.
constexpr unsigned kRandomChunk = 488;
// Each round encrypts the PIN under a newly derived session key.
constexpr int kPinRounds = 8;  // fresh session keys tried on 6F 0A
// A card that keeps answering busy gives up the exchange after this long.
constexpr auto kBusyLimit = std::chrono::seconds(2);
constexpr BYTE kDemo[4] = {'D', 'E', 'M', 'O'};
constexpr BYTE kReqTag[4] = {0x12, 0x34, 0x56, 0x78};
constexpr BYTE kRespTag[4] = {0x87, 0x65, 0x43, 0x21};
// An answer that starts with these bytes means the card is still working; SendApduCmd_pri reads
// again.
constexpr BYTE kBusy[4] = {0xAA, 0xAA, 0xAA, 0xAA};

// 512-byte aligned memory for direct I/O.
struct AlignedFree {
  void operator()(BYTE* p) const { std::free(p); }
};
using Aligned = std::unique_ptr<BYTE, AlignedFree>;
// Null when allocation fails; the memory is zeroed, so unused tails of requests go out as zeros.
Aligned aligned(std::size_t size) {
  void* p = nullptr;
  if (posix_memalign(&p, kSector, size) != 0) return Aligned();
  std::memset(p, 0, size);
  return Aligned(static_cast<BYTE*>(p));
}

// Channel 0 sits at SD_SECTOR_CHANNEL_OFFSET, any other channel at the start of the file; each
// call on a channel uses the same place.
off_t channel_offset(int channel) { return channel == 0 ? SD_SECTOR_CHANNEL_OFFSET : 0; }

// Secret-bearing buffers are cleared before they are released.
void wipe(void* p, std::size_t n) {
  // Stores through a volatile pointer, so they are not dropped as dead before the memory is freed
  // or goes out of scope.
  volatile BYTE* v = static_cast<volatile BYTE*>(p);
  while (n--) *v++ = 0;
}

// The request sector of the sector channel.
void build_request(BYTE* sector, BYTE command, unsigned parameter, unsigned short count) {
  // Layout: marker at 0..7, parameter at 8..11, count at 12..13, command at 15, all else zero.
  std::memset(sector, 0, kSector);
  std::memcpy(sector, g_Package_SndFalg, 8);
  dw2uc_pri(parameter, sector + 8);
  w2uc_pri(count, sector + 12);
  sector[15] = command;
}

// One APDU frame: "DEMO", 8 + N, 0, 12 34 56 78, header, N, data.
void build_apdu(BYTE* frame, const BYTE header[4], unsigned n, const BYTE* data) {
  // Layout: length 8 + n at 4..7 (a 16-byte PIN block gives 24), request tag at 12..15, APDU
  // header at 16..19, n at 20..23, data from 24. Data must fit the sector, so n is at most 488.
  // With null data, n states how many bytes are expected back.
  std::memset(frame, 0, kSector);
  std::memcpy(frame, kDemo, 4);
  dw2uc_pri(8 + n, frame + 4);
  std::memcpy(frame + 12, kReqTag, 4);
  std::memcpy(frame + 16, header, 4);
  dw2uc_pri(n, frame + 20);
  if (data != nullptr) std::memcpy(frame + 24, data, n);
}

// Sends one APDU and decodes its answer into out (room outLen; *got set).
int apdu(int handle, const BYTE header[4], unsigned n, const BYTE* data, BYTE* out, unsigned* got,
         unsigned short* sw) {
  Aligned req = aligned(kSector), resp = aligned(kSector);
  if (!req || !resp) {
    errno = static_cast<int>(SD_ERR_COMM);
    return 0;
  }
  build_apdu(req.get(), header, n, data);
  // One sector, all kApduTries attempts, no pause before reading the answer.
  int ok = SendApduCmd_pri(handle, req.get(), resp.get(), 1, 0);
  // Wiped because the frame may carry the encrypted PIN block.
  wipe(req.get(), kSector);
  if (!ok) return 0;
  ok = GetAPDUDataA(resp.get(), out, got, sw);
  wipe(resp.get(), kSector);
  return ok;
}

}  // namespace

extern "C" {

// Big-endian: 0x1234 becomes 12 34.
CITADEL_API void w2uc_pri(unsigned short value, BYTE* out) {
  out[0] = static_cast<BYTE>(value >> 8);
  out[1] = static_cast<BYTE>(value);
}
CITADEL_API void dw2uc_pri(unsigned value, BYTE* out) {
  out[0] = static_cast<BYTE>(value >> 24);
  out[1] = static_cast<BYTE>(value >> 16);
  out[2] = static_cast<BYTE>(value >> 8);
  out[3] = static_cast<BYTE>(value);
}
CITADEL_API unsigned short uc2w_pri(const BYTE* in) { return static_cast<unsigned short>((in[0] << 8) | in[1]); }
CITADEL_API unsigned uc2dw_pri(const BYTE* in) {
  return (static_cast<unsigned>(in[0]) << 24) | (static_cast<unsigned>(in[1]) << 16) |
         (static_cast<unsigned>(in[2]) << 8) | in[3];
}
// Reverses in place; with an odd len the middle byte stays.
CITADEL_API void ReverseData_pri(BYTE* data, unsigned len) {
  for (unsigned i = 0; i < len / 2; ++i) {
    BYTE t = data[i];
    data[i] = data[len - 1 - i];
    data[len - 1 - i] = t;
  }
}

// Null arguments keep the current value. The markers are copied before the name is checked, so a
// name longer than 12 characters returns ENAMETOOLONG with the markers already replaced.
CITADEL_API int sd_CommInit(const BYTE* sendMarker, const BYTE* recvMarker, const char* fileName) {
  if (sendMarker != nullptr) std::memcpy(g_Package_SndFalg, sendMarker, 8);
  if (recvMarker != nullptr) std::memcpy(g_Package_RcvFalg, recvMarker, 8);
  if (fileName != nullptr) {
    if (std::strlen(fileName) > sizeof g_Interface_file - 1) return ENAMETOOLONG;
    std::snprintf(g_Interface_file, sizeof g_Interface_file, "%s", fileName);
  }
  return 0;
}

// O_DIRECT needs aligned memory, so an unaligned buffer is first copied into an aligned bounce
// buffer. Returns 0, EINVAL, -1 when no bounce memory is had, the errno of a failed pwrite, or EIO
// on a short write.
CITADEL_API int LogicWrite_pri(int handle, int channel, int sectors, const BYTE* buffer) {
  if (sectors <= 0 || buffer == nullptr) return EINVAL;
  const std::size_t size = static_cast<std::size_t>(sectors) * kSector;
  const BYTE* src = buffer;
  Aligned bounce;
  if (reinterpret_cast<std::uintptr_t>(buffer) % kSector != 0) {
    bounce = aligned(size + kSector);
    if (!bounce) return -1;
    std::memcpy(bounce.get(), buffer, size);
    src = bounce.get();
  }
  const ssize_t n = pwrite(handle, src, size, channel_offset(channel));
  // errno is saved before the wipe and perror can change it.
  const int err = errno;
  if (bounce) wipe(bounce.get(), size);
  if (n != static_cast<ssize_t>(size)) {
    std::perror("write failure!\n");
    return n < 0 ? err : EIO;
  }
  return 0;
}

// Same alignment handling as LogicWrite_pri; the bounce buffer is copied back only after a
// full-length read.
CITADEL_API int LogicRead_pri(int handle, int channel, int sectors, BYTE* buffer) {
  if (sectors <= 0 || buffer == nullptr) return EINVAL;
  const std::size_t size = static_cast<std::size_t>(sectors) * kSector;
  BYTE* dst = buffer;
  Aligned bounce;
  if (reinterpret_cast<std::uintptr_t>(buffer) % kSector != 0) {
    bounce = aligned(size + kSector);
    if (!bounce) return -1;
    dst = bounce.get();
  }
  const ssize_t n = pread(handle, dst, size, channel_offset(channel));
  const int err = errno;
  if (n != static_cast<ssize_t>(size)) {
    std::perror("read failure!\n");
    return n < 0 ? err : EIO;
  }
  if (bounce) std::memcpy(buffer, bounce.get(), size);
  return 0;
}

CITADEL_API int SendRequest(int handle, BYTE command, unsigned parameter, unsigned short count) {
  Aligned sector = aligned(kSector);
  if (!sector) return -1;
  build_request(sector.get(), command, parameter, count);
  return LogicWrite_pri(handle, 0, 1, sector.get());
}

// 1 when the read fails, 4 when the answer lacks the marker, 0 otherwise.
CITADEL_API int ReceiveResp(int handle, BYTE* response, int sectors) {
  if (LogicRead_pri(handle, 0, sectors, response) != 0) return 1;
  return std::memcmp(response, g_Package_RcvFalg, 8) == 0 ? 0 : 4;
}

// A send or read error returns its code at once; only a missing marker leads to another attempt.
CITADEL_API int SendCmd_pri(int handle, BYTE command, unsigned short count, int responseSectors,
                            unsigned parameter, BYTE* response) {
  for (int attempt = 0; attempt < kMarkerTries; ++attempt) {
    int rc = SendRequest(handle, command, parameter, count);
    if (rc != 0) return rc;
    rc = LogicRead_pri(handle, 0, responseSectors, response);
    if (rc != 0) return rc;
    if (std::memcmp(response, g_Package_RcvFalg, 8) == 0) return 0;
  }
  return 4;
}

// Each chunk requests chunk bytes at lba and reads chunk / 512 + 1 sectors: the first holds the
// marked answer, the data follows. 40960 bytes go as 32768 from lba, then 8192 from lba + 64. The
// read request counts bytes, the write request counts sectors.
CITADEL_API int sd_ReadData(int handle, unsigned lba, unsigned bytes, BYTE* out) {
  if (bytes % kSector != 0) return 3;
  if (out == nullptr) return EINVAL;
  // Room for one full chunk plus the answer sector.
  Aligned resp = aligned(kChunk + kSector);
  if (!resp) return -1;
  for (unsigned done = 0; done < bytes;) {
    const unsigned chunk = bytes - done < kChunk ? bytes - done : kChunk;
    const int rc = SendCmd_pri(handle, 1, static_cast<unsigned short>(chunk), static_cast<int>(chunk / kSector + 1),
                               lba, resp.get());
    if (rc != 0) return rc;
    std::memcpy(out + done, resp.get() + kSector, chunk);
    done += chunk;
    lba += chunk / kSector;
  }
  return 0;
}

// The request sector and its data go out in one write, and no answer is read.
CITADEL_API int sd_WriteData(int handle, unsigned lba, unsigned bytes, const BYTE* in) {
  if (bytes % kSector != 0) return 3;
  if (in == nullptr) return EINVAL;
  Aligned transfer = aligned(kChunk + kSector);
  if (!transfer) return -1;
  for (unsigned done = 0; done < bytes;) {
    const unsigned chunk = bytes - done < kChunk ? bytes - done : kChunk;
    build_request(transfer.get(), 2, lba, static_cast<unsigned short>(chunk / kSector));
    std::memcpy(transfer.get() + kSector, in + done, chunk);
    const int rc = LogicWrite_pri(handle, 0, static_cast<int>(chunk / kSector + 1), transfer.get());
    if (rc != 0) return rc;
    done += chunk;
    lba += chunk / kSector;
  }
  return 0;
}

// A capacity query with the result dropped: 0 only when the card answers with the marker.
CITADEL_API int sd_CheckDevice(int handle) { return sd_GetCapcity(handle, nullptr); }

CITADEL_API int sd_GetCapcity(int handle, unsigned* sectors) {
  Aligned resp = aligned(kSector);
  if (!resp) return -1;
  const int rc = SendCmd_pri(handle, 3, 0, 1, 0, resp.get());
  if (rc != 0) return rc;
  // The sector count is at bytes 16..19 of the answer.
  if (sectors != nullptr) *sectors = uc2dw_pri(resp.get() + 16);
  return 0;
}

// Same loop as SendCmd_pri for command 4, but returns 2 when sending fails and 1 when reading
// fails; the state is byte 16 of the answer.
CITADEL_API int sd_GetAccessState(int handle, BYTE* state) {
  Aligned resp = aligned(kSector);
  if (!resp) return -1;
  for (int attempt = 0; attempt < kMarkerTries; ++attempt) {
    if (SendRequest(handle, 4, 0, 0) != 0) return 2;
    if (LogicRead_pri(handle, 0, 1, resp.get()) != 0) return 1;
    if (std::memcmp(resp.get(), g_Package_RcvFalg, 8) == 0) {
      if (state != nullptr) *state = resp.get()[16];
      return 0;
    }
  }
  return 4;
}

// Command 5 is sent and no answer is read.
CITADEL_API int sd_Logout(int handle) { return SendRequest(handle, 5, 0, 0) == 0 ? 0 : 2; }

CITADEL_API int OpenDevice_pri(const char* path, int* handle) {
  // O_DIRECT and O_SYNC make each read and write go past the page cache to the file's blocks.
  const int fd = open(path, O_RDWR | O_SYNC | O_DIRECT | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    std::perror("open failure!\n");
    return err;
  }
  *handle = fd;
  return 0;
}

CITADEL_API int CloseDevice_pri(int handle) {
  if (handle > 0) close(handle);
  return 0;
}

// Creates or extends the interface file so that both channels lie inside it.
int CheckInterface_pri(const char* path) {
  struct stat st {};
  // A file already at least SD_INTERFACE_SIZE long is left as is; otherwise "w+" truncates it to
  // zero and ftruncate sets the full size.
  if (stat(path, &st) == 0 && st.st_size >= SD_INTERFACE_SIZE) return 0;
  std::FILE* f = std::fopen(path, "w+");
  if (f == nullptr) return errno;
  int rc = 0;
  if (ftruncate(fileno(f), SD_INTERFACE_SIZE) != 0) rc = errno;
  if (std::fclose(f) != 0 && rc == 0) rc = errno;
  return rc;
}

CITADEL_API int sd_OpenDevice(char* mountDir, int* handle) {
  if (mountDir == nullptr || handle == nullptr) return 5;
  char path[SD_PATH_SIZE];
  const int n = std::snprintf(path, sizeof path, "%s/%s", mountDir, g_Interface_file);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return ENAMETOOLONG;
  int rc = CheckInterface_pri(path);
  if (rc != 0) {
    std::printf("CheckInterface_pri Wrong:%d\n", rc);
    return rc;
  }
  int fd = -1;
  rc = OpenDevice_pri(path, &fd);
  if (rc != 0) return rc;
  // A descriptor of 0 is treated as failure.
  if (fd <= 0) return 5;
  *handle = fd;
  return 0;
}

CITADEL_API int sd_CloseDevice(int handle) {
  CloseDevice_pri(handle);
  return 0;
}

CITADEL_API void sd_Free(void* p) { std::free(p); }

// Lists the vfat mounts in /etc/mtab whose interface file opens and answers a capacity query.
// Opening a candidate creates or extends the interface file on that mount. Returns 5 when no mount
// qualifies.
CITADEL_API int sd_EnumDevice(char** list, unsigned* len) {
  if (list == nullptr || len == nullptr) return 5;
  *list = nullptr;
  *len = 0;
  char* names = static_cast<char*>(std::calloc(SD_LIST_SIZE, 1));
  if (names == nullptr) return -1;
  std::FILE* table = setmntent("/etc/mtab", "r");
  if (table == nullptr) {
    std::free(names);
    return 5;
  }
  // Room is kept for the closing NUL and the one byte that the reported
  // length counts beyond it.
  std::size_t used = 0;
  struct mntent entry {};
  char text[4096];
  while (getmntent_r(table, &entry, text, sizeof text) != nullptr) {
    if (std::strcmp(entry.mnt_type, "vfat") != 0) continue;
    const std::size_t need = std::strlen(entry.mnt_dir) + 1;
    // The 2 keeps room for the closing NUL and the extra byte len counts; an entry that would not
    // fit is skipped, and later shorter ones may still fit.
    if (used + need + 2 > SD_LIST_SIZE) continue;  // does not fit: left out
    int fd = -1;
    if (sd_OpenDevice(entry.mnt_dir, &fd) != 0) continue;
    const int rc = sd_CheckDevice(fd);
    sd_CloseDevice(fd);
    if (rc != 0) continue;
    std::memcpy(names + used, entry.mnt_dir, need);
    used += need;
  }
  endmntent(table);
  if (used == 0) {
    std::free(names);
    return 5;
  }
  // The reported len is used + 2: one mount "/media/sd" gives used 10 and len 12.
  names[used] = '\0';
  *list = names;
  *len = static_cast<unsigned>(used + 2);
  return 0;
}

// The low 16 bits of flags give the sector count (0 meaning 1); bit 16 allows a single attempt.
// waitMicroseconds is slept after each write and sets the busy-poll pause: at least 5000 gives 400
// µs, at least 1000 gives 20 µs, less gives 1 µs.
CITADEL_API int SendApduCmd_pri(int handle, const BYTE* request, BYTE* response, unsigned flags,
                                unsigned waitMicroseconds) {
  const int sectors = static_cast<int>(flags & 0xFFFF) == 0 ? 1 : static_cast<int>(flags & 0xFFFF);
  const int attempts = (flags & 0x10000) ? 1 : kApduTries;
  const unsigned pause = waitMicroseconds >= 5000 ? 400 : waitMicroseconds >= 1000 ? 20 : 1;
  const auto deadline = std::chrono::steady_clock::now() + kBusyLimit;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (LogicWrite_pri(handle, 1, sectors, request) != 0) {
      errno = static_cast<int>(SD_ERR_COMM);
      return 0;
    }
    if (waitMicroseconds != 0) usleep(waitMicroseconds);
    for (;;) {
      if (LogicRead_pri(handle, 1, sectors, response) != 0) {
        errno = static_cast<int>(SD_ERR_COMM);
        return 0;
      }
      if (std::memcmp(response, kBusy, 4) != 0) break;
      if (std::chrono::steady_clock::now() > deadline) {
        errno = static_cast<int>(SD_ERR_COMM);
        return 0;
      }
      usleep(pause);
    }
    // Accepted only when the answer starts with "DEMO", has the response tag at 12..15 and repeats
    // the request's APDU header at 8..11; otherwise the whole request is sent again.
    if (std::memcmp(response, kDemo, 4) == 0 && std::memcmp(response + 12, kRespTag, 4) == 0 &&
        std::memcmp(response + 8, request + 16, 4) == 0)
      return 1;
  }
  errno = static_cast<int>(SD_ERR_COMM);
  return 0;
}

// The length r at bytes 4..7 counts the data plus a 2-byte status word, and the data starts at 16:
// r = 14 puts 12 data bytes at 16..27 and the status at 28..29. A status other than 9000 fails,
// but *sw is still set, which callers use to tell PIN answers apart.
CITADEL_API int GetAPDUDataA(const BYTE* response, BYTE* out, unsigned* outLen, unsigned short* sw) {
  const unsigned r = uc2dw_pri(response + 4);
  // The answer must fit in the sector it came in.
  if (r < 2 || r > kSector - 16) {
    errno = static_cast<int>(SD_ERR_COMM);
    return 0;
  }
  const unsigned short status = uc2w_pri(response + 16 + r - 2);
  if (sw != nullptr) *sw = status;
  if (status != 0x9000) {
    errno = static_cast<int>(SD_ERR_COMM);
    return 0;
  }
  if (r == 2) {
    if (outLen != nullptr) *outLen = 0;
    return 1;
  }
  if (out != nullptr) {
    // With out null, only the data length is reported.
    if (outLen == nullptr || *outLen < r - 2) {
      errno = static_cast<int>(SD_ERR_BUFFER_TOO_SMALL);
      return 0;
    }
    std::memcpy(out, response + 16, r - 2);
  }
  if (outLen != nullptr) *outLen = r - 2;
  return 1;
}

CITADEL_API int Device_GetSerialNum(int handle, BYTE* out, unsigned outLen) {
  if (handle <= 0) {
    errno = static_cast<int>(SD_ERR_INVALID_HANDLE);
    return 0;
  }
  if (out == nullptr || outLen < 12) {
    errno = static_cast<int>(SD_ERR_BUFFER_TOO_SMALL);
    return 0;
  }
  static constexpr BYTE kHeader[4] = {0x80, 0xB9, 0x00, 0x00};
  BYTE serial[12];
  unsigned got = sizeof serial;
  unsigned short sw = 0;
  // The 12 only states how many bytes are expected; any other length comes back as SD_ERR_COMM.
  if (!apdu(handle, kHeader, 12, nullptr, serial, &got, &sw)) return 0;
  if (got != 12) {
    errno = static_cast<int>(SD_ERR_COMM);
    return 0;
  }
  std::memcpy(out, serial, 12);
  return 1;
}

CITADEL_API int Device_GenRadom(int handle, unsigned n, BYTE* out) {
  if (handle <= 0) {
    errno = static_cast<int>(SD_ERR_INVALID_HANDLE);
    return 0;
  }
  if (out == nullptr) {
    errno = static_cast<int>(SD_ERR_BUFFER_TOO_SMALL);
    return 0;
  }
  static constexpr BYTE kHeader[4] = {0x00, 0x84, 0x00, 0x00};
  // Rounds up; n = 0 sends nothing and succeeds.
  const unsigned chunks = (n + kRandomChunk - 1) / kRandomChunk;
  for (unsigned i = 0; i < chunks; ++i) {
    const unsigned rest = n % kRandomChunk;
    const unsigned want = (i + 1 < chunks || rest == 0) ? kRandomChunk : rest;
    unsigned got = want;
    unsigned short sw = 0;
    if (!apdu(handle, kHeader, want, nullptr, out + kRandomChunk * i, &got, &sw)) return 0;
    if (got != want) {
      errno = static_cast<int>(SD_ERR_COMM);
      return 0;
    }
  }
  return 1;
}

// Costs two APDUs, a serial number and 8 random bytes. The IV is serial bytes 8..11 followed by
// random bytes 0..3. The random bytes are processed with the serial's first 8 bytes, and the
// result then processes block in place; both key buffers are wiped.
CITADEL_API int EncryptKey_pri(int handle, BYTE* block, unsigned len) {
  BYTE serial[12], random[8], iv[8];
  if (!Device_GetSerialNum(handle, serial, sizeof serial)) return 0;
  if (!Device_GenRadom(handle, sizeof random, random)) return 0;
  std::memcpy(iv, serial + 8, 4);
  std::memcpy(iv + 4, random, 4);
  DO_DES_pri(random, sizeof random, serial, 8, 0, iv);  // random becomes the session key
  DO_DES_pri(block, len, random, sizeof random, 0, nullptr);
  wipe(random, sizeof random);
  wipe(serial, sizeof serial);
  return 1;
}

// The PIN, at most 16 characters, is zero-padded to a 16-byte block and encrypted anew each round.
// 6F 0A starts another round, up to kPinRounds; 63 Cx reports x tries left, so 63 C2 sets *retries
// to 2 with SD_ERR_PIN_WRONG, and 63 C0 gives SD_ERR_PIN_BLOCKED.
CITADEL_API int Device_ValidatePin_pri(int handle, const char* pin, unsigned* retries) {
  if (handle <= 0) {
    errno = static_cast<int>(SD_ERR_INVALID_HANDLE);
    return 0;
  }
  if (pin == nullptr || std::strlen(pin) > 16) {
    errno = static_cast<int>(SD_ERR_COMM);
    return 0;
  }
  static constexpr BYTE kHeader[4] = {0x00, 0x20, 0x00, 0x00};
  for (int round = 0; round < kPinRounds; ++round) {
    BYTE block[16] = {};
    std::memcpy(block, pin, std::strlen(pin));
    if (!EncryptKey_pri(handle, block, sizeof block)) {
      wipe(block, sizeof block);
      return 0;
    }
    unsigned got = 0;
    unsigned short sw = 0;
    const int ok = apdu(handle, kHeader, sizeof block, block, nullptr, &got, &sw);
    wipe(block, sizeof block);
    if (ok) return 1;
    // sw stays 0 when no well-formed answer came back, because GetAPDUDataA sets it only once the
    // length checks pass.
    if (sw == 0) return 0;  // the exchange itself failed; errno is set
    if (sw == 0x6F0A) continue;
    if ((sw & 0xFFF0) == 0x63C0) {
      const unsigned left = sw & 0x0F;
      if (retries != nullptr) *retries = left;
      errno = static_cast<int>(left > 0 ? SD_ERR_PIN_WRONG : SD_ERR_PIN_BLOCKED);
      return 0;
    }
    errno = static_cast<int>(SD_ERR_COMM);
    return 0;
  }
  errno = static_cast<int>(SD_ERR_COMM);
  return 0;
}

CITADEL_API int ValidateUserPin_pri(int handle) {
  if (g_szPwd == nullptr || g_szPwd[0] == '\0') {
    errno = static_cast<int>(SD_ERR_NO_PIN);
    return 0;
  }
  unsigned retries = 0;
  return Device_ValidatePin_pri(handle, g_szPwd, &retries);
}

// The mutex is recursive, so its owner may lock it again but must unlock it as many times;
// Destroy_Mutex releases the memory allocated here.
CITADEL_API int Create_Mutex(pthread_mutex_t** mutex, void* unused) {
  (void)unused;
  if (mutex == nullptr) return -1;
  auto* m = new (std::nothrow) pthread_mutex_t;
  if (m == nullptr) return -1;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  const int rc = pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    delete m;
    return -1;
  }
  *mutex = m;
  return 0;
}

// -2 for a null mutex or a failed pthread call, 0 otherwise.
CITADEL_API int Lock_Mutex(pthread_mutex_t* mutex) {
  return mutex != nullptr && pthread_mutex_lock(mutex) == 0 ? 0 : -2;
}
CITADEL_API int Unlock_Mutex(pthread_mutex_t* mutex) {
  return mutex != nullptr && pthread_mutex_unlock(mutex) == 0 ? 0 : -2;
}
CITADEL_API int Destroy_Mutex(pthread_mutex_t* mutex) {
  if (mutex == nullptr) return -1;
  pthread_mutex_destroy(mutex);
  delete mutex;
  return 0;
}

}  // extern "C"
