// Internal pieces of the SD-key transport shared between its source files,
// the unit tests and the fuzz targets. Nothing here is exported.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdsc_transport.h"

namespace kestrel {

constexpr size_t kSector = 512;
constexpr char kRequestMarker[] = "IO*WRITE*HEADER*";
constexpr char kResponseMarker[] = "RESPONSE*FROM*IO";
constexpr size_t kMarkerLen = 16;
constexpr char kCommandFileName[] = "MERIDIAN.CRD";
constexpr uint32_t kCommandFileSize = 0x7F000;
constexpr uint8_t kStateBusy = 0x60;
constexpr uint64_t kBadAddress = 0xFFFFFFFFull;
constexpr uint32_t kControlTimeoutUs = 60000000;
constexpr uint32_t kApduTimeoutUs = 60000000;
constexpr uint32_t kLongApduTimeoutUs = 180000000;
constexpr int kRetryAttempts = 4;
constexpr unsigned kRetryPauseUs = 500000;
constexpr size_t kMaxListLen = 4096;

// A single-sector answer carries at most this much data after its header.
constexpr uint32_t kSingleDataMax = 480;
constexpr uint32_t kGenericReadLen = 16 * kSector;   // 8192
constexpr uint32_t kSG2280ReadLen = 5 * kSector;     // 2560
constexpr uint32_t kWXTReadLen = 17 * kSector;       // 8704

// Result of a poller's look at one read: 0 when complete, kNotReady to read
// again, anything else is a transport failure code.
constexpr int kNotReady = 1;

inline bool hasMarker(const uint8_t* sector, const char* marker) {
  return std::memcmp(sector, marker, kMarkerLen) == 0;
}
inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void putBe16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline uint32_t hostU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void putHostU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// 512-byte aligned scratch for O_DIRECT transfers.
class AlignedBuffer {
 public:
  explicit AlignedBuffer(size_t size) : m_size(size) {
    void* p = nullptr;
    if (posix_memalign(&p, kSector, size ? size : kSector) == 0) {
      std::memset(p, 0, size ? size : kSector);
      m_data.reset(static_cast<uint8_t*>(p));
    }
  }
  uint8_t* data() const { return m_data.get(); }
  size_t size() const { return m_size; }
  explicit operator bool() const { return m_data != nullptr; }

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> m_data;
  size_t m_size;
};

// Owns a descriptor and closes it on every path.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : m_fd(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      m_fd = o.release();
    }
    return *this;
  }
  int get() const { return m_fd; }
  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd = -1;
};

// Holds the machine-wide transport semaphore for a scope.
class GlobalSemHold {
 public:
  GlobalSemHold();
  ~GlobalSemHold();
  GlobalSemHold(const GlobalSemHold&) = delete;
  GlobalSemHold& operator=(const GlobalSemHold&) = delete;
};

// Holds a card's device semaphore for a scope.
class DeviceTransaction {
 public:
  explicit DeviceTransaction(int handle) : m_handle(handle), m_status(SDSCBeginTransaction(handle)) {}
  ~DeviceTransaction() {
    if (m_status == SDSC_OK) SDSCEndTransaction(m_handle);
  }
  int status() const { return m_status; }
  DeviceTransaction(const DeviceTransaction&) = delete;
  DeviceTransaction& operator=(const DeviceTransaction&) = delete;

 private:
  int m_handle;
  int m_status;
};

// Holds the device semaphore of a card known only by its device node (before
// it has a handle), for discovery probes and the connect sequence. Without
// `create` a card whose semaphore does not exist yet is not held: nobody
// has connected it, and probing every volume leaves no sets behind.
class CardHold {
 public:
  explicit CardHold(const std::string& deviceNode, bool create = false);
  ~CardHold();
  CardHold(const CardHold&) = delete;
  CardHold& operator=(const CardHold&) = delete;
  bool held() const { return m_held; }
  // The card's record now owns the semaphore: leave it in place.
  void keep() { m_keep = true; }

 private:
  int m_semid = -1;
  bool m_held = false;
  bool m_created = false;
  bool m_keep = false;
};

uint32_t processId();
uint32_t sliceUs();
// Sleeps; a thread holding the machine-wide semaphore gives it up meanwhile.
void sleepUs(unsigned us);
// In polls that read back to back: lets a waiting process have the
// machine-wide semaphore for a moment.
void yieldGlobal();

// 16-byte request header of a one-sector command.
struct RequestHeader {
  uint8_t bytes[16] = {};
};
RequestHeader makeHeader(uint8_t flag, uint8_t code, uint16_t payloadLen, uint16_t frame,
                         uint8_t subcommand = 0);

// What the pollers compare an answer with.
struct PollExpect {
  uint16_t frame = 0;
  uint32_t pid = 0;
  bool retry = false;
  bool secureElement = false;
};

// Interface nibble mapping of a state or command answer.
uint64_t mapCardStateType(uint8_t flags);
uint64_t mapAnswerType(uint8_t flags, bool secureElementRequest);

// Pure answer parsers, one per poller (exposed for tests and fuzzing).
int scanSingleSector(const uint8_t* sector, const PollExpect& expect, uint8_t* out, uint32_t capacity,
                     uint32_t* outLen, uint64_t* type);
