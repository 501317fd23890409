// Hidden-area storage: 480-byte blocks moved one per 512-byte sector through
// the command sectors, the size query and the sector-binding check.
#include <fcntl.h>

#include "sdsc_internal.h"

using namespace kestrel;

namespace {

constexpr uint8_t kTag[6] = {0x5A, 0x3E, 0x91, 0xC4, 0x27, 0xB8};
constexpr uint32_t kBlock = 480;
constexpr uint32_t kMaxTransfer = 0x1E000;
constexpr int kHaPolls = 100;
constexpr int kLongPolls = 9000;

bool hasTag(const uint8_t* s) { return std::memcmp(s + 22, kTag, 6) == 0; }

// Lays out the 32-byte header: the request marker from offset 0, the count at 16, the index at 17,
// the code at 19, the tag at 22..27 and the block number in host order at 28..31. Everything else
// is zeroed, which leaves offset 32 onward free for payload. The count and index are cut to one
// byte each.
void buildSector(uint8_t* s, uint32_t count, uint32_t index, uint8_t code, uint32_t block) {
  std::memset(s, 0, kSector);
  std::memcpy(s, kRequestMarker, kMarkerLen);
  s[16] = uint8_t(count);
  s[17] = uint8_t(index);
  s[19] = code;
  std::memcpy(s + 22, kTag, 6);
  putHostU32(s + 28, block);
}

enum class Mode { Read, Write };

// Rereads the whole span of `blocks` sectors at the command address up to kHaPolls times and scans
// every sector in it. In Write mode, a tagged response with state 0 and a matching count ends the
// wait. In Read mode, the first tagged response ends it with its state byte; otherwise
// request-marked 0xD2 sectors are gathered in index order.
int HA_MyPollingSCResponse(int handle, uint64_t address, Mode mode, uint32_t blocks, uint32_t firstBlock,
                           uint8_t* out) {
  // Each block takes one 512-byte sector, so three blocks mean 1536 bytes are read on every poll.
  size_t size = size_t(blocks) * kSector;
  AlignedBuffer buf(size);
  if (!buf) return SDSC_ERR_MEMORY;
  // Compared with byte 16 of each answer, which buildSector cut to one byte in the same way.
  uint8_t count = uint8_t(blocks);
  // The index of the next block expected. It lives across polls, so blocks taken in earlier passes
  // are kept, and only the following index is accepted next.
  uint32_t next = 0;
  for (int poll = 0; poll < kHaPolls; ++poll) {
    int rc = HA_MyReadCommand(handle, address, buf.data(), uint32_t(size));
    if (rc != SDSC_OK) return rc;
    for (uint32_t i = 0; i < blocks; ++i) {
      const uint8_t* s = buf.data() + size_t(i) * kSector;
      // Sectors without the tag are passed over, not treated as errors; the next poll may bring
      // the answer.
      if (!hasTag(s)) continue;
      if (mode == Mode::Write) {
        if (hasMarker(s, kResponseMarker) && s[19] == 0 && s[16] == count) return SDSC_OK;
        continue;
      }
      if (hasMarker(s, kResponseMarker)) {
        // A tagged response ends a read at once. State 0 clears the whole output range and reports
        // success; any other state is returned as it stands.
        if (s[19] == 0) std::memset(out, 0, size_t(blocks) * kBlock);
        return s[19];
      }
      // A data sector must match the code, the count, the expected index and the block number. For
      // example, with firstBlock 10 the sector with index 2 must carry 12 at offset 28. A sector
      // whose index is ahead of `next` is skipped and can only be taken in a later pass.
      if (hasMarker(s, kRequestMarker) && s[19] == 0xD2 && s[16] == count && s[17] == uint8_t(next) &&
          hostU32(s + 28) == firstBlock + next) {
        // Payload starts at byte 32; block `next` lands at out + next*480.
        std::memcpy(out + size_t(next) * kBlock, s + 32, kBlock);
        if (++next == blocks) return SDSC_OK;
      }
    }
  }
  // Reached when the polls run out without a complete answer, including a read that gathered only
  // some of its blocks.
  return SDSC_ERR_IO;
}

// Reads single sectors at an address until one carries the response marker,
// the tag and a state other than busy; sleeps between reads when asked.
int pollTagged(int handle, uint64_t address, unsigned sleepUsBetween, uint8_t* sector, bool* valid) {
  AlignedBuffer buf(kSector);
  if (!buf) return SDSC_ERR_MEMORY;
  *valid = false;
  // With no sleep requested, yieldGlobal pauses only when another thread or process is waiting on
  // the global semaphore.
  for (int poll = 0; poll < kLongPolls; ++poll) {
    if (sleepUsBetween)
      sleepUs(sleepUsBetween);
    else
      yieldGlobal();
    int rc = HA_MyReadCommand(handle, address, buf.data(), kSector);
    if (rc != SDSC_OK) return rc;
    // Copied on every poll, so when no answer qualifies the caller still sees the last sector
    // read.
    std::memcpy(sector, buf.data(), kSector);
    if (hasMarker(sector, kResponseMarker) && hasTag(sector) && sector[19] != kStateBusy) {
      *valid = true;
      break;
    }
  }
  // Running out of polls is not an error here; callers learn of it only through *valid.
  return SDSC_OK;
}

// Controller states come back as SDSC_ERR_STATE_BASE plus the state byte in the low 8 bits. The
// retry loops stop on them because the card did answer.
bool isControllerError(int rc) { return (rc & 0xFFFFFF00) == SDSC_ERR_STATE_BASE; }

}  // namespace

