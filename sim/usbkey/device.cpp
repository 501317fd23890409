/*
 * Answers SG_IO requests against a simulated key image, keeping the device's state in the image's
 * header. handle_sg_io takes a process mutex and a file lock, reads the header, and checks the
 * request. It then runs the request on a copy of the caller's sg_io_hdr with a zero-padded CDB. An
 * injected transport fault can stand in for the command, or a ShortTail can wrap the Request that
 * dispatches on the opcode. Request changes only a local Header, and that header is written back
 * only when some byte differs. PIN-bearing vendor commands are refused until a random command has
 * set the mask that their 32-byte digests are XORed with.
 */
#include "device.h"

#include <errno.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "image.h"
#include "skfcrypto/sm3.h"

namespace usbkey {
namespace {

constexpr unsigned char kGood = 0x00;
constexpr unsigned char kCheckCondition = 0x02;
// kBlock is the sector and vendor-reply size. kMaxTransfer caps one read or write at 128 sectors,
// that is 65536 bytes of data.
constexpr unsigned kBlock = 512;
constexpr unsigned kMaxTransfer = 128;

// Sense keys and additional sense codes of the refusals.
struct Sense {
  // refuse copies these into bytes 2, 12 and 13 of the fixed-format sense data.
  unsigned char key, asc, ascq;
};
constexpr Sense kBadOpcode{0x05, 0x20, 0x00};
constexpr Sense kBadField{0x05, 0x24, 0x00};
constexpr Sense kOutOfRange{0x05, 0x21, 0x00};
constexpr Sense kNoSuchUnit{0x05, 0x25, 0x00};
constexpr Sense kSequence{0x05, 0x2C, 0x00};
constexpr Sense kNotAuthorised{0x07, 0x74, 0x71};

// Reads four bytes as a big-endian value: 00 00 01 00 gives 256. It serves the transfer LBA at CDB
// bytes 2..5 and the question length in set_question.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put_be32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// A masked digest matches when XORing it with the mask gives the stored digest. Differences are
// ORed over all 32 bytes, so every byte is examined before the single zero test.
bool digest_matches(const unsigned char* masked, const Header& h, const std::uint8_t* stored) {
  unsigned char diff = 0;
  for (int i = 0; i < 32; ++i) diff |= static_cast<unsigned char>((masked[i] ^ h.mask[i]) ^ stored[i]);
  return diff == 0;
}

// Strips the mask, giving the plain digest that change_pin, set_question and unlock store.
void unmask(const unsigned char* masked, const Header& h, std::uint8_t* out) {
  for (int i = 0; i < 32; ++i) out[i] = masked[i] ^ h.mask[i];
}

// Carries out one command against the header copy h_. Every handler returns 0 once it has set a
// SCSI status, including refusals. Only image or getrandom failures return -1, leaving errno to
// the caller.
class Request {
 public:
  Request(int fd, sg_io_hdr_t* io, Header& h) : fd_(fd), io_(io), h_(h), cdb_(io->cmdp) {}

  // Returns 0, or -1 with errno for an image access failure.
  int run() {
    // Byte 0 of the CDB is the opcode. 0xD3 and 0xD4 share transfer, and only 0xD4 writes.
    switch (cdb_[0]) {
      case 0xC2:
        return vendor();
      case 0xD1:
        return select();
      case 0xD3:
      case 0xD4:
        return transfer(cdb_[0] == 0xD4);
      default:
        return refuse(kBadOpcode);
    }
  }

 private:
  int ok() {
    io_->status = kGood;
    return 0;
  }

  // Builds 18 bytes of fixed-format sense: response code 0x70 with additional length 10. It copies
  // no more than mx_sb_len of them, so an 8-byte buffer receives 8 bytes and sb_len_wr is 8. resid
  // is the whole transfer length because no data moved.
  int refuse(const Sense& s) {
    unsigned char sense[18] = {};
    sense[0] = 0x70;
    sense[2] = s.key;
    sense[7] = 10;
    sense[12] = s.asc;
    sense[13] = s.ascq;
    unsigned n = io_->mx_sb_len < sizeof sense ? io_->mx_sb_len : sizeof sense;
    if (io_->sbp != nullptr && n > 0) std::memcpy(io_->sbp, sense, n);
    io_->sb_len_wr = static_cast<unsigned char>(io_->sbp != nullptr ? n : 0);
    io_->status = kCheckCondition;
    // masked_status is the status shifted right by one bit, so 0x02 becomes 0x01.
    io_->masked_status = kCheckCondition >> 1;
    io_->driver_status = 0x08;  // sense data present
    io_->info |= SG_INFO_CHECK;
    io_->resid = static_cast<int>(io_->dxfer_len);
    return 0;
  }