int scanSector500(const uint8_t* sector, const PollExpect& expect, uint8_t* out, uint32_t capacity,
                  uint32_t* outLen);
int scanMultiRW(const uint8_t* buf, size_t len, const PollExpect& expect, uint8_t* out, uint32_t capacity,
                uint32_t* outLen, bool* busy);
int scanMultiRW_SG2280(const uint8_t* buf, size_t len, const PollExpect& expect, uint8_t* out,
                       uint32_t capacity, uint32_t* outLen, bool* busy);
int scanMultiRW_WXT(const uint8_t* buf, size_t len, const PollExpect& expect, uint8_t* out, uint32_t capacity,
                    uint32_t* outLen);

// Request images of the multi-sector forms: whole sectors, marker included.
std::vector<uint8_t> buildMultiRWRequest(const uint8_t* apdu, uint32_t n, uint16_t frame, uint32_t pid);
std::vector<uint8_t> buildSG2280Request(const uint8_t* apdu, uint32_t n, uint16_t frame, uint32_t pid);
std::vector<uint8_t> buildWXTRequest(const uint8_t* apdu, uint32_t n, uint16_t frame, uint32_t pid);
// The request sector (marker included) of the one-sector forms: interface 1
// ISO 7816, 2 SPI, 3 the one-sector extended form.
std::vector<uint8_t> buildSingleRequest(uint64_t iface, const uint8_t* apdu, uint32_t n, uint16_t frame,
                                        uint32_t pid);
// Payload of the SPI form.
std::vector<uint8_t> buildSpiPayload(const uint8_t* apdu, uint32_t n, uint8_t* code);

// The transfer procedure of SDSCTransmitEx. With mayResend false the request
// is written once: a lost answer is fetched with re-read requests where the
// form has them, and otherwise the transfer fails, because the element may
// already have acted on the request.
int transmitPacket(int handle, const uint8_t* apdu, uint32_t n, int longCommand, uint8_t* response,
                   uint32_t* responseLength, bool mayResend);
// Command code of the SPI form: 0x46 when the command expects response data.
uint8_t spiCommandCode(const uint8_t* unit, uint32_t n);

// Mount lines and the FAT walk.
bool parseMountLine(const std::string& line, std::string* device, std::string* mountPoint);
using SectorReader = std::function<int(uint64_t lba, uint8_t* sector)>;
int findCommandFile(const SectorReader& read, uint64_t* cmdAddress);

// Polling helpers shared by the control commands and the transfer forms.
int pollSingle(int handle, uint64_t address, const PollExpect& expect, uint32_t timeoutUs, uint8_t* out,
               uint32_t capacity, uint32_t* outLen, uint64_t* type);
int runControl(int handle, uint64_t address, uint8_t flag, uint8_t code, const uint8_t* payload,
               uint16_t payloadLen, bool retry, uint8_t* out, uint32_t capacity, uint32_t* outLen,
               uint64_t* type, uint8_t subcommand = 0);

// Identify probe at an address of an open command file or device.
int probeIdentify(int handle, uint64_t address, bool nameCheckAnyVariant);

// The device-node and mount-point halves of a card name, through the saved
// device list (both the name itself when it is not there). The card's device
// semaphore is keyed by the device-node half.
void pairWithSavedList(const std::string& name, std::string* device, std::string* mountPoint);

// Device list helpers.
std::string findDevicePath(int handle);
void saveDevSemKey(int handle, int key);

// Sector-level counters for measurements (reads and writes through the
// channel since process start).
struct IoCounters {
  uint64_t sectorReads = 0;
  uint64_t sectorWrites = 0;
  uint64_t readCalls = 0;
  uint64_t writeCalls = 0;
};
IoCounters ioCounters();

}  // namespace kestrel

extern "C" {
KESTREL_API int IN_SDSCGetSemSeed(const char* name, int* key);
int IN_SDSCGetMountDev(char* list, uint32_t* length);
int IN_SDSCGetFileAddress(int handle, uint64_t* cmdAddress);
int IN_SDSCTryAddressAccess(const char* path, char* list, uint32_t* length, int single);
int IN_SDSCCheckFile(const char* path);
int IN_SDSCFiltDev(const char* path);
int IN_SDSCCheckDevState(int handle, int* active, uint64_t* scioType);
int IN_RetrySDSCCheckDevState(int handle, int* active, uint64_t* scioType);
int SDSCBindAddress(int handle, uint64_t cmdAddress, uint64_t variant);
int IN_SDSCSetTimeOut(int handle, int longTimeout, int retry);
int IN_RetrySDSCSetTimeOut(int handle, int longTimeout);
int SDSCPollingSCResponse(int handle, uint64_t address, const kestrel::PollExpect* expect, uint32_t timeoutUs,
                          uint8_t* out, uint32_t capacity, uint32_t* outLen, uint64_t* type);
void IN_SDSCInt2CharLittle(const uint8_t* in, uint8_t* out, uint32_t length);
int HA_MyWriteCommand(int handle, uint64_t offset, const uint8_t* data, uint32_t length);
int HA_MyReadCommand(int handle, uint64_t offset, uint8_t* data, uint32_t length);
}
