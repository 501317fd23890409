// Request images of every APDU transfer form, written out by hand from the
// byte tables of the card's command-file protocol (not produced by the
// library or the simulator). The library's encoders and the simulator's
// decoder are both checked against this one table.
//
// Every image is given as runs at sector offsets; all other bytes are zero.
// Frame number 0x1234, process identifier 0x0A0B0C0D (host byte order, so
// 0D 0C 0B 0A on this little-endian machine).
#pragma once

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace request_images {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kFrame = 0x1234;
constexpr uint32_t kPid = 0x0A0B0C0D;

inline Bytes hex(const std::string& text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline Bytes text(const char* s) { return Bytes(s, s + std::string(s).size()); }

// Echo commands of the test applet, framed as final packets. The last byte
// of each is the exclusive-or of the bytes between marker and itself.
//   kEcho3:   AA | 80 01 00 00 03 11 22 33 | 82          (Lc 3, no Le)
//   kEcho3Le: AA | 80 01 00 00 03 11 22 33 00 | 82       (Lc 3, Le 00)
//   kEcho4Le: AA | 80 01 00 00 04 11 22 33 44 00 | C1    (12 bytes)
inline const Bytes kEcho3 = hex("AA 80 01 00 00 03 11 22 33 82");
inline const Bytes kEcho3Le = hex("AA 80 01 00 00 03 11 22 33 00 82");
inline const Bytes kEcho4Le = hex("AA 80 01 00 00 04 11 22 33 44 00 C1");
// The reply that closes a key-store store or clear request.
inline const Bytes kStoreDone = hex("55 90 00 90");

// A long echo packet: AA 80 01 00 00 (Lc as 2 bytes) data LRC, where data
// byte i is (i * 5 + 1) & 0xFF; n bytes in all.
inline Bytes longEcho(size_t n) {
  size_t lc = n - 9;
  Bytes p = {0xAA, 0x80, 0x01, 0x00, 0x00, 0x00, uint8_t(lc >> 8), uint8_t(lc)};
  for (size_t i = 0; i < lc; ++i) p.push_back(uint8_t(i * 5 + 1));
  uint8_t x = 0;
  for (size_t i = 1; i < p.size(); ++i) x ^= p[i];
  p.push_back(x);
  return p;
}

// A run of the image: literal bytes, or the unit's bytes [from, to) when
// `bytes` is empty.
struct Run {
  size_t at;
  Bytes bytes;
  size_t from = 0, to = 0;
};

enum class Form { Iso7816, Spi, Ext, Generic, SG2280, WXT };

struct Case {
  const char* name;
  Form form;
  Bytes unit;          // what the transfer form carries (a packet)
  size_t sectors;      // length of the image in sectors
  std::vector<Run> runs;
};

inline const Bytes kMarker = text("IO*WRITE*HEADER*");
// Bytes 22-27: frame number (big-endian) and process identifier.
inline Bytes ids() { return hex("12 34 0D 0C 0B 0A"); }
inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::vector<Case> cases() {
  const Bytes e300 = longEcho(300), e500 = longEcho(500);
  return {
      // ISO 7816: flag 00, code 08, length = unit length, the unit at 32.
      {"iso7816", Form::Iso7816, kEcho3, 1,
       {{0, kMarker}, {16, cat(hex("00 00 00 08 00 0A"), ids())}, {32, kEcho3}}},
      // SPI: flag 01, code 45 (no response data: Lc 3 and nothing after),
      // payload FF, the first five bytes, 00, the rest; length 12.
      {"spi_no_data_expected", Form::Spi, kEcho3, 1,
       {{0, kMarker}, {16, cat(hex("01 00 00 45 00 0C"), ids())}, {32, hex("FF AA 80 01 00 00 00 03 11 22 33 82")}}},
      // SPI with Le after the data: response data expected, code 46.
      {"spi_data_expected", Form::Spi, kEcho3Le, 1,
       {{0, kMarker},
        {16, cat(hex("01 00 00 46 00 0D"), ids())},
        {32, hex("FF AA 80 01 00 00 00 03 11 22 33 00 82")}}},
      // SPI carrying the four-byte reply to a key-store store: the element
      // answers it with a packet, so 46; four header bytes, then 00.
      {"spi_keystore_reply", Form::Spi, kStoreDone, 1,
       {{0, kMarker}, {16, cat(hex("01 00 00 46 00 06"), ids())}, {32, hex("FF 55 90 00 90 00")}}},
      // One-sector extended: flag 01, code 48, length n + 3, 9F, n (2 bytes).
      {"ext", Form::Ext, kEcho3, 1,
       {{0, kMarker}, {16, cat(hex("01 00 00 48 00 0D"), ids())}, {32, cat(hex("9F 00 0A"), kEcho3)}}},
      // Generic multi-sector, one part (n + 4 = 14): two sectors, each with
      // marker and header 01 C0 .. .. 00 0E; 9F 00 0B at 256, the unit at 259.
      {"generic_one_part", Form::Generic, kEcho3, 2,
       {{0, kMarker},
        {16, cat(hex("01 C0 00 00 00 0E"), ids())},
        {256, cat(hex("9F 00 0B"), kEcho3)},
        {512, kMarker},
        {528, cat(hex("01 C0 00 00 00 0E"), ids())}}},
      // Generic, 300 bytes: n + 4 = 304 = 0x130, two parts. The first has length
      // 0100, prefix 9F 01 2D and unit bytes 0-252; the second length 00 30,
      // unit bytes 253-299 (47 bytes, one fewer than 0x30).
      {"generic_two_parts", Form::Generic, e300, 2,
       {{0, kMarker},
        {16, cat(hex("01 C0 00 00 01 00"), ids())},
        {256, hex("9F 01 2D")},
        {259, {}, 0, 253},
        {512, kMarker},
        {528, cat(hex("01 C0 00 00 00 30"), ids())},
        {768, {}, 253, 300}}},
      // SG2280, n = 10, k = 2: prefix bytes 9F 00 in header bytes 30-31,
      // 0B at 32, the unit from 33; T = 12, length 00 0C.
      {"sg2280_k2", Form::SG2280, kEcho3, 1,
       {{0, kMarker}, {16, cat(hex("01 C0 00 00 00 0C"), ids())}, {30, cat(hex("9F 00 0B"), kEcho3)}}},
      // SG2280, n = 11, k = 3: the whole prefix 9F 00 0C in bytes 29-31, the
      // unit from 32; T = 12.
      {"sg2280_k3", Form::SG2280, kEcho3Le, 1,
       {{0, kMarker}, {16, cat(hex("01 C0 00 00 00 0C"), ids())}, {29, cat(hex("9F 00 0C"), kEcho3Le)}}},
      // SG2280, n = 500, k = 0: T = 504, two parts. The first has length 01E0 with
      // 9F 01 F5 and unit bytes 0-476; the second length 0018 with unit bytes
      // 477-499 (23 bytes).
      {"sg2280_two_parts", Form::SG2280, e500, 2,
       {{0, kMarker},
        {16, cat(hex("01 C0 00 00 01 E0"), ids())},
        {32, hex("9F 01 F5")},
        {35, {}, 0, 477},
        {512, kMarker},
        {528, cat(hex("01 C0 00 00 00 18"), ids())},
        {544, {}, 477, 500}}},
      // WXT, n = 10: two pad bytes 02 02; bytes 30-31 = 00 0C; every 4-byte
      // group reversed: AA 80 01 00 | 00 03 11 22 | 33 82 02 02.
      {"wxt_pad2", Form::WXT, kEcho3, 1,
       {{0, kMarker},
        {16, cat(cat(hex("01 C0 00 00 00 00"), ids()), hex("00 00 00 0C"))},
        {32, hex("00 01 80 AA  22 11 03 00  02 02 82 33")}}},
      // WXT, n = 12 (a multiple of 4): four pad bytes 04; length 00 10.
      {"wxt_pad4", Form::WXT, kEcho4Le, 1,
       {{0, kMarker},
        {16, cat(cat(hex("01 C0 00 00 00 00"), ids()), hex("00 00 00 10"))},
        {32, hex("00 01 80 AA  22 11 04 00  C1 00 44 33  04 04 04 04")}}},
  };
}

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The whole image of a case.
inline Bytes image(const Case& c) {
  Bytes img(c.sectors * 512, 0);
  for (const Run& r : c.runs) {
    if (r.bytes.empty())
      std::copy(c.unit.begin() + long(r.from), c.unit.begin() + long(r.to), img.begin() + long(r.at));
    else
      std::copy(r.bytes.begin(), r.bytes.end(), img.begin() + long(r.at));
  }
  return img;
}

}  // namespace request_images
