// A minimal host for driving the simulated card with plain file I/O: it
// builds request sectors byte by byte and reads the answers back, the way a
// host talks to the card's command file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace host {

using Bytes = std::vector<std::uint8_t>;
// Every buffer, read and write of Channel is a whole number of sectors of this size, because the
// command file is opened with O_DIRECT.
inline constexpr std::size_t kSector = 512;
// Written at bytes 22..27 of hidden-area request sectors; answers are matched against it at the
// same place.
inline constexpr std::uint8_t kTag[6] = {0x5A, 0x3E, 0x91, 0xC4, 0x27, 0xB8};

// XOR of b[from, to), so an empty range gives 0. For example {0x01, 0x02, 0x04} gives 0x07, and an
// even count of one repeated byte gives 0.
inline std::uint8_t lrc(const Bytes& b, std::size_t from, std::size_t to) {
  std::uint8_t x = 0;
  for (std::size_t i = from; i < to; ++i) x ^= b[i];
  return x;
}
// The checksum covers the payload only and not the marker. For example, packet(0xAA, {0x90, 0x00})
// gives AA 90 00 90, and packet(0xAB, {}) gives AB 00.
inline Bytes packet(std::uint8_t marker, const Bytes& payload) {
  // Room for all of it first: appending to a vector whose first allocation
  // held one byte makes GCC 12 at -O3 warn falsely.
  Bytes p;
  p.reserve(payload.size() + 2);
  p.push_back(marker);
  p.insert(p.end(), payload.begin(), payload.end());
  p.push_back(lrc(payload, 0, payload.size()));
  return p;
}
inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
// Takes a size_t and keeps only the low 16 bits: 0x1234 gives 12 34, and 0x10100 gives 01 00.
inline void put_be16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
// Stores the value least significant byte first: 0x01020304 gives 04 03 02 01.
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// p[3] is widened to 32 bits before the shift by 24, so that a top bit of 1 does not shift into
// the sign of an int.
inline std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Iso, Spi and Ext send one request sector and read one answer sector at offset 0. Generic, SG2280
// and WXT write a multi-sector image and read back a window of several sectors.
enum class Form { Iso, Spi, Ext, Generic, SG2280, WXT };

// Status codes set by transfer: 2 is a wrong part, 5 a time-out, 6 an answer not from the element,
// 7 a missing marker, and 8 a process or frame mismatch. 0x100 plus the state byte is a controller
// state, and 0xFFF1 an answer that never started.
struct Answer {
  int status = 0;     // 0 ok, otherwise a description in `error`
  std::string error;
  Bytes data;         // the packet the card answered
  Bytes sector0;      // first sector of the last read
  // Counts the reads made before the answer was taken, whether they were busy or not yet started;
  // a.polls equals max_polls when none was taken.
  unsigned polls = 0;
};

