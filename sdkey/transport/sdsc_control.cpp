// Connection with a card and the controller's control commands: card state,
// sector binding, secure-element reset, SPI set-up, time-outs, identifiers,
// and the single-sector poller they share with two transfer forms.
#include <optional>

#include "sdsc_internal.h"

using namespace kestrel;

namespace {

// Each busy wait reads at most 9000 times, 20 ms apart, so it ends after about 180 s even if the
// controller never leaves the busy state.
constexpr unsigned kStatePollUs = 20000;
constexpr int kStatePolls = 9000;

// Parameter errors end a retry loop at once, because repeating the same call cannot change them.
// Buffer errors end it only when bufferToo is set.
bool endsAtOnce(int rc, bool bufferToo) {
  return rc == SDSC_ERR_PARAM || (bufferToo && rc == SDSC_ERR_BUFFER);
}

// Both values come from the record saved for this handle, and the type is copied out only when a
// pointer is given.
int commandAddress(int handle, uint64_t* address, uint64_t* type = nullptr) {
  uint64_t t = 0;
  int rc = SDSCGetDevInfo(handle, &t, address);
  if (type) *type = t;
  return rc;
}

// A state code of SDSC_ERR_STATE_BASE + 0xE0 is turned into success with e0 set and an empty ATR,
// so callers can switch to the SPI path instead of failing. The ATR is read into at most 64 bytes,
// and mapped receives the type reported in the answer.
int IN_SDSCResetCard_7816(int handle, bool retry, uint64_t* mapped, uint8_t* atr, uint32_t* atrLen, bool* e0) {
  uint64_t address = 0;
  int rc = commandAddress(handle, &address);
  if (rc != SDSC_OK) return rc;
  *e0 = false;
  uint32_t len = 0;
  rc = runControl(handle, address, 0x00, 0x01, nullptr, 0, retry, atr, 64, &len, mapped);
  if (rc == SDSC_ERR_STATE_BASE + 0xE0) {
    // No ISO 7816 element behind this controller.
    *e0 = true;
    *atrLen = 0;
    return SDSC_OK;
  }
  if (rc == SDSC_OK) *atrLen = len;
  return rc;
}

int IN_RetrySDSCResetCard_7816(int handle, uint64_t* mapped, uint8_t* atr, uint32_t* atrLen, bool* e0) {
  int rc = SDSC_ERR_GENERAL;
  for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
    if (attempt) sleepUs(kRetryPauseUs);
    // From the second attempt on, the retry flag is passed as true so the poller knows this is a
    // repeated request.
    rc = IN_SDSCResetCard_7816(handle, attempt > 0, mapped, atr, atrLen, e0);
    if (rc == SDSC_OK || endsAtOnce(rc, true)) break;
  }
  return rc;
}

int IN_SDSCInitSPI(int handle, bool retry) {
  uint64_t address = 0;
  int rc = commandAddress(handle, &address);
  if (rc != SDSC_OK) return rc;
  // The 300 ms pause comes before the first step, and each step is followed by 100 ms.
  sleepUs(300000);
  uint8_t answer[kSingleDataMax];
  uint32_t len = 0;
  uint64_t type = 0;
  const uint8_t step1 = 0x41;
  rc = runControl(handle, address, 0x01, 0x40, &step1, 1, retry, answer, sizeof answer, &len, &type);
  if (rc != SDSC_OK) return rc;
  sleepUs(100000);
  // The second step runs only when the low nibble of the type returned by the first answer is 3.
  if ((type & 0x0F) == 3) {
    const uint8_t step2 = 0x27;
    rc = runControl(handle, address, 0x01, 0x41, &step2, 1, retry, answer, sizeof answer, &len, nullptr);
    if (rc != SDSC_OK) return rc;
    sleepUs(100000);
  }
  return SDSC_OK;
}

int IN_RetrySDSCInitSPI(int handle) {
  int rc = SDSC_ERR_GENERAL;
  for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
    if (attempt) sleepUs(kRetryPauseUs);
    rc = IN_SDSCInitSPI(handle, attempt > 0);
    if (rc == SDSC_OK || endsAtOnce(rc, false)) break;
  }
  return rc;
}

