// Image file of the simulated USB key: a 512-byte header (unit table, PIN
// state, the device's volatile state) followed, from byte 4096, by the
// sectors of every logical unit one after another. The file is also the
// device node: a program opens it and talks SG_IO to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace usbkey {

inline constexpr char kMagic[8] = {'U', 'S', 'B', 'K', 'S', 'I', 'M', '1'};
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint64_t kDataOffset = 4096;
inline constexpr std::size_t kMaxUnits = 4;  // a real key has at most 3; 4 models a bad table
inline constexpr std::uint8_t kTypeSecure = 1;
inline constexpr std::uint8_t kTypeOther = 2;
inline constexpr std::uint8_t kNoUnit = 0xFF;

// On-disk header, little-endian, exactly as laid out here.
struct Header {
  char magic[8];
  std::uint32_t version;
  std::uint8_t unit_count;
  std::uint8_t unit_type[kMaxUnits];
  std::uint8_t pin_retries_max;
  std::uint8_t pin_retries_left;
  std::uint8_t unlock_retries_max;
  std::uint8_t unlock_retries_left;
  std::uint8_t question_length;  // with its NUL; 0 = no question set
  // Volatile device state (what a power cycle forgets).
  std::uint8_t open;         // secure area open to transfers
  std::uint8_t last_pin_ok;  // last PIN operation succeeded
  std::uint8_t selected;     // selected unit or kNoUnit
  std::uint8_t mask_valid;   // a random has been handed out
  std::uint8_t reserved0[2];
  std::uint32_t unit_sectors[kMaxUnits];
  std::uint8_t pin_digest[32];     // SM3 of the user PIN
  std::uint8_t answer_digest[32];  // SM3 of the security answer
  char question[32];
  std::uint8_t mask[32];  // SM3 of the last random handed out
  // Transport fault injection (see FaultKind): what the next commands
  // matching `fault_on` suffer, for `fault_times` commands.
  std::uint8_t fault_kind;
  std::uint8_t fault_on;
  std::uint8_t fault_times;
  std::uint8_t reserved1;
  std::uint8_t padding[512 - 176];
};
static_assert(sizeof(Header) == 512);
static_assert(offsetof(Header, unit_sectors) == 28);
static_assert(offsetof(Header, mask) == 140);
static_assert(offsetof(Header, fault_kind) == 172);

// Faults a real transport shows with a good SCSI status.
enum FaultKind : std::uint8_t {
  kFaultNone = 0,
  kFaultHost = 1,    // host_status DID_ERROR (0x07); the command is not carried out
  kFaultDriver = 2,  // driver_status DRIVER_TIMEOUT (0x06); the command is not carried out
  kFaultShort = 3,   // resid 512: a sector transfer moves all but its last sector
};
enum FaultOn : std::uint8_t { kFaultOnAny = 0, kFaultOnRead = 1, kFaultOnWrite = 2 };

struct UnitSpec {
  std::uint8_t type;
  std::uint32_t sectors;
};

struct ImageSpec {
  std::vector<UnitSpec> units{{kTypeOther, 2048}, {kTypeSecure, 131072}};
  std::string pin = "583906";
  std::string question;  // empty: none
  std::string answer;
  std::uint8_t pin_retries = 6;
  std::uint8_t unlock_retries = 6;
};

// Creates (or replaces) a sparse image; false with `error` filled on failure.
bool create_image(const std::string& path, const ImageSpec& spec, std::string& error);

bool read_header(int fd, Header& h);
bool write_header(int fd, const Header& h);
// Whether `fd` could be an image (a regular file long enough); the magic is
// checked by the command handler.
bool may_be_image(int fd);

// Byte offset of a unit's first sector in the image.
std::uint64_t unit_offset(const Header& h, unsigned unit);

// Clears what a power cycle clears: login, selection, mask.
void power_cycle(Header& h);

}  // namespace usbkey