class Channel {
 public:
  // Every offset is added to base, so a raw device can be driven at the address of its command
  // file. Throws when the open fails. buf_ is one aligned 32-sector buffer shared by write_at and
  // read_at.
  Channel(const std::string& path, std::uint64_t base = 0) : base_(base) {
    fd_ = ::open(path.c_str(), O_RDWR | O_DIRECT | O_SYNC);
    if (fd_ < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    buf_ = static_cast<std::uint8_t*>(std::aligned_alloc(kSector, 32 * kSector));
  }
  ~Channel() {
    ::close(fd_);
    std::free(buf_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Placed in each request header, the pid at bytes 24..27 and the frame at 22..23, and compared
  // in each answer. The pid is public so a test can act as a second process.
  std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  std::uint16_t frame = 0;
  // The first frame used is 1. A frame argument of 0 in request_sector means that the next frame
  // should be taken.
  std::uint16_t next_frame() { return ++frame; }

  // Pads the data with zeros to whole sectors, so 600 bytes become a 1024-byte write. Refuses more
  // than 32 sectors, and throws on a short write.
  void write_at(std::uint64_t off, const Bytes& data) {
    const std::size_t n = (data.size() + kSector - 1) / kSector * kSector;
    if (n > 32 * kSector) throw std::runtime_error("write too large");
    std::memset(buf_, 0, n);
    if (!data.empty()) std::memcpy(buf_, data.data(), data.size());
    if (::pwrite(fd_, buf_, n, static_cast<off_t>(base_ + off)) != static_cast<ssize_t>(n))
      throw std::runtime_error("short write");
  }
  // Returns a copy taken out of the shared buffer, so the result outlives the next call. Throws
  // unless every requested sector was read.
  Bytes read_at(std::uint64_t off, std::size_t sectors) {
    if (sectors > 32) throw std::runtime_error("read too large");
    const ssize_t r = ::pread(fd_, buf_, sectors * kSector, static_cast<off_t>(base_ + off));
    if (r != static_cast<ssize_t>(sectors * kSector)) throw std::runtime_error("short read");
    return Bytes(buf_, buf_ + sectors * kSector);
  }
  // Big transfers (hidden area) go through a separate buffer.
  void write_big(std::uint64_t off, const Bytes& data) {
    void* b = std::aligned_alloc(kSector, data.size());
    std::memcpy(b, data.data(), data.size());
    const ssize_t w = ::pwrite(fd_, b, data.size(), static_cast<off_t>(base_ + off));
    std::free(b);
    if (w != static_cast<ssize_t>(data.size())) throw std::runtime_error("short big write");
  }
  Bytes read_big(std::uint64_t off, std::size_t bytes) {
    // A buffer sized to the request lets a hidden-area answer of n sectors be read in one call. It
    // throws after freeing the buffer when fewer bytes arrive.
    void* b = std::aligned_alloc(kSector, bytes);
    const ssize_t r = ::pread(fd_, b, bytes, static_cast<off_t>(base_ + off));
    Bytes out(static_cast<std::uint8_t*>(b), static_cast<std::uint8_t*>(b) + (r > 0 ? r : 0));
    std::free(b);
    if (r != static_cast<ssize_t>(bytes)) throw std::runtime_error("short big read");
    return out;
  }

  // One-sector request: marker, 16-byte header, payload.
  Bytes request_sector(std::uint8_t mode, std::uint8_t code, const Bytes& payload, std::uint8_t sub = 0,
                       std::uint16_t fr = 0) {
    // Layout: the 16-byte header text, mode at 16, code at 19, the big-endian payload length at
    // 20..21, the frame at 22..23, the little-endian pid at 24..27, and sub at 28. The payload
    // starts at 32 and is cut at 480 bytes, though the length field keeps the full size.
    Bytes s(kSector, 0);
    std::memcpy(s.data(), "IO*WRITE*HEADER*", 16);
    s[16] = mode;
    s[19] = code;
    put_be16(&s[20], payload.size());
    put_be16(&s[22], fr ? fr : next_frame());
    put_le32(&s[24], pid);
    s[28] = sub;
    if (!payload.empty()) std::memcpy(&s[32], payload.data(), std::min<std::size_t>(payload.size(), 480));
    return s;
  }
  // Reads sector 0 until it is not busy; returns it. `busy` counts busy reads.
  Bytes poll0(unsigned* busy = nullptr, unsigned max = 200) {
    Bytes s;
    for (unsigned i = 0; i < max; ++i) {
      s = read_at(0, 1);
      if (std::memcmp(s.data(), "RESPONSE*FROM*IO", 16) == 0 && s[19] == 0x60) {
        if (busy) ++*busy;
        continue;
      }
      return s;
    }
    return s;
  }
  // Writes one request sector at offset 0 and polls it. Each call takes a new frame, which a test
  // can read back from `frame`.
  Bytes control(std::uint8_t mode, std::uint8_t code, const Bytes& payload = {}, std::uint8_t sub = 0,
                unsigned* busy = nullptr) {
    write_at(0, request_sector(mode, code, payload, sub));
    return poll0(busy);
  }

  // Sends one packet in `form` and reads the card's answer packet.
  Answer transfer(Form form, const Bytes& pkt, unsigned max_polls = 50);

 private:
  int fd_ = -1;
  std::uint64_t base_ = 0;
  std::uint8_t* buf_ = nullptr;
};

inline bool has_response_marker(const std::uint8_t* s) { return std::memcmp(s, "RESPONSE*FROM*IO", 16) == 0; }

inline Answer Channel::transfer(Form form, const Bytes& pkt, unsigned max_polls) {
  Answer a;
  // One frame serves the whole exchange, and every answer sector must carry it back.
  const std::uint16_t fr = next_frame();
  const std::size_t n = pkt.size();
  // Sets a.status and a.error itself, so callers only return a. Bit 7 of byte 18 must be set, and
  // the pid and frame must match the request.
  auto ids_ok = [&](const std::uint8_t* s) {
    if ((s[18] & 0x80) == 0) { a.status = 6; a.error = "not from the element"; return false; }
    if (le32(s + 24) != pid) { a.status = 8; a.error = "process id"; return false; }
    if (be16(s + 22) != fr) { a.status = 8; a.error = "frame"; return false; }
    return true;
  };
  if (form == Form::Iso || form == Form::Spi || form == Form::Ext) {
    Bytes s;
    if (form == Form::Iso) {
      s = request_sector(0x00, 0x08, pkt, 0, fr);
    } else if (form == Form::Spi) {
      // 0xFF, the first five bytes, 0x00, the rest; the code from the
      // command inside a final packet (P3 at packet byte 5), 0x46 for
      // continued and key-store packets.
      const std::size_t head = std::min<std::size_t>(n, 5);
      Bytes p{0xFF};
      p.insert(p.end(), pkt.begin(), pkt.begin() + static_cast<long>(head));
      p.push_back(0x00);
      p.insert(p.end(), pkt.begin() + static_cast<long>(head), pkt.end());
      // Only 0xAA packets can get code 0x45. len is the APDU length, and pkt[5] is its fifth byte.
      // For echo_apdu(3), len is 8 and pkt[5] is 3; 8 is not greater than 5 + 3, so the code is
      // 0x45. Every non-0xAA packet gets 0x46.
      bool want46 = true;
      if (pkt[0] == 0xAA) {
        const std::size_t len = n - 2;
        want46 = len >= 5 && ((len == 5 && pkt[5] != 0) || len > 5u + pkt[5]);
      }
      s = request_sector(0x01, want46 ? 0x46 : 0x45, p, 0, fr);
    } else {
      // The packet is prefixed by 0x9F and its big-endian length. The answer carries the same
      // prefix at byte 32, with data from 35, so a 477-byte packet fills the 480-byte payload.
      Bytes p{0x9F, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
      p.insert(p.end(), pkt.begin(), pkt.end());
      s = request_sector(0x01, 0x48, p, 0, fr);
    }
    write_at(0, s);
    for (a.polls = 0; a.polls < max_polls; ++a.polls) {
      Bytes r = read_at(0, 1);
      a.sector0 = r;
      // A single-sector answer without the marker ends the exchange at once, with no second read.
      if (!has_response_marker(r.data())) { a.status = 7; a.error = "no response marker"; return a; }
      // A busy answer is polled again. Any other non-zero state ends the exchange as 0x100 plus
      // the state, so 0xE2 gives 0x1E2.
      if (r[19] == 0x60) continue;
      if (r[19] != 0) { a.status = 0x100 + r[19]; a.error = "controller state"; return a; }
      // An Ext answer has not started until byte 32 holds 0x9F; the sector is read again until it
      // does or max_polls runs out.
      if (form == Form::Ext && r[32] != 0x9F) continue;
      if (!ids_ok(r.data())) return a;
      if (form == Form::Ext) a.data.assign(r.begin() + 35, r.begin() + 35 + be16(&r[33]));
      else a.data.assign(r.begin() + 32, r.begin() + 32 + be16(&r[20]));
      return a;
    }
    a.status = 5;
    a.error = "time-out";
    return a;
  }
  Bytes image;
  std::size_t window = 0;
  // The stream is 0x9F, then n + 1 big-endian, then the packet, laid in 256-byte parts at byte 256
  // of each sector. parts is (n + 4) / 256 rounded up. At least two sectors are written; a sector
  // past the parts carries only its header.
  if (form == Form::Generic) {
    Bytes stream{0x9F, static_cast<std::uint8_t>((n + 1) >> 8), static_cast<std::uint8_t>(n + 1)};
    stream.insert(stream.end(), pkt.begin(), pkt.end());
    const std::size_t parts = (n + 4 + 255) / 256, sectors = std::max<std::size_t>(parts, 2);
    image.assign(sectors * kSector, 0);
    for (std::size_t k = 0; k < sectors; ++k) {
      std::uint8_t* s = &image[k * kSector];
      std::memcpy(s, "IO*WRITE*HEADER*", 16);
      s[16] = 0x01;
      s[17] = 0xC0;
      // A single part states n + 4. Otherwise each part but the last states 0x100, and the last
      // states (n + 4) & 0xFF, or 0x100 when that is 0. For n = 600, three parts state 0x100,
      // 0x100 and 0x5C. For n = 252, one part states 0x100.
      std::size_t field = parts == 1 ? n + 4 : k + 1 < parts ? 0x100 : (((n + 4) & 0xFF) ? ((n + 4) & 0xFF) : 0x100);
      put_be16(s + 20, field);
      put_be16(s + 22, fr);
      put_le32(s + 24, pid);
      if (k < parts) {
        const std::size_t from = 256 * k;
        std::memcpy(s + 256, stream.data() + from, std::min<std::size_t>(256, stream.size() - from));
      }
    }
    // Sixteen sectors are read on each poll, which is the whole answer area of this form.
    window = 16;
  } else if (form == Form::SG2280) {
    const std::uint8_t pfx[3] = {0x9F, static_cast<std::uint8_t>((n + 1) >> 8), static_cast<std::uint8_t>(n + 1)};
    // k = n % 4. The first k prefix bytes go just before byte 32 of each sector, and the rest
    // start the data at 32, so the packet begins at 35 - k. For n = 9: k = 1, T = 12, one part,
    // 0x9F at byte 31.
    const std::size_t k = n % 4, T = n + 4 - k, parts = (T + 479) / 480;
    Bytes data(pfx + k, pfx + 3);
    data.insert(data.end(), pkt.begin(), pkt.end());
    image.assign(parts * kSector, 0);
    for (std::size_t p = 0; p < parts; ++p) {
      std::uint8_t* s = &image[p * kSector];
      std::memcpy(s, "IO*WRITE*HEADER*", 16);
      s[16] = 0x01;
      s[17] = 0xC0;
      // Each part states 480 except the last, which states what remains of T. For T = 960: two
      // parts of 480. For T = 964: 480, 480, and 4.
      put_be16(s + 20, parts == 1 ? T : p + 1 < parts ? 480 : T - 480 * (parts - 1));
      put_be16(s + 22, fr);
      put_le32(s + 24, pid);
      std::memcpy(s + 32 - k, pfx, k);
      const std::size_t from = 480 * p;
      if (from < data.size()) std::memcpy(s + 32, data.data() + from, std::min<std::size_t>(480, data.size() - from));
    }
    window = 5;
  } else {
    // Pads 1 to 4 bytes, each holding the pad count, so n % 4 == 0 still adds 4; n = 9 gives 3 pad
    // bytes of 0x03. Each 4-byte group is stored reversed from byte 32, and the padded length goes
    // at 30..31.
    const std::size_t pad = 4 - (n % 4);
    Bytes padded(pkt);
    padded.insert(padded.end(), pad, static_cast<std::uint8_t>(pad));
    image.assign((32 + padded.size() + kSector - 1) / kSector * kSector, 0);
    std::memcpy(image.data(), "IO*WRITE*HEADER*", 16);
    image[16] = 0x01;
    image[17] = 0xC0;
    put_be16(&image[22], fr);
    put_le32(&image[24], pid);
    put_be16(&image[30], padded.size());
    for (std::size_t g = 0; g < padded.size(); g += 4)
      for (int j = 0; j < 4; ++j) image[32 + g + j] = padded[g + 3 - j];
    window = 17;
  }
  write_at(0, image);
  // Each poll reads the whole window at offset 0 in one call; the first sector decides whether the
  // answer has come.
  for (a.polls = 0; a.polls < max_polls; ++a.polls) {
    Bytes r = read_at(0, window);
    a.sector0.assign(r.begin(), r.begin() + kSector);
    if (!has_response_marker(r.data())) {
      // WXT polls again on a missing marker or an error state, so those cases end only as 0xFFF1.
      if (form == Form::WXT) continue;
      a.status = 7;
      a.error = "no response marker";
      return a;
    }
    if (r[19] == 0x60) continue;
    if (r[19] != 0) {
      if (form == Form::WXT) continue;
      a.status = 0x100 + r[19];
      a.error = "controller state";
      return a;
    }
    if (form == Form::WXT) {
      if (!ids_ok(r.data())) return a;
      const std::size_t L = be16(&r[30]);
      // Undoes the group reversal: output byte j comes from r[32 + 4 * (j / 4) + 3 - j % 4], so j
      // = 0 reads r[35] and j = 5 reads r[38].
      for (std::size_t j = 0; j < L; ++j) a.data.push_back(r[32 + (j & ~std::size_t{3}) + 3 - (j & 3)]);
      return a;
    }
    const std::uint8_t* s0 = r.data();
    // The answer counts as started when 0x9F stands where its stream begins: byte 256 for Generic,
    // byte 29 for SG2280.
    const bool started = form == Form::Generic ? s0[256] == 0x9F : s0[29] == 0x9F;
    if (!started) continue;
    if (!ids_ok(s0)) return a;
    if (form == Form::Generic) {
      // The length is at 257..258 and the data from 259, so the first sector holds at most 253
      // bytes. Each later part k must carry k + 1 at byte 20 and adds up to 256 bytes from 256.
      // For L = 600: 253 + 256 + 91.
      const std::size_t L = be16(s0 + 257), parts = (L + 3 + 255) / 256;
      a.data.assign(s0 + 259, s0 + 259 + std::min<std::size_t>(L, 253));
      for (std::size_t k = 1; k < parts; ++k) {
        const std::uint8_t* s = &r[k * kSector];
        if (s[20] != k + 1) { a.status = 2; a.error = "part index"; return a; }
        a.data.insert(a.data.end(), s + 256, s + 256 + std::min<std::size_t>(256, L - a.data.size()));
      }
    } else {
      // The length is at 30..31, and each sector k carries up to 480 bytes at 32 and its part
      // number k + 1 at byte 20. A length of 0 still checks one part.
      const std::size_t L = be16(s0 + 30), parts = std::max<std::size_t>(1, (L + 479) / 480);
      for (std::size_t k = 0; k < parts; ++k) {
        const std::uint8_t* s = &r[k * kSector];
        if (!has_response_marker(s) || s[20] != k + 1) { a.status = 2; a.error = "part"; return a; }
        a.data.insert(a.data.end(), s + 32, s + 32 + std::min<std::size_t>(480, L - 480 * k));
      }
    }
    return a;
  }
  a.status = 0xFFF1;
  a.error = "answer never started";
  return a;
}

}  // namespace host