  // The direction and the exact length must both match: a 1024-byte buffer for a 512-byte reply is
  // refused with kBadField.
  bool data_in(unsigned length) const {
    return io_->dxfer_direction == SG_DXFER_FROM_DEV && io_->dxfer_len == length;
  }
  bool data_out(unsigned length) const {
    return io_->dxfer_direction == SG_DXFER_TO_DEV && io_->dxfer_len == length;
  }
  // Either no direction or a zero length counts as carrying no data.
  bool no_data() const { return io_->dxfer_direction == SG_DXFER_NONE || io_->dxfer_len == 0; }
  unsigned char* data() const { return static_cast<unsigned char*>(io_->dxferp); }

  // CDB byte 13 picks the vendor function. For 0xA3, byte 14 equal to 1 means logout and any other
  // value means login.
  int vendor() {
    switch (cdb_[13]) {
      case 0xA1:
        return capacity();
      case 0xA2:
        return status();
      case 0xA3:
        return cdb_[14] == 0x01 ? logout() : login();
      case 0xA4:
        return change_pin();
      case 0xA5:
        return set_question();
      case 0xA6:
        return unlock();
      case 0xA7:
        return get_question();
      case 0xA8:
        return random();
      default:
        return refuse(kBadField);
    }
  }

  // Byte 0 holds the unit count and bytes 1..3 the types of the first three units. Each unit's
  // big-endian sector count sits 8 bytes apart from byte 4, so unit 1 is at bytes 12..15.
  int capacity() {
    if (!data_in(kBlock)) return refuse(kBadField);
    unsigned char* d = data();
    std::memset(d, 0, kBlock);
    d[0] = h_.unit_count;
    for (unsigned i = 0; i < 3 && i < h_.unit_count; ++i) d[1 + i] = h_.unit_type[i];
    for (unsigned i = 0; i < h_.unit_count && i < kMaxUnits; ++i) put_be32(d + 4 + 8 * i, h_.unit_sectors[i]);
    return ok();
  }

  int status() {
    if (!data_in(kBlock)) return refuse(kBadField);
    unsigned char* d = data();
    std::memset(d, 0, kBlock);
    // Bit 7 means open and bit 6 means the last PIN check passed. Both together give 0xC0.
    d[0] = static_cast<unsigned char>((h_.open ? 0x80 : 0) | (h_.last_pin_ok ? 0x40 : 0));
    d[1] = h_.pin_retries_left;
    d[2] = h_.unlock_retries_left;
    return ok();
  }

  // CDB byte 8 gives 1..255 random bytes, placed at the start of a zeroed 512-byte reply. The new
  // mask is the SM3 of exactly those bytes, which replaces any earlier mask. A short getrandom
  // gives -1.
  int random() {
    unsigned length = cdb_[8];
    if (length == 0 || !data_in(kBlock)) return refuse(kBadField);
    unsigned char* d = data();
    std::memset(d, 0, kBlock);
    if (getrandom(d, length, 0) != static_cast<ssize_t>(length)) return -1;
    skfcrypto::sm3(d, length, h_.mask);
    h_.mask_valid = 1;
    return ok();
  }

  // Judges a PIN digest: a locked PIN is not even compared; a wrong one
  // costs a retry.
  bool check_pin(const unsigned char* masked) {
    // With no retries left the digest is not compared and the count stays at 0. A success restores
    // the full count.
    if (h_.pin_retries_left == 0 || !digest_matches(masked, h_, h_.pin_digest)) {
      if (h_.pin_retries_left > 0) --h_.pin_retries_left;
      h_.last_pin_ok = 0;
      return false;
    }
    h_.pin_retries_left = h_.pin_retries_max;
    h_.last_pin_ok = 1;
    return true;
  }