// The low nibble of the saved type selects the path. Values 0 and 1 first try an ISO 7816 reset,
// and values 2 to 4 run SPI set-up. When the 7816 reset finds no element, bit 1 is set and bit 0
// is kept: 1 becomes (1 & 0xD) | 2 = 3 and 0 becomes 2. Either way the SPI set-up then runs as
// well.
int IN_RetrySDSCResetCard(int handle, uint8_t* atr, uint32_t* atrLength) {
  uint64_t type = 0;
  int rc = SDSCGetDevSCIOType(handle, &type);
  if (rc != SDSC_OK) return rc;
  uint64_t iface = type & 0x0F;
  uint8_t atrBuf[64];
  uint32_t atrN = 0;
  if (iface == 0 || iface == 1) {
    uint64_t mapped = 0;
    bool e0 = false;
    rc = IN_RetrySDSCResetCard_7816(handle, &mapped, atrBuf, &atrN, &e0);
    if (rc != SDSC_OK) return rc;
    if (e0) {
      iface = (iface & 0xD) | 2;
      type = (type & ~uint64_t(0x0F)) | iface;
    } else if (iface == 0) {
      // For an unknown interface (0), the type reported by the card replaces the saved one, and
      // its nibble decides whether SPI set-up follows.
      type = mapped;
      iface = type & 0x0F;
    }
    SDSCSaveDevSCIOType(handle, type);
  }
  if (iface == 2 || iface == 3 || iface == 4) {
    rc = IN_RetrySDSCInitSPI(handle);
    if (rc != SDSC_OK) return rc;
    // An SPI card has no ATR, so any length gathered earlier is discarded.
    atrN = 0;
  }
  // With a null atrLength nothing is returned, and with a null atr only the length is filled in. A
  // buffer that is too small gets the needed length back along with SDSC_ERR_BUFFER.
  if (atrLength) {
    if (atr && *atrLength < atrN) {
      *atrLength = atrN;
      return SDSC_ERR_BUFFER;
    }
    if (atr && atrN) std::memcpy(atr, atrBuf, atrN);
    *atrLength = atrN;
  }
  return SDSC_OK;
}

// Runs one control command with the usual retries (4 attempts, 500 ms apart).
int retryControl(int handle, uint8_t flag, uint8_t code, uint8_t sub, bool bufferEnds, uint8_t* out,
                 uint32_t* outLen) {
  uint64_t address = 0;
  int rc = commandAddress(handle, &address);
  if (rc != SDSC_OK) return rc;
  uint8_t answer[kSingleDataMax];
  for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
    if (attempt) sleepUs(kRetryPauseUs);
    uint32_t len = 0;
    rc = runControl(handle, address, flag, code, nullptr, 0, attempt > 0, answer, sizeof answer, &len, nullptr,
                    sub);
    if (rc == SDSC_OK) {
      if (outLen) {
        // This follows the same sizing rule as the ATR copy: a short buffer learns the needed
        // length and the call ends without a further attempt.
        if (out && *outLen < len) {
          *outLen = len;
          return SDSC_ERR_BUFFER;
        }
        if (out) std::memcpy(out, answer, len);
        *outLen = len;
      }
      return SDSC_OK;
    }
    if (endsAtOnce(rc, bufferEnds)) break;
  }
  return rc;
}

}  // namespace