extern "C" {

// Stages the data in an AlignedBuffer so the caller's pointer need not be aligned. A short write
// counts as SDSC_ERR_IO. Unlike SDSCWriteCommand, it adds no markers and leaves the I/O counters
// untouched.
int HA_MyWriteCommand(int handle, uint64_t offset, const uint8_t* data, uint32_t length) {
  AlignedBuffer buf(length);
  if (!buf) return SDSC_ERR_MEMORY;
  std::memcpy(buf.data(), data, length);
  if (lseek(handle, off_t(offset), SEEK_SET) == off_t(-1)) return SDSC_ERR_IO;
  if (write(handle, buf.data(), length) != ssize_t(length)) return SDSC_ERR_IO;
  return SDSC_OK;
}

// Copies into `data` only after the whole length has been read; a short read leaves `data`
// untouched.
int HA_MyReadCommand(int handle, uint64_t offset, uint8_t* data, uint32_t length) {
  AlignedBuffer buf(length);
  if (!buf) return SDSC_ERR_MEMORY;
  if (lseek(handle, off_t(offset), SEEK_SET) == off_t(-1)) return SDSC_ERR_IO;
  if (read(handle, buf.data(), length) != ssize_t(length)) return SDSC_ERR_IO;
  std::memcpy(data, buf.data(), length);
  return SDSC_OK;
}

// Builds one 0xD2 sector per block, each with its index and its block number firstBlock+i. It
// writes them all in one call at the card's command address, then polls the same span for the
// acknowledgement.
int IN_SDHAWriteData(int handle, uint32_t firstBlock, const uint8_t* data, uint32_t length) {
  uint64_t address = 0;
  int rc = SDSCGetDevInfo(handle, nullptr, &address);
  if (rc != SDSC_OK) return rc;
  // Whole blocks only; SDHAWriteData rejects lengths that are not a multiple of 480 before this
  // point.
  uint32_t blocks = length / kBlock;
  std::vector<uint8_t> image(size_t(blocks) * kSector);
  for (uint32_t i = 0; i < blocks; ++i) {
    uint8_t* s = image.data() + size_t(i) * kSector;
    buildSector(s, blocks, i, 0xD2, firstBlock + i);
    std::memcpy(s + 32, data + size_t(i) * kBlock, kBlock);
  }
  rc = HA_MyWriteCommand(handle, address, image.data(), uint32_t(image.size()));
  if (rc != SDSC_OK) return rc;
  return HA_MyPollingSCResponse(handle, address, Mode::Write, blocks, firstBlock, nullptr);
}

// Sends a single 0xD1 request naming the block count and first block. HA_MyPollingSCResponse then
// collects the answering sectors straight into `buffer`.
int IN_SDHAReadData(int handle, uint32_t firstBlock, uint32_t length, uint8_t* buffer, uint32_t* outLength) {
  uint64_t address = 0;
  int rc = SDSCGetDevInfo(handle, nullptr, &address);
  if (rc != SDSC_OK) return rc;
  uint32_t blocks = length / kBlock;
  uint8_t s[kSector];
  buildSector(s, blocks, 0, 0xD1, firstBlock);
  rc = HA_MyWriteCommand(handle, address, s, kSector);
  if (rc != SDSC_OK) return rc;
  rc = HA_MyPollingSCResponse(handle, address, Mode::Read, blocks, firstBlock, buffer);
  // outLength is optional and is set to the requested length only on success.
  if (rc == SDSC_OK && outLength) *outLength = length;
  return rc;
}

// Sends a 0xD3 request and polls with 20 ms sleeps. On state 0, the size is read from the
// host-order u32 at offset 32 and `second` from byte 36.
int IN_SDHAGetHASize(int handle, uint32_t* size, uint8_t* second) {
  uint64_t address = 0;
  int rc = SDSCGetDevInfo(handle, nullptr, &address);
  if (rc != SDSC_OK) return rc;
  uint8_t s[kSector];
  buildSector(s, 1, 0, 0xD3, 0);
  rc = HA_MyWriteCommand(handle, address, s, kSector);
  if (rc != SDSC_OK) return rc;
  bool valid = false;
  rc = pollTagged(handle, address, 20000, s, &valid);
  if (rc != SDSC_OK) return rc;
  // After the last poll the last answer counts: a card still busy with the
  // request (or that never took it up) has no size to give, and that is a
  // controller state, never a size of 0.
  if (!valid) return SDSC_ERR_STATE_BASE + kStateBusy;
  // A nonzero state becomes a controller error, so SDHAGetHASize stops retrying instead of reading
  // a size.
  if (s[19] != 0) return SDSC_ERR_STATE_BASE + s[19];
  *size = hostU32(s + 32);
  *second = s[36];
  return SDSC_OK;
}

// Writes a 0xFD request with 'B' at byte 28 to each sector index from `from` through 127, then
// polls that same sector. Only write or read failures stop the loop; the answers are not
// inspected. For example, from 120 covers eight sectors, at address+120*512 up to address+127*512.
int IN_SDHAAddBindAddress(int handle, uint64_t address, uint32_t from) {
  uint8_t s[kSector];
  for (uint32_t i = from; i < 128; ++i) {
    buildSector(s, 1, 0, 0xFD, 0);
    s[28] = 'B';
    // Clears the rest of the block-number field that buildSector set to 0 in host order, leaving
    // only 'B'.
    s[29] = s[30] = s[31] = 0;
    uint64_t at = address + uint64_t(kSector) * i;
    int rc = HA_MyWriteCommand(handle, at, s, kSector);
    if (rc != SDSC_OK) return rc;
    bool valid = false;
    rc = pollTagged(handle, at, 0, s, &valid);
    if (rc != SDSC_OK) return rc;
  }
  return SDSC_OK;
}

// Sends a 0xFD request to the command address and reads the answer. If bits 4–6 of byte 18 equal 1
// and the big-endian count at bytes 29..30 is below 128, the remaining sectors are bound starting
// at that count.
int IN_CheckBindAddrrNum(int handle) {
  uint64_t address = 0;
  int rc = SDSCGetDevInfo(handle, nullptr, &address);
  if (rc != SDSC_OK) return rc;
  uint8_t s[kSector];
  buildSector(s, 1, 0, 0xFD, 0);
  rc = HA_MyWriteCommand(handle, address, s, kSector);
  if (rc != SDSC_OK) return rc;
  bool valid = false;
  rc = pollTagged(handle, address, 0, s, &valid);
  if (rc != SDSC_OK) return rc;
  uint32_t bound = be16(s + 29);
  if ((s[18] & 0x70) == 0x10 && bound < 128) return IN_SDHAAddBindAddress(handle, address, bound);
  return SDSC_OK;
}

int SDHAReadData(int handle, uint32_t firstBlock, uint32_t length, uint8_t* buffer, uint32_t* outLength) {
  // Length must be a whole number of 480-byte blocks, from 480 up to kMaxTransfer.
  if (handle == -1 || !buffer || length == 0 || length % kBlock || length > kMaxTransfer) return SDSC_ERR_PARAM;
  // The global semaphore is held across all attempts; sleepUs gives it up only while pausing
  // between them.
  GlobalSemHold hold;
  int rc = SDSC_ERR_GENERAL;
  for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
    if (attempt) sleepUs(kRetryPauseUs);
    rc = IN_SDHAReadData(handle, firstBlock, length, buffer, outLength);
    // Retries stop on success, on parameter or buffer errors, or on a controller state. Other
    // failures, such as SDSC_ERR_IO, are retried up to kRetryAttempts times.
    if (rc == SDSC_OK || rc == SDSC_ERR_PARAM || rc == SDSC_ERR_BUFFER || isControllerError(rc)) break;
  }
  return rc;
}