  // Data bytes 0..31 carry the masked PIN digest. A wrong PIN still ends with good status, and the
  // outcome shows only in the status reply.
  int login() {
    if (!data_out(kBlock)) return refuse(kBadField);
    // mask_valid is cleared by power_cycle, so a random command must come first after each replug.
    if (!h_.mask_valid) return refuse(kSequence);
    // A failed login leaves the secure area closed.
    h_.open = check_pin(data()) ? 1 : 0;
    return ok();
  }

  int logout() {
    if (!no_data()) return refuse(kBadField);
    h_.open = 0;
    return ok();
  }

  // Bytes 0..31 carry the masked current PIN and bytes 32..63 the masked new digest. The new
  // digest is stored only if the current PIN checks.
  int change_pin() {
    if (!data_out(kBlock)) return refuse(kBadField);
    if (!h_.mask_valid) return refuse(kSequence);
    if (check_pin(data())) unmask(data() + 32, h_, h_.pin_digest);
    return ok();
  }

  // Bytes 0..31 carry the masked PIN and bytes 32..63 the masked answer digest. Bytes 64..67 hold
  // the big-endian length including the NUL, and the text starts at byte 68.
  int set_question() {
    if (!data_out(kBlock)) return refuse(kBadField);
    if (!h_.mask_valid) return refuse(kSequence);
    const unsigned char* d = data();
    std::uint32_t length = be32(d + 64);
    const char* text = reinterpret_cast<const char*>(d + 68);
    // The NUL must sit exactly at index length-1. For "pet?" the length is 5, and an earlier NUL
    // or none within 5 bytes is refused.
    if (length == 0 || length > sizeof h_.question || strnlen(text, length) != length - 1)
      return refuse(kBadField);
    if (check_pin(d)) {
      unmask(d + 32, h_, h_.answer_digest);
      std::memset(h_.question, 0, sizeof h_.question);
      std::memcpy(h_.question, text, length);
      h_.question_length = static_cast<std::uint8_t>(length);
    }
    return ok();
  }

  // Needs neither login nor mask. The reply holds a big-endian length followed by that many bytes
  // of text, including its NUL.
  int get_question() {
    if (!data_in(kBlock)) return refuse(kBadField);
    unsigned char* d = data();
    std::memset(d, 0, kBlock);
    unsigned length = h_.question_length <= sizeof h_.question ? h_.question_length : sizeof h_.question;
    put_be32(d, length);
    std::memcpy(d + 4, h_.question, length);
    return ok();
  }

  // First digest: the security answer; second: the new PIN.
  int unlock() {
    if (!data_out(kBlock)) return refuse(kBadField);
    if (!h_.mask_valid) return refuse(kSequence);
    const unsigned char* d = data();
    // Needs unlock retries left and a question set. A failure costs an unlock retry but leaves PIN
    // retries alone. A success installs the new PIN digest and refills both counters without
    // opening the secure area.
    bool answered = h_.unlock_retries_left > 0 && h_.question_length > 0 &&
                    digest_matches(d, h_, h_.answer_digest);
    if (!answered) {
      if (h_.unlock_retries_left > 0) --h_.unlock_retries_left;
      h_.last_pin_ok = 0;
      return ok();
    }
    unmask(d + 32, h_, h_.pin_digest);
    h_.pin_retries_left = h_.pin_retries_max;
    h_.unlock_retries_left = h_.unlock_retries_max;
    h_.last_pin_ok = 1;
    return ok();
  }

  // Byte 1 must be 0x06 and no data may flow. Byte 2 equal to 1 with byte 3 equal to kNoUnit
  // deselects; otherwise byte 2 must be 0 and byte 3 a valid unit index.
  int select() {
    if (cdb_[1] != 0x06 || !no_data()) return refuse(kBadField);
    if (cdb_[2] == 1 && cdb_[3] == kNoUnit) {
      h_.selected = kNoUnit;
      return ok();
    }
    if (cdb_[2] != 0 || cdb_[3] >= h_.unit_count || cdb_[3] >= kMaxUnits) return refuse(kNoSuchUnit);
    h_.selected = cdb_[3];
    return ok();
  }