namespace kestrel {

// Both outputs default to the given name. The saved list holds NUL-separated "device,mount"
// entries. The first entry whose device or mount point equals the name fills both, and an entry
// without a comma gives the same string for both.
void pairWithSavedList(const std::string& name, std::string* device, std::string* mountPoint) {
  *device = name;
  *mountPoint = name;
  uint32_t len = 0;
  SDSCGetAllDevs(nullptr, &len);
  // The extra zero byte guarantees an empty string after the last entry, which is what stops the
  // loop.
  std::vector<char> all(len + 1, '\0');
  if (SDSCGetAllDevs(all.data(), &len) != SDSC_OK) return;
  for (const char* p = all.data(); *p; p += std::strlen(p) + 1) {
    std::string entry = p;
    size_t comma = entry.find(',');
    std::string dev = comma == std::string::npos ? entry : entry.substr(0, comma);
    std::string mnt = comma == std::string::npos ? entry : entry.substr(comma + 1);
    if (dev == name || mnt == name) {
      *device = dev;
      *mountPoint = mnt;
      return;
    }
  }
}

int pollSingle(int handle, uint64_t address, const PollExpect& expect, uint32_t timeoutUs, uint8_t* out,
               uint32_t capacity, uint32_t* outLen, uint64_t* type) {
  return SDSCPollingSCResponse(handle, address, &expect, timeoutUs, out, capacity, outLen, type);
}

int runControl(int handle, uint64_t address, uint8_t flag, uint8_t code, const uint8_t* payload,
               uint16_t payloadLen, bool retry, uint8_t* out, uint32_t capacity, uint32_t* outLen,
               uint64_t* type, uint8_t subcommand) {
  // An oversized payload is rejected before anything is written.
  if (payloadLen > kSingleDataMax) return SDSC_ERR_PARAM;
  uint16_t frame = SDSCGetFrameNum();
  RequestHeader h = makeHeader(flag, code, payloadLen, frame, subcommand);
  uint8_t request[16 + kSingleDataMax];
  std::memcpy(request, h.bytes, 16);
  if (payloadLen) std::memcpy(request + 16, payload, payloadLen);
  int rc = SDSCWriteCommand(handle, address, request, 16u + payloadLen);
  if (rc != SDSC_OK) return rc;
  PollExpect expect;
  expect.frame = frame;
  expect.pid = processId();
  expect.retry = retry;
  expect.secureElement = false;
  // The frame number and process id written into the header are passed to the poller in the
  // expectation, along with the retry flag.
  return pollSingle(handle, address, expect, kControlTimeoutUs, out, capacity, outLen, type);
}

}  // namespace kestrel