int SDHAWriteData(int handle, uint32_t firstBlock, const uint8_t* data, uint32_t length) {
  if (handle == -1 || !data || length == 0 || length % kBlock || length > kMaxTransfer) return SDSC_ERR_PARAM;
  GlobalSemHold hold;
  int rc = SDSC_ERR_GENERAL;
  for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
    if (attempt) sleepUs(kRetryPauseUs);
    rc = IN_SDHAWriteData(handle, firstBlock, data, length);
    // Same stopping rule as reads, without the buffer case.
    if (rc == SDSC_OK || rc == SDSC_ERR_PARAM || isControllerError(rc)) break;
  }
  return rc;
}

int SDHAGetHASize(int handle, uint32_t* size, uint8_t* second) {
  // Both outputs are required, since a successful query writes to both.
  if (handle == -1 || !size || !second) return SDSC_ERR_PARAM;
  GlobalSemHold hold;
  int rc = SDSC_ERR_GENERAL;
  for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
    if (attempt) sleepUs(kRetryPauseUs);
    rc = IN_SDHAGetHASize(handle, size, second);
    if (rc == SDSC_OK || rc == SDSC_ERR_PARAM || isControllerError(rc)) break;
  }
  return rc;
}

int CheckBindAddrrNum(int handle) {
  if (handle == -1) return SDSC_ERR_PARAM;
  GlobalSemHold hold;
  int rc = SDSC_ERR_GENERAL;
  for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
    if (attempt) sleepUs(kRetryPauseUs);
    rc = IN_CheckBindAddrrNum(handle);
    // Unlike the other three wrappers, this one retries on controller states as well.
    if (rc == SDSC_OK || rc == SDSC_ERR_PARAM || rc == SDSC_ERR_BUFFER) break;
  }
  return rc;
}

}  // extern "C"
