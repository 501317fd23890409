// Pieces every SKF object of the SD key shares: building a command APDU,
// exchanging it with the card, translating the card's status word, the
// big-endian fields of the command data, the handle registry and the
// identifiers of the current container.
#pragma once

#ifndef SKF_NATURAL_ALIGN
#define SKF_NATURAL_ALIGN 1
#endif
#include "skf.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace kestrel {

using Bytes = std::vector<std::uint8_t>;
using Id2 = std::array<std::uint8_t, 2>;

// A command under construction: header, Lc (low byte of the data length;
// the transport carries longer data whole), then the data.
class Apdu {
 public:
  // The data starts with room for a short command's longest data, so adding
  // to it copies into storage that is already there: growing a vector from
  // empty by many small appends makes GCC 12 at -O3 warn about copies into
  // a region of the size it allocated first.
  Apdu(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2) : head_{cla, ins, p1, p2} {
    data_.reserve(kShortData);
  }
  Apdu& add(std::span<const std::uint8_t> b) { data_.insert(data_.end(), b.begin(), b.end()); return *this; }
  Apdu& add(const Id2& id) { return add(std::span<const std::uint8_t>(id)); }
  Apdu& add(const void* p, std::size_t n) {
    auto b = static_cast<const std::uint8_t*>(p);
    data_.insert(data_.end(), b, b + n);
    return *this;
  }
  Apdu& byte(std::uint8_t b) { data_.push_back(b); return *this; }
  Apdu& be16(std::uint32_t v) { return byte(std::uint8_t(v >> 8)).byte(std::uint8_t(v)); }
  Apdu& be32(std::uint32_t v) { return be16(v >> 16).be16(v & 0xFFFF); }
  Apdu& zeros(std::size_t n) { data_.insert(data_.end(), n, 0); return *this; }
  // Header and P3 = `le` with no data (`trailer` bytes may follow).
  Bytes bytes_le(std::uint8_t le) const;
  // Header, Lc = low byte of the data length, data.
  Bytes bytes() const;
  std::size_t data_size() const { return data_.size(); }

 private:
  static constexpr std::size_t kShortData = 255;
  std::array<std::uint8_t, 4> head_;
  Bytes data_;
};

// An answer: data followed by SW1 SW2.
struct Response {
  Bytes raw;
  bool ok() const { return raw.size() >= 2 && sw1() == 0x90 && sw2() == 0x00; }
  std::uint8_t sw1() const { return raw[raw.size() - 2]; }
  std::uint8_t sw2() const { return raw[raw.size() - 1]; }
  std::size_t data_size() const { return raw.size() >= 2 ? raw.size() - 2 : 0; }
  const std::uint8_t* data() const { return raw.data(); }
};

// Sends one command and takes the answer; 0 or the exchange's code. An
// answer without a status word counts as a failed exchange.
int exchange(int channel, const Bytes& command, Response& response);
// As exchange(), with SAR_TIMEOUTERR for every failure of the exchange.
inline ULONG send(int channel, const Bytes& command, Response& response) {
  return exchange(channel, command, response) == 0 ? SAR_OK : SAR_TIMEOUTERR;
}

// The one translation of a card status word into a result code.
ULONG checkErrorState(std::uint8_t sw1, std::uint8_t sw2);
inline ULONG checkErrorState(const Response& r) { return r.ok() ? SAR_OK : checkErrorState(r.sw1(), r.sw2()); }

// The caller's *outLen is the capacity of `out`. True when the call ends
// here, with `rc` set: a null `out` asks for the length (SAR_OK), a short
// buffer is refused with the length it needs (SAR_BUFFER_TOO_SMALL); both
// leave the needed length in *outLen and write nothing.
inline bool size_query(BYTE* out, ULONG* outLen, std::size_t needed, ULONG& rc) {
  if (out && *outLen >= needed) return false;
  rc = out ? SAR_BUFFER_TOO_SMALL : SAR_OK;
  *outLen = ULONG(needed);
  return true;
}

std::uint32_t be32(const std::uint8_t* p);
void put_be32(std::uint8_t* p, std::uint32_t v);

// Last 32 bytes of a 64-byte blob field.
inline std::span<const std::uint8_t, 32> low32(const BYTE (&field)[64]) {
  return std::span<const std::uint8_t, 32>(field + 32, 32);
}
inline void set_low32(BYTE (&field)[64], const std::uint8_t* v) { std::memcpy(field + 32, v, 32); }

// Application and container identifiers of the container most recently
// created, opened or used for an import, kept by value so that closing that
// container never leaves a dangling reference.
struct ContainerIds {
  Id2 app{};
  Id2 cont{};
};
void set_current_container(const ContainerIds& ids);
std::optional<ContainerIds> current_container();
// Forgets the current container (tests start from a clean process state).
void clear_current_container();

// Every live object the library handed out, with its kind; a handle that is
// not registered (never issued, already freed, or of another kind) is
// refused instead of being dereferenced.
enum class Kind { Device, Application, Container, Key, Digest, Mac, Agreement };
void register_handle(void* object, Kind kind);
void unregister_handle(void* object);
bool handle_is(const void* object, Kind kind);

}  // namespace kestrel