extern "C" {

// The number of reads is timeoutUs / sliceUs(): for example, a 1 s time-out with a 10 ms slice
// gives 100 reads. A time-out shorter than one slice gives zero reads and SDSC_ERR_IO straight
// away. Each read is preceded by a sleep, and any result other than kNotReady is returned as it
// stands.
int SDSCPollingSCResponse(int handle, uint64_t address, const PollExpect* expect, uint32_t timeoutUs,
                          uint8_t* out, uint32_t capacity, uint32_t* outLen, uint64_t* type) {
  uint32_t slice = sliceUs();
  uint32_t polls = timeoutUs / slice;
  uint8_t sector[kSector];
  for (uint32_t i = 0; i < polls; ++i) {
    sleepUs(slice);
    uint32_t len = kSector;
    int rc = SDSCReadCommand(handle, address, 1, sector, &len);
    if (rc != SDSC_OK) return rc;
    rc = scanSingleSector(sector, *expect, out, capacity, outLen, type);
    if (rc != kNotReady) return rc;
  }
  return SDSC_ERR_IO;
}

int SDSCBindAddress(int handle, uint64_t cmdAddress, uint64_t variant) {
  // Variant 0x20 spaces the nine writes 1024 bytes apart, so the last one lands 8192 bytes past
  // the command address. Other variants use 512.
  uint64_t step = (variant & 0x70) == 0x20 ? 1024 : 512;
  RequestHeader h = makeHeader(0x00, 0xFD, 0, SDSCGetFrameNum(), 'B');
  uint8_t sector[kSector];
  for (int i = 0; i < 9; ++i) {
    int rc = SDSCWriteCommand(handle, cmdAddress + uint64_t(i) * step, h.bytes, 16);
    if (rc != SDSC_OK) return rc;
    // Wait while the controller shows busy. A sector that is no answer at
    // all (the request still in place) ends the wait at once: the binding
    // went unanswered, and a card whose sectors are not bound would fail
    // every later command, so the connection fails instead.
    for (int poll = 0; poll < kStatePolls; ++poll) {
      sleepUs(kStatePollUs);
      uint32_t len = kSector;
      // The busy state is always read back from the command address itself, not from the address
      // just written.
      rc = SDSCReadCommand(handle, cmdAddress, 0, sector, &len);
      if (rc != SDSC_OK) return rc;
      if (sector[19] != kStateBusy) break;
    }
    if (!hasMarker(sector, kResponseMarker)) return SDSC_ERR_GENERAL;
  }
  return SDSC_OK;
}

int IN_SDSCCheckDevState(int handle, int* active, uint64_t* scioType) {
  uint64_t address = 0;
  int rc = commandAddress(handle, &address);
  if (rc != SDSC_OK) return rc;
  RequestHeader h = makeHeader(0x00, 0xFD, 0, SDSCGetFrameNum(), 'C');
  rc = SDSCWriteCommand(handle, address, h.bytes, 16);
  if (rc != SDSC_OK) return rc;
  uint8_t sector[kSector];
  for (int poll = 0; poll < kStatePolls; ++poll) {
    sleepUs(kStatePollUs);
    uint32_t len = kSector;
    rc = SDSCReadCommand(handle, address, 1, sector, &len);
    if (rc != SDSC_OK) return rc;
    if (sector[19] != kStateBusy) break;
  }
  // Byte 18 of the answer is used even if the wait ran out while still busy. Bit 7 means active,
  // and bits 4 to 6 give the variant.
  uint8_t flags = sector[18];
  *active = (flags & 0x80) ? 1 : 0;
  *scioType = mapCardStateType(flags);
  uint64_t variant = flags & 0x70;
  // Variants 0x10 and 0x20 with zero in bytes 29 and 30 have not been bound yet, so binding runs
  // as part of the state check.
  if ((variant == 0x10 || variant == 0x20) && sector[29] == 0 && sector[30] == 0)
    return SDSCBindAddress(handle, address, variant);
  return SDSC_OK;
}

int IN_RetrySDSCCheckDevState(int handle, int* active, uint64_t* scioType) {
  // The global semaphore is held across every attempt and the pauses between them.
  GlobalSemHold hold;
  int rc = SDSC_ERR_GENERAL;
  for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
    if (attempt) sleepUs(kRetryPauseUs);
    rc = IN_SDSCCheckDevState(handle, active, scioType);
    if (rc == SDSC_OK || rc == SDSC_ERR_PARAM) break;
  }
  // A missing marker after all attempts is still returned, but the outputs are cleared so the
  // caller can treat the card as inactive with type 0.
  if (rc == SDSC_ERR_NO_MARKER) {
    *active = 0;
    *scioType = 0;
  }
  return rc;
}

int IN_SDSCSetTimeOut(int handle, int longTimeout, int retry) {
  uint64_t address = 0, type = 0;
  int rc = commandAddress(handle, &address, &type);
  if (rc != SDSC_OK) return rc;
  static const uint8_t kLong[3] = {0xFF, 0xFF, 0xFF};
  static const uint8_t kNormal[3] = {0x00, 0x40, 0x00};
  // The whole saved type, not just its low nibble, must equal 1 to choose the 0x00/0xEC form. Any
  // other type uses 0x01/0xEE.
  bool iso = type == 1;
  uint8_t answer[kSingleDataMax];
  uint32_t len = 0;
  return runControl(handle, address, iso ? 0x00 : 0x01, iso ? 0xEC : 0xEE, longTimeout ? kLong : kNormal, 3,
                    retry != 0, answer, sizeof answer, &len, nullptr);
}

int IN_RetrySDSCSetTimeOut(int handle, int longTimeout) {
  int rc = SDSC_ERR_GENERAL;
  for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
    if (attempt) sleepUs(kRetryPauseUs);
    rc = IN_SDSCSetTimeOut(handle, longTimeout, attempt > 0);
    if (rc == SDSC_OK || rc == SDSC_ERR_PARAM) break;
  }
  return rc;
}

int SDSCResetCard(int handle, uint8_t* atr, uint32_t* atrLength) {
  if (handle < 0) return SDSC_ERR_PARAM;
  GlobalSemHold hold;
  return IN_RetrySDSCResetCard(handle, atr, atrLength);
}