  // The LBA is at CDB bytes 2..5 and the sector count at bytes 7..8. select keeps h_.selected
  // below kMaxUnits, so unit indexes the tables.
  int transfer(bool write) {
    if (h_.selected == kNoUnit) return refuse(kNoSuchUnit);
    unsigned unit = h_.selected;
    if (h_.unit_type[unit] == kTypeSecure && !h_.open) return refuse(kNotAuthorised);
    std::uint32_t first = be32(cdb_ + 2);
    unsigned count = (unsigned{cdb_[7]} << 8) | cdb_[8];
    if (count == 0 || count > kMaxTransfer) return refuse(kBadField);
    // The sum is taken in 64 bits so a first sector near 2^32 cannot wrap. On a 2048-sector unit,
    // first 2040 with count 8 passes and count 9 is refused.
    if (std::uint64_t{first} + count > h_.unit_sectors[unit]) return refuse(kOutOfRange);
    unsigned length = count * kBlock;
    if (write ? !data_out(length) : !data_in(length)) return refuse(kBadField);
    off_t offset = static_cast<off_t>(unit_offset(h_, unit) + std::uint64_t{first} * kBlock);
    if (write) {
      if (pwrite(fd_, data(), length, offset) != static_cast<ssize_t>(length)) return -1;
    } else {
      ssize_t n = pread(fd_, data(), length, offset);
      if (n < 0) return -1;
      // pread returns fewer bytes where the image file ends before the unit does.
      std::memset(data() + n, 0, length - static_cast<unsigned>(n));  // beyond a short file
    }
    return ok();
  }

  int fd_;
  sg_io_hdr_t* io_;
  Header& h_;
  const unsigned char* cdb_;
};

// One device per image file: threads of a process and other processes see
// one command at a time.
pthread_mutex_t g_process_lock = PTHREAD_MUTEX_INITIALIZER;

// flock locks belong to the open file description, so threads sharing one descriptor would not
// exclude each other. The mutex serialises them, while flock serialises other processes. flock is
// retried only on EINTR.
class DeviceLock {
 public:
  explicit DeviceLock(int fd) : fd_(fd) {
    pthread_mutex_lock(&g_process_lock);
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~DeviceLock() {
    flock(fd_, LOCK_UN);
    pthread_mutex_unlock(&g_process_lock);
  }

 private:
  int fd_;
};

// The injected fault the command with opcode `op` suffers, counting it off.
FaultKind take_fault(Header& h, unsigned char op) {
  // Only commands matching fault_on consume a fault, and non-matching ones pass clean. With
  // fault_times 2, two matching commands are faulted, and the second one also clears fault_kind.
  if (h.fault_kind == kFaultNone || h.fault_times == 0) return kFaultNone;
  bool applies = h.fault_on == kFaultOnAny || (h.fault_on == kFaultOnRead && op == 0xD3) ||
                 (h.fault_on == kFaultOnWrite && op == 0xD4);
  if (!applies) return kFaultNone;
  FaultKind kind = static_cast<FaultKind>(h.fault_kind);
  if (--h.fault_times == 0) h.fault_kind = kFaultNone;
  return kind;
}

// A short transfer: the last sector of a sector transfer does not move (the
// image keeps it for a write, the caller's buffer for a read) and the
// residual count says so. Other data commands report their whole length.
class ShortTail {
 public:
  // Runs before the Request overwrites things. It saves the last 512 bytes of the caller's buffer
  // and, for a write, the image's current contents of the last target sector. finish puts these
  // back.
  ShortTail(int fd, sg_io_hdr_t& io, const Header& h, bool active) : fd_(fd), io_(io), active_(active) {
    if (!active_) return;
    const unsigned char op = io.cmdp[0];
    if ((op != 0xD3 && op != 0xD4) || io.dxfer_len < kBlock || io.dxferp == nullptr) return;
    sector_ = true;
    std::memcpy(saved_, static_cast<unsigned char*>(io.dxferp) + io.dxfer_len - kBlock, kBlock);
    if (op == 0xD4 && h.selected != kNoUnit && h.selected < kMaxUnits) {
      std::uint32_t first = be32(io.cmdp + 2);
      unsigned count = (unsigned{io.cmdp[7]} << 8) | io.cmdp[8];
      if (count > 0) {
        // This is the last sector in range: first 10 with count 4 gives sector 13.
        image_at_ = static_cast<off_t>(unit_offset(h, h.selected) + (std::uint64_t{first} + count - 1) * kBlock);
        // If that sector cannot be read whole, the written data stays in the image.
        keep_image_ = pread(fd, image_old_, kBlock, image_at_) == static_cast<ssize_t>(kBlock);
      }
    }
  }
  // Acts only after good status with no image error. For a read it restores the buffer's last
  // sector. For a write it restores the image's last sector, and a failed restore leaves resid at
  // 0.
  void finish(int rc) {
    if (!active_ || rc != 0 || io_.status != kGood) return;
    if (!sector_) {
      io_.resid = static_cast<int>(io_.dxfer_len);
      return;
    }
    if (io_.cmdp[0] == 0xD3)
      std::memcpy(static_cast<unsigned char*>(io_.dxferp) + io_.dxfer_len - kBlock, saved_, kBlock);
    else if (keep_image_ && pwrite(fd_, image_old_, kBlock, image_at_) != static_cast<ssize_t>(kBlock))
      return;
    io_.resid = static_cast<int>(kBlock);
  }

