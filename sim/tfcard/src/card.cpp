/*
 * Emulates a TF card whose interface file carries two request channels, and whose hidden area is
 * backed by an image file. Writes are stored in the file and, when they land exactly at the
 * sector-channel or APDU-channel offset of a file at least kInterfaceSize long, parsed as
 * requests. Their answers wait in sector_resp_ and apdu_resp_ for the next read at that offset.
 * The APDU channel hands out a random and checks an encrypted PIN block against it, which on a
 * match opens the hidden area (state 2); the sector channel then reads and writes image sectors.
 * Counters, injected faults and state are shared under mu_ and set through control().
 */
#include "card.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "maker.h"
#include "skfcrypto/des.h"

namespace tfsim {
namespace {

constexpr std::array<std::uint8_t, 8> kSendMarker{{0x50, 0x53, 0x57, 0x52, 0xA1, 0xB2, 0xC3, 0xD4}};
constexpr std::array<std::uint8_t, 8> kRecvMarker{{0xAF, 0xAC, 0xA8, 0xAD, 0x5E, 0x4D, 0x3C, 0x2B}};
constexpr std::uint8_t kDemo[4] = {'D', 'E', 'M', 'O'};
constexpr std::uint8_t kReqTag[4] = {0x12, 0x34, 0x56, 0x78};
constexpr std::uint8_t kRespTag[4] = {0x87, 0x65, 0x43, 0x21};
constexpr unsigned kMaxRandom = 488;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
bool all_zero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

// The interface file starts as kInterfaceSize zero bytes and the retry counter at its maximum; a
// missing image is created first, and capacity counts whole sectors of the image, dropping any
// partial tail.
Card::Card(CardConfig cfg) : cfg_(std::move(cfg)), file_(kInterfaceSize, 0), retries_(cfg_.max_retries) {
  if (!cfg_.log_path.empty()) log_ = std::fopen(cfg_.log_path.c_str(), "a");
  if (::access(cfg_.image.c_str(), F_OK) != 0) {
    std::string why;
    if (!make_image(cfg_.image, cfg_.image_sectors, why)) throw std::runtime_error("hidden area: " + why);
  }
  image_fd_ = ::open(cfg_.image.c_str(), O_RDWR | O_CLOEXEC);
  if (image_fd_ < 0) throw std::runtime_error("cannot open " + cfg_.image + ": " + std::strerror(errno));
  struct stat st {};
  ::fstat(image_fd_, &st);
  capacity_ = static_cast<std::uint64_t>(st.st_size) / kSector;
  state_ = cfg_.open ? 2 : 0;
  log("card up: %llu hidden sectors, hidden area %s", static_cast<unsigned long long>(capacity_),
      state_ ? "open" : "closed");
}

Card::~Card() {
  if (image_fd_ >= 0) ::close(image_fd_);
  if (log_) std::fclose(log_);
}

// Each line is flushed at once so the log can be read while the card runs; with no log path every
// call returns here.
void Card::log(const char* fmt, ...) {
  if (!log_) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(log_, fmt, ap);
  va_end(ap);
  std::fputc('\n', log_);
  std::fflush(log_);
}

// A request that breaks the layout: counted, traced and left unanswered.
bool Card::bad(const char* what) {
  // Always returns false; the handlers here return right after it, leaving their zeroed response
  // in place.
  ++stats_["bad_requests"];
  log("BAD %s", what);
  return false;
}

std::uint64_t Card::size() const {
  std::lock_guard lk(mu_);
  return file_.size();
}

void Card::truncate(std::uint64_t size) {
  std::lock_guard lk(mu_);
  log("interface file resized %zu -> %llu", file_.size(), static_cast<unsigned long long>(size));
  ++stats_["resizes"];
  // Shrinking below kInterfaceSize stops write() and read() from treating any offset as a channel
  // until the file grows again.
  file_.resize(static_cast<std::size_t>(size), 0);
}

bool Card::image_io(bool write, std::uint8_t* buf, std::uint64_t lba, std::size_t sectors) {
  // Ranges past the image are refused, and a short pread or pwrite also fails because the count
  // must equal the full byte size.
  if (lba + sectors > capacity_) return false;
  const auto n = static_cast<ssize_t>(sectors * kSector);
  const off_t off = static_cast<off_t>(lba * kSector);
  return (write ? ::pwrite(image_fd_, buf, static_cast<std::size_t>(n), off)
                : ::pread(image_fd_, buf, static_cast<std::size_t>(n), off)) == n;
}

int Card::write(const std::uint8_t* data, std::size_t size, std::uint64_t off) {
  std::lock_guard lk(mu_);
  // lock_after_ counts reads and writes together: after lock-after 2 the third access closes the
  // hidden area, and -1 turns the countdown off.
  if (lock_after_ == 0) {
    state_ = 0;
    log("hidden area closed by itself");
  }
  if (lock_after_ >= 0) --lock_after_;
  // An injected error fails the access before any byte is stored, so a request written at a
  // channel offset is not seen.
  if (io_faults_ > 0) {
    --io_faults_;
    ++stats_["io_errors"];
    log("injected I/O error on write at %llu", static_cast<unsigned long long>(off));
    return -EIO;
  }
  if (off + size > file_.size()) file_.resize(static_cast<std::size_t>(off + size), 0);
  std::memcpy(file_.data() + off, data, size);
  if (file_.size() < kInterfaceSize) return 0;  // too short to be the interface
  if (off == kSectorOffset) sector_request(data, size);
  else if (off == kApduOffset) apdu_request(data, size);
  return 0;
}

int Card::read(std::uint8_t* data, std::size_t size, std::uint64_t off) {
  std::lock_guard lk(mu_);
  if (lock_after_ == 0) {
    state_ = 0;
    log("hidden area closed by itself");
  }
  if (lock_after_ >= 0) --lock_after_;
  if (io_faults_ > 0) {
    --io_faults_;
    ++stats_["io_errors"];
    log("injected I/O error on read at %llu", static_cast<unsigned long long>(off));
    return -EIO;
  }
  std::memset(data, 0, size);
  // Reads at the channel offsets return the pending answer instead of the file contents,
  // zero-filled past the answer.
  if (file_.size() >= kInterfaceSize && off == kSectorOffset) {
    std::memcpy(data, sector_resp_.data(), std::min(size, sector_resp_.size()));
    return 0;
  }
  if (file_.size() >= kInterfaceSize && off == kApduOffset) {
    // While busy only the first four bytes are 0xAA; each such read counts busy_left_ down, and
    // with busy forever the pattern continues after it reaches zero.
    if (busy_forever_ || busy_left_ > 0) {
      if (busy_left_ > 0) --busy_left_;
      ++stats_["busy_answers"];
      std::memset(data, 0xAA, std::min<std::size_t>(size, 4));
      return 0;
    }
    std::memcpy(data, apdu_resp_.data(), std::min(size, apdu_resp_.size()));
    return 0;
  }
  if (off < file_.size()) std::memcpy(data, file_.data() + off, std::min<std::size_t>(size, file_.size() - off));
  return 0;
}

// Sector channel: header sector laid out as marker(8) lba(4) count(2) 0 cmd
// then zeros; a write request carries its data sectors in the same transfer.
void Card::sector_request(const std::uint8_t* req, std::size_t size) {
  ++stats_["sector_requests"];
  // Every request first replaces the previous answer, so a rejected or silent request leaves a
  // zero sector without the receive marker.
  sector_resp_.assign(kSector, 0);  // no marker: an unanswered request
  if (size < kSector || size % kSector) {
    bad("sector request not whole sectors");
    return;
  }
  if (std::memcmp(req, kSendMarker.data(), 8) != 0) {
    bad("sector request without the send marker");
    return;
  }
  const std::uint32_t lba = be32(req + 8);
  const std::uint16_t count = be16(req + 12);
  const std::uint8_t cmd = req[15];
  if (req[14] != 0) {
    bad("byte 14 of a sector request not zero");
    return;
  }
  if (!all_zero(req + 16, kSector - 16)) {
    bad("bytes 16-511 of a sector request not zero");
    return;
  }
  const bool data_cmd = cmd == 1 || cmd == 2;
  // Only commands 1 and 2 use an address and count; the queries 3, 4 and 5 must carry zeros there.
  if (!data_cmd && (lba != 0 || count != 0)) {
    bad("parameter or count of a query not zero");
    return;
  }
  if (cmd != 2 && size != kSector) {
    bad("single-sector request carries extra sectors");
    return;
  }
  std::vector<std::uint8_t> resp(kSector, 0);
  bool answer = true;
  switch (cmd) {
    case 1: {
      ++stats_["cmd_read"];
      // For reads the count is in bytes: 1024 asks for 2 sectors and 32768, the largest, for 64;
      // the answer is the header sector followed by those data sectors.
      if (count == 0 || count % kSector || count > 32768) {
        bad("read count not a whole number of sectors up to 64");
        return;
      }
      if (state_ != 2) {
        ++stats_["refused_locked"];
        log("read lba %u x%u refused: hidden area closed", lba, count / 512u);
        return;
      }
      resp.resize(kSector + count, 0);
      if (!image_io(false, resp.data() + kSector, lba, count / kSector)) {
        log("read lba %u x%u beyond the hidden area", lba, count / 512u);
        return;
      }
      stats_["sectors_read"] += count / kSector;
      log("read lba %u x%u", lba, count / 512u);
      break;
    }
    case 2: {
      ++stats_["cmd_write"];
      // For writes the count is in sectors, and the transfer must be the header plus exactly that
      // many data sectors: count 3 needs 2048 bytes.
      if (count == 0 || count > 64 || size != kSector * (1u + count)) {
        bad("write count does not match the data sectors sent");
        return;
      }
      if (state_ != 2) {
        ++stats_["refused_locked"];
        log("write lba %u x%u refused: hidden area closed", lba, count);
        return;
      }
      if (!image_io(true, const_cast<std::uint8_t*>(req) + kSector, lba, count)) {
        log("write lba %u x%u beyond the hidden area", lba, count);
        return;
      }
      stats_["sectors_written"] += count;
      log("write lba %u x%u", lba, count);
      // A write, like logout, gets no answer, so the zero sector set above stays as the response.
      answer = false;
      break;
    }
    case 3:
      ++stats_["cmd_capacity"];
      put32(resp.data() + 16, static_cast<std::uint32_t>(capacity_));
      log("capacity %llu", static_cast<unsigned long long>(capacity_));
      break;
    case 4:
      ++stats_["cmd_state"];
      resp[16] = state_;
      log("access state %u", state_);
      break;
    case 5:
      ++stats_["cmd_logout"];
      state_ = 0;
      log("logout");
      answer = false;
      break;
    default:
      bad("unknown sector command");
      return;
  }
  if (!answer) return;
  if (marker_faults_ > 0) {
    --marker_faults_;
    ++stats_["marker_faults"];
    log("injected wrong receive marker");
    // The fault leaves the marker out and turns the zero first byte into 0xFF, so the first eight
    // bytes are not the receive marker.
    resp[0] ^= 0xFF;
  } else {
    std::memcpy(resp.data(), kRecvMarker.data(), 8);
  }
  sector_resp_ = std::move(resp);
}

void Card::apdu_answer(const std::uint8_t* header, const std::vector<std::uint8_t>& data, std::uint16_t sw) {
  // Answer layout: DEMO, length N + 2, the four request header bytes, the response tag, N data
  // bytes, then SW1 SW2; an 8-byte random gives length 10.
  apdu_resp_.fill(0);
  std::memcpy(apdu_resp_.data(), kDemo, 4);
  put32(apdu_resp_.data() + 4, static_cast<std::uint32_t>(data.size() + 2));
  std::memcpy(apdu_resp_.data() + 8, header, 4);
  std::memcpy(apdu_resp_.data() + 12, kRespTag, 4);
  if (!data.empty()) std::memcpy(apdu_resp_.data() + 16, data.data(), data.size());
  apdu_resp_[16 + data.size()] = static_cast<std::uint8_t>(sw >> 8);
  apdu_resp_[17 + data.size()] = static_cast<std::uint8_t>(sw);
  busy_left_ = busy_per_answer_;
}

// APDU channel: "DEMO" L 0 12345678 CLA INS P1 P2 N data, rest zero.
void Card::apdu_request(const std::uint8_t* req, std::size_t size) {
  ++stats_["apdu_requests"];
  apdu_resp_.fill(0);
  // The busy countdown is armed even for a request rejected below, so its zero answer also comes
  // after busy reads.
  busy_left_ = busy_per_answer_;
  if (size != kSector) {
    bad("APDU request not one sector");
    return;
  }
  if (std::memcmp(req, kDemo, 4) != 0 || !all_zero(req + 8, 4) || std::memcmp(req + 12, kReqTag, 4) != 0) {
    bad("APDU request frame");
    return;
  }
  const std::uint32_t n = be32(req + 20);
  // The length field covers 8 header bytes plus N: a VERIFY with a 16-byte block needs length 24.
  if (be32(req + 4) != 8 + n) {
    bad("APDU request length is not 8 + N");
    return;
  }
  const std::uint8_t* hdr = req + 16;
  const std::uint32_t ins = be32(hdr);
  // Only the header 00 20 00 00 carries a data field; for the others N is Le, and every byte from
  // offset 24 on must be zero.
  const bool with_data = ins == 0x00200000u;
  const std::size_t data_len = with_data ? n : 0;
  if (n > kSector - 24 || !all_zero(req + 24 + data_len, kSector - 24 - data_len)) {
    bad("APDU request bytes past its data not zero");
    return;
  }
  std::vector<std::uint8_t> out;
  std::uint16_t sw = 0x9000;
  if (ins == 0x80B90000u) {
    ++stats_["apdu_serial"];
    if (n != 12) {
      bad("serial number asked with Le other than 12");
      return;
    }
    out.assign(cfg_.serial.begin(), cfg_.serial.end());
    log("APDU serial number");
  } else if (ins == 0x00840000u) {
    ++stats_["apdu_random"];
    if (n == 0 || n > kMaxRandom) {
      bad("random asked with Le outside 1..488");
      return;
    }
    out.resize(n);
    // An xorshift step with shifts 13, 7 and 17 advances rng_, and only its low byte is kept.
    for (auto& b : out) {
      rng_ ^= rng_ << 13;
      rng_ ^= rng_ >> 7;
      rng_ ^= rng_ << 17;
      b = static_cast<std::uint8_t>(rng_);
    }
    // The first eight bytes become the challenge for the next VERIFY; a random shorter than eight
    // bytes leaves any earlier challenge in place.
    if (n >= 8) {
      std::array<std::uint8_t, 8> r{};
      std::memcpy(r.data(), out.data(), 8);
      last_random_ = r;
    }
    log("APDU random %u", n);
  } else if (with_data) {
    ++stats_["apdu_verify"];
    if (n != 16) {
      bad("VERIFY without a 16-byte block");
      return;
    }
    sw = verify(req + 24);
    log("APDU verify -> %04X", sw);
  } else {
    bad("unknown APDU");
    sw = 0x6D00;
  }
  apdu_answer(hdr, out, sw);
}

std::uint16_t Card::verify(const std::uint8_t* block) {
  // A challenge is used at most once: a stale-key fault, or a VERIFY with no random before it,
  // answers 6F 0A and discards it.
  if (stale_key_ > 0 || !last_random_) {
    if (stale_key_ > 0) --stale_key_;
    ++stats_["stale_key_answers"];
    last_random_.reset();
    return 0x6F0A;
  }
  // Session key: the random encrypted under serial[0..7], IV serial[8..11]
  // followed by random[0..3]; the PIN block is DES-ECB under that key.
  std::uint8_t iv[8];
  std::memcpy(iv, cfg_.serial.data() + 8, 4);
  std::memcpy(iv + 4, last_random_->data(), 4);
  std::uint8_t key[8];
  skfcrypto::des_crypt(cfg_.serial.data(), 1, false, iv, last_random_->data(), key, 1);
  last_random_.reset();
  std::uint8_t plain[16];
  skfcrypto::des_crypt(key, 1, true, nullptr, block, plain, 2);
  // The PIN ends at the first zero byte and the rest must be zero: a six-digit PIN gives length 6
  // followed by ten zeros.
  std::size_t len = 0;
  while (len < 16 && plain[len] != 0) ++len;
  const bool padded = all_zero(plain + len, 16 - len);
  // A blocked PIN answers 63 C0 without changing the counter, even when the block holds the right
  // PIN.
  if (retries_ == 0) {
    ++stats_["verify_blocked"];
    return 0x63C0;
  }
  if (padded && len == cfg_.user_pin.size() && std::memcmp(plain, cfg_.user_pin.data(), len) == 0) {
    ++stats_["verify_ok"];
    retries_ = cfg_.max_retries;
    state_ = 2;
    return 0x9000;
  }
  ++stats_["verify_failed"];
  --retries_;
  // The low nibble reports the tries left: with 10 retries a wrong PIN gives 63 C9; counts above
  // 15 keep only their low four bits.
  return static_cast<std::uint16_t>(0x63C0 | (retries_ & 0x0F));
}

bool Card::control(const std::string& line, std::string& why) {
  std::lock_guard lk(mu_);
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  unsigned long long v = 0;
  auto number = [&]() -> bool {
    if (in >> v) return true;
    why = cmd + " wants a number";
    return false;
  };
  if (cmd == "marker") {
    if (!number()) return false;
    marker_faults_ = static_cast<unsigned>(v);
  } else if (cmd == "busy") {
    std::string arg;
    in >> arg;
    if (arg == "forever") {
      busy_forever_ = true;
    } else {
      // busy takes either the word forever or a decimal count, and a count also switches forever
      // off.
      char* end = nullptr;
      v = std::strtoull(arg.c_str(), &end, 10);
      if (arg.empty() || *end) {
        why = "busy wants a number or 'forever'";
        return false;
      }
      busy_forever_ = false;
      busy_per_answer_ = static_cast<unsigned>(v);
    }
  } else if (cmd == "ioerr") {
    if (!number()) return false;
    io_faults_ = static_cast<unsigned>(v);
    io_skip_ = 0;
    std::string after;
    if (in >> after) {
      // The optional suffix must be the word after followed by a number, as in ioerr 2 after 5.
      if (after != "after" || !number()) {
        why = "ioerr N [after K]";
        return false;
      }
      io_skip_ = static_cast<unsigned>(v);
    }
  } else if (cmd == "stale-key") {
    if (!number()) return false;
    stale_key_ = static_cast<unsigned>(v);
  } else if (cmd == "lock") {
    state_ = 0;
  } else if (cmd == "lock-after") {
    if (!number()) return false;
    lock_after_ = static_cast<int>(v);
  } else if (cmd == "block-pin") {
    retries_ = 0;
  } else if (cmd == "zero") {
    if (!number()) return false;
    std::uint8_t zeros[kSector] = {};
    if (!image_io(true, zeros, v, 1)) {
      why = "sector beyond the hidden area";
      return false;
    }
  } else if (cmd == "clear-faults") {
    // Clears every injected fault and the busy settings and turns lock-after off, without touching
    // state, retries or counters.
    marker_faults_ = io_faults_ = io_skip_ = stale_key_ = busy_per_answer_ = busy_left_ = 0;
    busy_forever_ = false;
    lock_after_ = -1;
  } else if (cmd == "reset-stats") {
    stats_.clear();
  } else {
    why = "unknown control '" + cmd + "'";
    return false;
  }
  // Only accepted lines reach the log; refused ones return above with why set.
  log("control: %s", line.c_str());
  return true;
}

std::string Card::stats_text() const {
  std::lock_guard lk(mu_);
  std::ostringstream o;
  // state and retries come first, then each counter as a name and value line.
  o << "state " << unsigned{state_} << "\nretries " << retries_ << "\n";
  for (const auto& [k, v] : stats_) o << k << ' ' << v << '\n';
  return o.str();
}

}  // namespace tfsim