int SDSCResetController(int handle, int mode) {
  if (handle < 0) return SDSC_ERR_PARAM;
  GlobalSemHold hold;
  int rc = retryControl(handle, 0x00, 0xFF, 0, false, nullptr, nullptr);
  // Mode 2 also resets the card, within the same semaphore hold as the controller reset.
  if (rc == SDSC_OK && mode == 2) rc = IN_RetrySDSCResetCard(handle, nullptr, nullptr);
  return rc;
}

int SDSCGetFlashID(int handle, uint8_t* buffer, uint32_t* length) {
  // A length pointer is required, and a null buffer turns the call into a size query.
  if (handle < 0 || !length) return SDSC_ERR_PARAM;
  GlobalSemHold hold;
  return retryControl(handle, 0x00, 0xFE, 0, true, buffer, length);
}

int SDSCGetFirmwareVer(int handle, uint8_t* buffer, uint32_t* length) {
  if (handle < 0 || !length) return SDSC_ERR_PARAM;
  GlobalSemHold hold;
  return retryControl(handle, 0x00, 0xFD, 0x00, true, buffer, length);
}

int SDSCConnectDev(const char* name, int* handle) {
  if (!name || !handle) return SDSC_ERR_PARAM;
  *handle = -1;
  SDSCInitGlobal();

  std::string device, mountPoint;
  pairWithSavedList(name, &device, &mountPoint);

  // The card is held from the first probe to the end of the sequence, so no
  // other connection or exchange on it runs in between.
  CardHold card(device, true);
  std::string path;
  uint64_t address = 0;
  // File mode is tried first. The command file on the mount point gives address 0, and only if it
  // fails is the raw device used, with the address found by the FAT walk.
  if (SDSCFileAccess(mountPoint.c_str()) == SDSC_OK) {
    path = mountPoint + "/" + kCommandFileName;
  } else {
    int rc = SDSCAddressAccess(device.c_str(), &address);
    if (rc != SDSC_OK) return rc;
    path = device;
  }

  int fd = -1;
  if (SDSCWinCreateFile(path.c_str(), &fd) != SDSC_OK) return SDSC_ERR_IO;
  UniqueFd owner(fd);
  int key = 0, semid = -1;
  bool haveKey = IN_SDSCGetSemSeed(device.c_str(), &key) == SDSC_OK;
  if (haveKey) InitSem(key, &semid);
  int rc = SDSCSaveDevInfo(path.c_str(), fd, semid, address);
  // If saving the record fails, the new semaphore is destroyed and UniqueFd closes the descriptor.
  if (rc != SDSC_OK) {
    if (semid >= 0) DestorySem(semid);
    return rc;
  }
  owner.release();  // the record owns the descriptor from here on
  card.keep();
  if (haveKey) saveDevSemKey(fd, key);

  std::optional<DeviceTransaction> transaction;
  // A DeviceTransaction on the descriptor is opened only when the card hold reports it is not
  // held. It ends before any disconnect.
  if (!card.held()) transaction.emplace(fd);
  {
    int active = 0;
    uint64_t type = 0;
    rc = IN_RetrySDSCCheckDevState(fd, &active, &type);
    if (rc == SDSC_ERR_NO_MARKER) rc = SDSC_OK;  // reported as inactive, type 0
    if (rc == SDSC_OK) {
      SDSCSaveDevSCIOType(fd, type);
      // An inactive card is reset after a 100 ms pause, which also resolves its interface type.
      if (!active) {
        sleepUs(100000);
        rc = SDSCResetCard(fd, nullptr, nullptr);
      }
    }
  }
  if (rc == SDSC_OK) rc = CheckBindAddrrNum(fd);
  transaction.reset();
  if (rc != SDSC_OK) {
    // On failure the saved record is handed to SDSCDisconnectDev rather than closing the
    // descriptor directly.
    SDSCDisconnectDev(fd);
    return rc;
  }
  *handle = fd;
  return SDSC_OK;
}

}  // extern "C"
