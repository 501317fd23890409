// Vendor SCSI commands of the USB key, one function per command, carried in
// 16-byte command blocks through SG_IO.
#include <errno.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <cstring>

#include "handle.h"
#include "vaultdisk.h"

namespace vaultdisk {
namespace {

constexpr unsigned char kVendorOp = 0xC2;
constexpr unsigned char kSelectOp = 0xD1;
constexpr unsigned char kReadOp = 0xD3;
constexpr unsigned char kWriteOp = 0xD4;
// The driver byte without its "sense data present" flag (0x08), which comes
// with every CHECK CONDITION and is judged through the SCSI status.
constexpr unsigned kDriverErrorMask = 0x07;

// Sub-codes carried in byte 13 of a kVendorOp command block.
enum Sub : unsigned char {
  kSubCapacity = 0xA1,
  kSubStatus = 0xA2,
  kSubLogin = 0xA3,
  kSubChangePin = 0xA4,
  kSubSetQuestion = 0xA5,
  kSubUnlock = 0xA6,
  kSubGetQuestion = 0xA7,
  kSubRandom = 0xA8,
};

// All 16 bytes start at zero, and send always gives the full 16 as the command length.
struct Cdb {
  unsigned char b[16] = {};
};

// Builds a vendor command with the opcode in byte 0 and the sub-code in byte 13; callers fill in
// any other bytes they need, such as byte 8 for a random-byte length or byte 14 for logout.
Cdb vendor(unsigned char sub) {
  Cdb c;
  c.b[0] = kVendorOp;
  c.b[13] = sub;
  return c;
}

// Writes the most significant byte first, so 0x00000100 is stored as 00 00 01 00.
void put_be32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// A command succeeded only when the host adapter, the driver and the device
// all say so and every byte moved: a transport error or a short transfer
// with a good SCSI status is still a failure.
std::uint32_t judge(const sg_io_hdr_t& io) {
  // This test comes first, so a transport fault is reported even when the status byte is also set.
  if (io.host_status != 0 || (io.driver_status & kDriverErrorMask) != 0) return VAULTDISK_ETRANSPORT;
  // The SCSI status becomes a negative number stored unsigned; for example CHECK CONDITION (2)
  // gives 2 - 1000 = -998, returned as 0xFFFFFC1A.
  if (io.status != 0) return static_cast<std::uint32_t>(static_cast<int>(io.status) - 1000);
  // Example: a 512-byte read where the device sent only 500 bytes leaves resid at 12 and fails
  // here, even though the status was good.
  if (io.resid != 0) return VAULTDISK_ESHORT;
  return 0;
}

// Sends one command. `ioctl_errno` reports errno instead of -1 (and quietly)
// when the ioctl itself fails.
std::uint32_t send(int fd, Cdb& cdb, int direction, void* data, unsigned length,
                   bool ioctl_errno = false) {
  // The sense buffer is handed to the driver but never examined; failures are judged only by the
  // status fields.
  unsigned char sense[32] = {};
  sg_io_hdr_t io;
  std::memset(&io, 0, sizeof io);
  // 'S' selects the SG_IO version 3 header layout, which the sg driver requires.
  io.interface_id = 'S';
  io.cmd_len = sizeof cdb.b;
  io.cmdp = cdb.b;
  io.mx_sb_len = sizeof sense;
  io.sbp = sense;
  // The sg interface measures this timeout in milliseconds.
  io.timeout = 12;
  io.flags = 2;
  io.dxfer_direction = direction;
  io.dxferp = data;
  io.dxfer_len = length;
  int rc = ioctl(fd, SG_IO, &io);
  if (rc < 0) {
    int err = errno;
    if (ioctl_errno) return static_cast<std::uint32_t>(err);
    std::printf("ioctl return %d err = %d \n", rc, err);
    // Without ioctl_errno, -1 is returned as 0xFFFFFFFF.
    return static_cast<std::uint32_t>(rc);
  }
  return judge(io);
}

// Takes the command block by value because send needs a modifiable one and callers pass the
// temporary returned by vendor(); the full 512-byte block is always sent to the device.
std::uint32_t send_out(int fd, Cdb cdb, unsigned char (&data)[kCommandData]) {
  return send(fd, cdb, SG_DXFER_TO_DEV, data, sizeof data);
}

// The data block of a digest-carrying command: 0xFF filler behind the digests.
struct OutBlock {
  unsigned char data[kCommandData];
  OutBlock() { std::memset(data, 0xFF, sizeof data); }
  ~OutBlock() { explicit_bzero(data, sizeof data); }
};

}  // namespace

// Passes ioctl_errno, so a failed ioctl returns errno here instead of 0xFFFFFFFF.
std::uint32_t UK_GetStatus(int fd, std::uint32_t* status) {
  unsigned char data[kCommandData];
  std::memset(data, 0xFF, sizeof data);
  Cdb cdb = vendor(kSubStatus);
  std::uint32_t rc = send(fd, cdb, SG_DXFER_FROM_DEV, data, sizeof data, true);
  // The first three bytes form a big-endian 24-bit status; for example 0xC0 0x05 0x03 gives
  // 0xC00503.
  if (rc == 0) *status = (std::uint32_t{data[0]} << 16) | (std::uint32_t{data[1]} << 8) | data[2];
  return rc;
}

// Reads a full 512-byte block but keeps only its first 32 bytes.
std::uint32_t UK_GetCapacity(int fd, std::uint8_t table[32]) {
  unsigned char data[kCommandData];
  std::memset(data, 0xFF, sizeof data);
  Cdb cdb = vendor(kSubCapacity);
  std::uint32_t rc = send(fd, cdb, SG_DXFER_FROM_DEV, data, sizeof data);
  if (rc == 0) std::memcpy(table, data, 32);
  return rc;
}

std::uint32_t UK_SetLun(int fd, std::uint8_t unit) {
  Cdb cdb;
  cdb.b[0] = kSelectOp;
  cdb.b[1] = 0x06;
  // Byte 2 is set to 1 only for the deselect value 0xFF; the unit number itself goes in byte 3.
  cdb.b[2] = unit == 0xFF ? 1 : 0;
  cdb.b[3] = unit;
  return send(fd, cdb, SG_DXFER_NONE, nullptr, 0);
}

// The starting sector goes big-endian into bytes 2 to 5 and the sector count into bytes 7 to 8,
// keeping only its low 16 bits; for example a count of 128 gives 0x00 and 0x80.
static Cdb transfer(unsigned char op, std::uint32_t first, int count) {
  Cdb cdb;
  cdb.b[0] = op;
  put_be32(&cdb.b[2], first);
  cdb.b[7] = static_cast<unsigned char>(count >> 8);
  cdb.b[8] = static_cast<unsigned char>(count);
  return cdb;
}

std::uint32_t UK_Read(int fd, std::uint32_t first, std::uint8_t* buffer, int count) {
  // The buffer must hold count × 512 bytes, which are prefilled with 0xFF before the read.
  unsigned length = static_cast<unsigned>(count) * 512u;
  std::memset(buffer, 0xFF, length);
  Cdb cdb = transfer(kReadOp, first, count);
  return send(fd, cdb, SG_DXFER_FROM_DEV, buffer, length);
}

std::uint32_t UK_Write(int fd, std::uint32_t first, const std::uint8_t* buffer, int count) {
  Cdb cdb = transfer(kWriteOp, first, count);
  // SG_IO only reads a to-device buffer.
  return send(fd, cdb, SG_DXFER_TO_DEV, const_cast<std::uint8_t*>(buffer),
              static_cast<unsigned>(count) * 512u);
}

std::uint32_t UK_GetRandom(int fd, std::uint8_t* out, std::uint32_t length) {
  unsigned char data[kCommandData];
  std::memset(data, 0xFF, sizeof data);
  Cdb cdb = vendor(kSubRandom);
  // Only the low 8 bits of the length fit in the command; a full 512-byte block is read back, but
  // only length bytes are copied, so out must hold length bytes.
  cdb.b[8] = static_cast<unsigned char>(length);
  std::uint32_t rc = send(fd, cdb, SG_DXFER_FROM_DEV, data, sizeof data);
  if (rc == 0) std::memcpy(out, data, length);
  explicit_bzero(data, sizeof data);
  return rc;
}

std::uint32_t UK_Login(int fd, const std::uint8_t digest[kDigestSize]) {
  OutBlock block;
  std::memcpy(block.data, digest, kDigestSize);
  return send_out(fd, vendor(kSubLogin), block.data);
}

// Reuses the login sub-code with byte 14 set to 1, and moves no data.
std::uint32_t UK_Logout(int fd) {
  Cdb cdb = vendor(kSubLogin);
  cdb.b[14] = 0x01;
  return send(fd, cdb, SG_DXFER_NONE, nullptr, 0);
}

std::uint32_t UK_ChangePIN(int fd, const std::uint8_t old_digest[kDigestSize],
                           const std::uint8_t new_digest[kDigestSize]) {
  OutBlock block;
  std::memcpy(block.data, old_digest, kDigestSize);
  // The old digest goes in bytes 0 to 31 and the new one in bytes 32 to 63; the rest of the block
  // stays 0xFF.
  std::memcpy(block.data + 32, new_digest, kDigestSize);
  return send_out(fd, vendor(kSubChangePin), block.data);
}

std::uint32_t UK_SetQuestion(int fd, const std::uint8_t pin_digest[kDigestSize],
                             const std::uint8_t answer_digest[kDigestSize], const char* question,
                             std::uint32_t length_with_nul) {
  OutBlock block;
  std::memcpy(block.data, pin_digest, kDigestSize);
  std::memcpy(block.data + 32, answer_digest, kDigestSize);
  // Layout: the PIN digest, then the answer digest, then the length at byte 64, then the question
  // text with its NUL from byte 68. For example, "abc" gives a length of 4 and fills bytes 68 to
  // 71.
  put_be32(block.data + 64, length_with_nul);
  std::memcpy(block.data + 68, question, length_with_nul);
  return send_out(fd, vendor(kSubSetQuestion), block.data);
}

std::uint32_t UK_GetQuestion(int fd, std::uint8_t answer[kCommandData]) {
  // The raw 512-byte reply is returned to the caller; any bytes the device leaves unwritten stay
  // 0xFF.
  std::memset(answer, 0xFF, kCommandData);
  Cdb cdb = vendor(kSubGetQuestion);
  return send(fd, cdb, SG_DXFER_FROM_DEV, answer, kCommandData);
}

std::uint32_t UK_UnlockPin(int fd, const std::uint8_t first[kDigestSize],
                           const std::uint8_t second[kDigestSize]) {
  OutBlock block;
  std::memcpy(block.data, first, kDigestSize);
  // The second digest follows the first at byte 32, matching the order used by SK_UnlockPIN.
  std::memcpy(block.data + 32, second, kDigestSize);
  return send_out(fd, vendor(kSubUnlock), block.data);
}

}  // namespace vaultdisk