 private:
  int fd_;
  sg_io_hdr_t& io_;
  bool active_;
  bool sector_ = false;
  bool keep_image_ = false;
  off_t image_at_ = 0;
  unsigned char saved_[kBlock] = {};
  unsigned char image_old_[kBlock] = {};
};

}  // namespace

int handle_sg_io(int fd, sg_io_hdr_t* io, bool& mine) {
  mine = false;
  // The header is read, changed and written under the lock, so concurrent commands cannot lose
  // each other's updates.
  DeviceLock lock(fd);
  Header h;
  // A file without the magic and version is passed over: mine stays false and nothing is changed.
  if (!read_header(fd, h)) return 0;
  mine = true;
  if (io == nullptr) {
    errno = EFAULT;
    return -1;
  }
  // Interface id 'S' is required, and the CDB must be 10 to 16 bytes long. A data buffer is
  // required when data flows.
  if (io->interface_id != 'S' || io->cmdp == nullptr || io->cmd_len < 10 || io->cmd_len > 16 ||
      (io->dxfer_len > 0 && io->dxferp == nullptr && io->dxfer_direction != SG_DXFER_NONE)) {
    errno = io->interface_id != 'S' ? ENOSYS : EINVAL;
    return -1;
  }
  // Zero padding lets handlers read bytes 13 and 14 even of a 10-byte CDB.
  unsigned char cdb[16] = {};
  std::memcpy(cdb, io->cmdp, io->cmd_len);
  io->status = 0;
  io->masked_status = 0;
  io->host_status = 0;
  io->driver_status = 0;
  io->sb_len_wr = 0;
  io->resid = 0;
  io->info = 0;
  io->duration = 0;
  // The caller's header is overwritten only once, at the end, with its own cmdp restored.
  sg_io_hdr_t copy = *io;
  copy.cmdp = cdb;
  const Header before = h;
  const FaultKind fault = take_fault(h, cdb[0]);
  int rc = 0;
  int err = 0;
  if (fault == kFaultHost || fault == kFaultDriver) {
    // Lost on the way: the device never sees the command.
    if (fault == kFaultHost)
      copy.host_status = 0x07;  // DID_ERROR
    else
      copy.driver_status = 0x06;  // DRIVER_TIMEOUT
    // A lost command moves no data, so the whole length is residual.
    copy.resid = static_cast<int>(copy.dxfer_len);
  } else {
    ShortTail tail(fd, copy, h, fault == kFaultShort);
    Request request(fd, &copy, h);
    rc = request.run();
    // Saved because write_header below may change errno.
    err = errno;
    tail.finish(rc);
  }
  copy.cmdp = io->cmdp;
  *io = copy;
  // A consumed fault or any state change is persisted. A failed header write turns even a
  // completed command into EIO.
  if (std::memcmp(&before, &h, sizeof h) != 0 && !write_header(fd, h)) return errno = EIO, -1;
  if (rc != 0) errno = err;
  return rc;
}

}  // namespace usbkey
