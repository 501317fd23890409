/*
 * Builds command APDUs, sends them to the card and maps card status words to SKF result codes. It
 * also reads and writes big-endian words and keeps two mutex-guarded pieces of process-wide state:
 * the identifiers of the current container, and a registry of issued handles with their kinds.
 * exchange() fills a Response whose last two bytes are the status word. checkErrorState() turns
 * that status word into a result code.
 */
#include "skf_common.h"

#include <mutex>
#include <unordered_map>

#include "sdkey_interface.h"

namespace kestrel {

namespace {
constexpr std::size_t kAnswerMax = 8192;  // the largest answer the transport gathers
}

// Lays out the header, then the single byte `le`, then all of the data. The data is appended
// whatever its length, so `le` is the only length byte.
Bytes Apdu::bytes_le(std::uint8_t le) const {
  Bytes b(head_.begin(), head_.end());
  b.push_back(le);
  b.insert(b.end(), data_.begin(), data_.end());
  return b;
}

// Only the low byte of the data length is sent: 300 bytes of data give Lc 0x2C (300 & 0xFF = 44).
Bytes Apdu::bytes() const { return bytes_le(std::uint8_t(data_.size())); }

// On failure raw is emptied, so Response::ok() is false and data_size() is 0. Callers must not
// read sw1()/sw2() after a failed exchange, because raw is then empty.
int exchange(int channel, const Bytes& command, Response& response) {
  // The receive buffer is 8192 zero bytes; len goes in as that capacity and comes back as the
  // received length.
  response.raw.assign(kAnswerMax, 0);
  ULONG len = ULONG(response.raw.size());
  int rc = transmit_apdu(channel, command.data(), ULONG(command.size()), response.raw.data(), &len);
  // An answer shorter than two bytes has no status word, and an answer longer than the buffer
  // cannot be trusted. Both count as SAR_TRANSMIT_ERR when the transport itself returned 0.
  if (rc != 0 || len < 2 || len > response.raw.size()) {
    response.raw.clear();
    return rc != 0 ? rc : int(SAR_TRANSMIT_ERR);
  }
  response.raw.resize(len);
  return 0;
}

// SW1 0x6A and SW2 0x93 combine into 0x6A93, giving SAR_FILE_NOT_EXIST. Several status words share
// one code, and any status word not listed gives SAR_FAIL.
ULONG checkErrorState(std::uint8_t sw1, std::uint8_t sw2) {
  const unsigned sw = unsigned(sw1) << 8 | sw2;
  switch (sw) {
    case 0x9000: return SAR_OK;
    case 0x6581: return SAR_CARD_MEMORY_FAILURE;
    case 0x6E02: return SAR_FILE_ALREADY_EXIST;
    case 0x6700: case 0x6A86: case 0x6E00: return SAR_INDATALENERR;
    case 0x6A80: return SAR_PIN_LEN_RANGE;
    case 0x6981: return SAR_USER_TYPE_INVALID;
    case 0x6982: return SAR_SECURITY_STATE_NOT_SATISFIED;
    case 0x6983: return SAR_PIN_LOCKED;
    case 0x6A84: return SAR_NO_ROOM;
    case 0x6A85: return SAR_CARD_DATA_STRUCTURE_ERR;
    case 0x6A88: case 0x6A8B: return SAR_APPLICATION_NOT_EXISTS;
    case 0x6A89: return SAR_APPLICATION_EXISTS;
    case 0x6A91: case 0x6A94: return SAR_CARD_STATUS_6A91_6A94;
    case 0x6A92: return SAR_FILE_ALREADY_EXIST;
    case 0x6A93: return SAR_FILE_NOT_EXIST;
    case 0x6A95: return SAR_CARD_STATUS_6A95;
    case 0x6A96: return SAR_CERTNOTFOUNTERR;
    case 0x6A97: return SAR_CARD_STATUS_6A97;
    default: return SAR_FAIL;
  }
}

// p must point at four readable bytes; the first byte is the most significant.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

namespace {
std::mutex g_current_mutex;
std::optional<ContainerIds> g_current;

std::mutex g_handles_mutex;
// The map is a function-local static, created on first use. Its lock is the separate
// g_handles_mutex, which every accessor takes.
std::unordered_map<const void*, Kind>& handles() {
  static std::unordered_map<const void*, Kind> map;
  return map;
}
}  // namespace

void set_current_container(const ContainerIds& ids) {
  std::lock_guard lock(g_current_mutex);
  g_current = ids;
}

// The caller gets a copy, so it remains valid after the current container changes.
std::optional<ContainerIds> current_container() {
  std::lock_guard lock(g_current_mutex);
  return g_current;
}

void clear_current_container() {
  std::lock_guard lock(g_current_mutex);
  g_current.reset();
}

void register_handle(void* object, Kind kind) {
  std::lock_guard lock(g_handles_mutex);
  // Registering an object that is already present replaces its kind.
  handles()[object] = kind;
}

void unregister_handle(void* object) {
  std::lock_guard lock(g_handles_mutex);
  handles().erase(object);
}

bool handle_is(const void* object, Kind kind) {
  // A null handle is refused before the lock is taken.
  if (!object) return false;
  std::lock_guard lock(g_handles_mutex);
  auto it = handles().find(object);
  return it != handles().end() && it->second == kind;
}

}  // namespace kestrel
