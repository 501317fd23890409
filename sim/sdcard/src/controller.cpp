/*
 * Simulates the card controller behind the command file. on_write inspects each host write, and
 * dispatch sorts a request in sector 0 into hidden-area, multi-sector APDU, single-sector APDU or
 * control handling; each handler builds an Answer of sector images. finish applies the faults
 * chosen by decide and prepares busy polls. place then writes the answer at once, or keeps it in
 * pending_ until on_read has counted the polls down. A request spread over several writes waits in
 * incomplete_until_ for the write that continues it. stats_text and control expose counters and
 * run-time changes.
 */
#include "controller.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace sdsim {
namespace {

using Sector = std::vector<std::uint8_t>;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
// Stores the low 16 bits big-endian; higher bits are lost (0x1234 becomes 12 34).
void put_be16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
bool starts_with(const std::uint8_t* p, const char* marker) { return std::memcmp(p, marker, 16) == 0; }
// Bytes 22-27 hold this tag on hidden-area requests and the frame number and process id otherwise,
// which is how the two kinds are told apart.
bool has_tag(const std::uint8_t* p) { return std::memcmp(p + 22, kHaTag, 6) == 0; }
// Rounds up: ceil_div(10, 4) is 3.
std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// Capacity handed to the element for multi-sector commands.
constexpr std::size_t kMaxPacket = 2048;  // host answer buffers

}  // namespace

// Holds references to cfg, ha and se, so all three must outlive the controller. cfg stays writable
// because decide() counts faults down and control() edits them. On WXT the i-th bound sector is
// 2*i, so bound=3 marks sectors 0, 2 and 4; elsewhere it marks 0, 1 and 2.
Controller::Controller(Config& cfg, HiddenArea& ha, SecureElement& se)
    : cfg_(cfg), ha_(ha), se_(se), bound_(kCommandSectors, false) {
  const unsigned n = std::min<unsigned>(cfg_.bound, kCommandSectors);
  for (unsigned i = 0; i < n; ++i) {
    const std::size_t s = cfg_.variant == Variant::WXT ? 2 * i : i;
    if (s < kCommandSectors) bound_[s] = true;
  }
  se_.set_shared_state(cfg_.shared_state);
  if (!cfg_.inactive) se_.power_on();
  // The log is opened for append and line-buffered, so each line reaches the file as it is
  // written. If fopen fails, log() does nothing.
  if (!cfg_.log_path.empty()) {
    log_ = std::fopen(cfg_.log_path.c_str(), "a");
    if (log_) std::setvbuf(log_, nullptr, _IOLBF, 0);
  }
  log("start %s", describe(cfg_).c_str());
}

Controller::~Controller() {
  if (log_) std::fclose(log_);
}

void Controller::log(const char* fmt, ...) {
  if (!log_) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(log_, fmt, ap);
  va_end(ap);
  std::fputc('\n', log_);
}

unsigned Controller::bound_count() const {
  return static_cast<unsigned>(std::count(bound_.begin(), bound_.end(), true));
}

// An index past the table is not recorded, but the binds counter still rises.
void Controller::bind_sector(std::size_t sector) {
  if (sector < bound_.size()) bound_[sector] = true;
  ++c_.binds;
}

std::uint8_t Controller::nibble() const {
  switch (cfg_.interface) {
    case Interface::Iso7816: return 0;
    case Interface::Spi: return 1;
    case Interface::Ext: return 3;
    case Interface::MultiRW: return 6;
  }
  return 0;
}

// Bit 7 marks an answer from the element, the variant adds 0x10 or 0x20, and the interface sets
// the low bits. Example: SG2280 with MultiRW from the element gives 0x80 | 0x10 | 0x06 = 0x96.
std::uint8_t Controller::flags(bool from_se) const {
  return static_cast<std::uint8_t>((from_se ? 0x80 : 0x00) | static_cast<std::uint8_t>(cfg_.variant) |
                                   nibble());
}

// Builds a one-sector answer: marker in bytes 0-15, flags at 18, state at 19, data length
// big-endian at 20-21, and the request's bytes 22-27 echoed. Non-generic variants add the bound
// count at 29-30, and data starts at 32. Data longer than kSector - 32 is cut, and the length
// field gives the cut size.
Sector Controller::status_sector(const std::uint8_t* req, std::uint8_t state, bool from_se,
                                 std::span<const std::uint8_t> data) const {
  Sector s(kSector, 0);
  std::memcpy(s.data(), kResponseMarker, 16);
  s[18] = flags(from_se);
  s[19] = state;
  const std::size_t n = std::min<std::size_t>(data.size(), kSector - 32);
  put_be16(&s[20], n);
  std::memcpy(&s[22], req + 22, 6);
  if (cfg_.variant != Variant::Generic) put_be16(&s[29], bound_count());
  if (n) std::memcpy(&s[32], data.data(), n);
  return s;
}

// Hidden-area answers echo the count byte at 16 and carry the tag instead of frame and process.
// They never set the from-element bit.
Sector Controller::ha_status_sector(std::uint8_t count, std::uint8_t state) const {
  Sector s(kSector, 0);
  std::memcpy(s.data(), kResponseMarker, 16);
  s[16] = count;
  s[18] = flags(false);
  s[19] = state;
  std::memcpy(&s[22], kHaTag, 6);
  return s;
}

// Walks every fault whose scope matches (Any matches all), so several can combine: busy polls add
// to cfg.busy, and a later Error overrides an earlier state. A matching fault first uses up its
// skip, then applies and decrements a positive count. Because this mutates cfg.faults, it must run
// once per complete request. Example: busy 1 plus "busy,polls=2" gives 3 polls.
Controller::Outcome Controller::decide(Scope scope) {
  Outcome oc;
  oc.busy = cfg_.busy;
  for (auto& f : cfg_.faults) {
    if (f.scope != Scope::Any && f.scope != scope) continue;
    if (f.count == 0) continue;
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    if (f.count > 0) --f.count;
    ++c_.faults_applied;
    switch (f.kind) {
      case FaultKind::Busy: oc.busy += f.polls; break;
      case FaultKind::Error: oc.error = true; oc.state = f.state; break;
      case FaultKind::WrongFrame: oc.wrong_frame = true; break;
      case FaultKind::WrongPid: oc.wrong_pid = true; break;
      case FaultKind::NoMarker: oc.no_marker = true; break;
      case FaultKind::NotFromSe: oc.not_from_se = true; break;
      case FaultKind::NeverStart: oc.never_start = true; break;
    }
  }
  return oc;
}

// Images past the end of the area are dropped, so a short command file receives only the sectors
// that fit.
void Controller::apply(std::span<std::uint8_t> area, const std::vector<Image>& imgs) {
  for (const auto& img : imgs) {
    const std::size_t at = img.sector * kSector;
    if (at + kSector > area.size()) continue;  // the file is shorter than the answer
    std::memcpy(area.data() + at, img.bytes.data(), kSector);
  }
}

// With polls still to go, only the busy image is written and the full answer waits in pending_.
// Otherwise the answer goes in now and any older pending answer is discarded.
void Controller::place(std::span<std::uint8_t> area, Answer a) {
  if (a.busy > 0) {
    apply(area, a.busy_image);
    pending_ = std::move(a);
  } else {
    apply(area, a.sectors);
    pending_.reset();
  }
}

// Fault marks touch only sectors that start with the response marker, so zero padding and
// hidden-area read sectors, which carry the request marker, pass unchanged.
void Controller::finish(Answer& a, const Request& rq, const Outcome& oc) const {
  for (auto& img : a.sectors) {
    auto& s = img.bytes;
    if (!starts_with(s.data(), kResponseMarker)) continue;
    // Frame, process and origin faults are skipped for hidden-area forms, whose bytes 22-27 hold
    // the tag.
    if (rq.form != Form::HaRead && rq.form != Form::HaWrite && rq.form != Form::HaStatus) {
      // Frame +1 turns 0x0007 into 0x0008. Byte 27 is the top byte of the little-endian process id
      // at 24-27, so XOR 0x40 changes the id, and clearing bit 7 drops the from-element mark.
      if (oc.wrong_frame) put_be16(&s[22], static_cast<std::uint16_t>(be16(&s[22]) + 1));
      if (oc.wrong_pid) s[27] ^= 0x40;
      if (oc.not_from_se) s[18] &= 0x7F;
    }
    if (oc.no_marker) std::memset(s.data(), 0, 16);
  }
  a.busy = oc.busy;
  // Hidden-area reads get no busy image, so during their countdown the area keeps what the host
  // wrote.
  if (a.busy > 0 && a.busy_image.empty() && rq.form != Form::HaRead) {
    // What the host sees while the controller works: a busy status.
    Sector b;
    if (rq.form == Form::HaWrite || rq.form == Form::HaStatus) {
      // The busy status echoes the count byte of the first answer sector, or 1 when there is none.
      b = ha_status_sector(a.sectors.empty() ? 1 : a.sectors.front().bytes[16], kStateBusy);
    } else {
      // A scratch request with only bytes 22-27 set lets status_sector echo this request's frame
      // and process. The from-element bit is set for APDU scope.
      std::uint8_t req[kSector] = {};
      std::memcpy(req + 22, rq.ids, 6);
      b = status_sector(req, kStateBusy, rq.scope == Scope::Apdu, {});
    }
    a.busy_image.push_back({0, std::move(b)});
    // Multi-sector forms read a whole window: the rest of it must not look
    // like an answer either.
    const std::size_t window = rq.form == Form::Generic ? 16 : rq.form == Form::SG2280 ? 5
                               : rq.form == Form::WXT ? 17 : 1;
    for (std::size_t i = 1; i < window; ++i) a.busy_image.push_back({i, Sector(kSector, 0)});
  }
}

// Counts the sectors a write touches: off at half a sector with len of one sector spans two. It
// then decides whether the write continues a partial request, starts a new one at sector 0, or
// binds another sector.
void Controller::on_write(std::span<std::uint8_t> area, std::size_t off, std::size_t len) {
  ++c_.write_calls;
  if (len == 0) return;
  c_.sector_writes += ceil_div(off + len, kSector) - off / kSector;
  // A write that starts exactly where a partial multi-sector request stopped re-runs dispatch over
  // everything written so far. Any other write abandons the partial request.
  if (incomplete_until_ != 0 && off == incomplete_until_) {
    dispatch(area, off + len);
    return;
  }
  incomplete_until_ = 0;
  // Only writes aligned to a sector, with a full sector inside the area, are examined.
  if (off % kSector != 0 || off + kSector > area.size()) return;
  const std::size_t s = off / kSector;
  const std::uint8_t* sec = area.data() + off;
  if (!starts_with(sec, kRequestMarker)) {
    // Plain data (the host putting a sector back, or filling the file).
    if (s == 0) pending_.reset();
    return;
  }
  // Every request at sector 0 is dispatched, and a new one cancels any pending answer first.
  if (s == 0) {
    pending_.reset();
    dispatch(area, off + len);
    return;
  }
  // Away from the command address only binding requests mean anything.
  if (sec[19] != 0xFD || sec[28] != 'B') return;
  // Binding requests bypass decide(), so faults never touch them. The hidden-area form is answered
  // in its own sector; the plain form is answered at sector 0.
  ++c_.requests;
  ++c_.control_requests;
  bind_sector(s);
  if (has_tag(sec)) {
    Sector ans = ha_status_sector(sec[16], 0x00);
    put_be16(&ans[29], bound_count());
    std::memcpy(area.data() + off, ans.data(), kSector);
    log("bind sector %zu (hidden-area form): %u bound", s, bound_count());
  } else {
    Sector ans = status_sector(sec, 0x00, false, {});
    apply(area, {{0, std::move(ans)}});
    log("bind sector %zu: %u bound", s, bound_count());
  }
}

// Only a read starting at offset 0 drives a pending answer. Each such read spends one busy poll,
// and the first read after the count reaches 0 writes the answer. With busy 2, the first two reads
// only count down and the third places the answer.
void Controller::on_read(std::span<std::uint8_t> area, std::size_t off, std::size_t len) {
  ++c_.read_calls;
  if (len == 0) return;
  c_.sector_reads += ceil_div(off + len, kSector) - off / kSector;
  if (!pending_ || off != 0) return;
  if (pending_->busy == 0) {
    apply(area, pending_->sectors);
    pending_.reset();
  } else {
    --pending_->busy;
    ++c_.busy_answers;
  }
}

// Checks, in this order, the hidden-area tag, byte 17 == 0xC0 for the multi-sector form and the
// single-sector APDU codes; anything else is a control command. `written` is the end offset of the
// data written contiguously from 0.
void Controller::dispatch(std::span<std::uint8_t> area, std::size_t written) {
  incomplete_until_ = 0;
  const std::uint8_t* sec = area.data();
  Request rq;
  std::memcpy(rq.ids, sec + 22, 6);
  rq.pid = le32(sec + 24);
  rq.code = sec[19];
  bool incomplete = false;
  std::optional<Answer> ans;

  if (has_tag(sec)) {
    rq.scope = Scope::HiddenArea;
    // Faults are decided before the handler runs, so even a malformed hidden-area request uses one
    // up.
    Outcome oc = decide(rq.scope);
    ++c_.requests;
    ++c_.ha_requests;
    ans = ha_request(area, written, rq, oc, incomplete);
    if (ans) finish(*ans, rq, oc);
  } else if (sec[17] == 0xC0) {
    rq.scope = Scope::Apdu;
    // The faults are decided only once the whole request is in.
    Outcome probe;
    // se_multi counts the request and calls decide() itself only once the request is complete, so
    // partial writes consume no fault. probe is passed but not read.
    ans = se_multi(area, written, rq, probe, incomplete);
    if (!incomplete && !ans) {
      // malformed or unsupported: se_multi answered nothing
    }
  } else if (rq.code == 0x08 || rq.code == 0x45 || rq.code == 0x46 || rq.code == 0x48) {
    rq.scope = Scope::Apdu;
    rq.form = rq.code == 0x48 ? Form::Ext : Form::Single;
    // Decided before se_single validates anything, so a malformed APDU still uses up a matching
    // fault.
    Outcome oc = decide(rq.scope);
    ++c_.requests;
    ++c_.apdus;
    ans = se_single(area, rq, oc);
    if (ans) finish(*ans, rq, oc);
  } else {
    rq.scope = Scope::Control;
    Outcome oc = decide(rq.scope);
    ++c_.requests;
    ++c_.control_requests;
    // never_start leaves no answer at all. An injected error replaces the real handling, so the
    // command takes no effect.
    if (oc.never_start) {
      log("control 0x%02X: no answer (fault)", rq.code);
    } else if (oc.error) {
      ++c_.error_answers;
      log("control 0x%02X: error state 0x%02X (fault)", rq.code, oc.state);
      Answer a;
      a.sectors.push_back({0, status_sector(sec, oc.state, false, {})});
      ans = std::move(a);
    } else {
      ans = control_request(area, rq);
    }
    if (ans) finish(*ans, rq, oc);
  }
  // A partial request places nothing and records where its data ends, so on_write can recognise
  // the continuation.
  if (incomplete) {
    incomplete_until_ = written;
    return;
  }
  // Without an answer (never_start), the command sector stays as the host wrote it.
  if (ans) place(area, std::move(*ans));
}

// Control commands: byte 16 is a fixed mode byte per command, bytes 20-21 give the payload length,
// and the payload starts at byte 32. reply() returns a copy of the Answer built so far, one status
// sector.
std::optional<Controller::Answer> Controller::control_request(std::span<std::uint8_t> area,
                                                              const Request& rq) {
  const std::uint8_t* sec = area.data();
  const std::uint8_t mode = sec[16];
  const std::size_t plen = be16(sec + 20);
  const std::uint8_t* payload = sec + 32;
  Answer a;
  auto reply = [&](std::uint8_t state, bool from_se, std::span<const std::uint8_t> data) {
    if (state != 0) ++c_.error_answers;
    a.sectors.push_back({0, status_sector(sec, state, from_se, data)});
    return a;
  };
  auto malformed = [&](const char* why) {
    ++c_.malformed;
    log("control 0x%02X: malformed request: %s", rq.code, why);
    return reply(kStateMalformed, false, {});
  };
  // Header byte 0 of each control command is fixed.
  auto expect_mode = [&](std::uint8_t want) { return mode == want; };

  switch (rq.code) {
    case 0x01: {
      if (!expect_mode(0x00)) return malformed("header byte 0 must be 0x00");
      // Reset exists only on ISO 7816 cards; the ATR from power_on() becomes the answer data.
      if (cfg_.interface != Interface::Iso7816) {
        log("reset: no ISO 7816 element, state 0xE0");
        return reply(kStateNoIsoElement, false, {});
      }
      Bytes atr = se_.power_on();
      log("reset: ISO 7816 element powered, ATR %zu bytes", atr.size());
      return reply(0x00, false, atr);
    }
    case 0x40: {
      if (!expect_mode(0x01)) return malformed("header byte 0 must be 0x01");
      if (plen != 1 || payload[0] != 0x41) return malformed("SPI set-up step 1 needs payload 0x41");
      if (cfg_.interface == Interface::Iso7816) {
        log("SPI set-up on an ISO 7816 card refused");
        return reply(kStateUnknownCommand, false, {});
      }
      // On the extended interface, step 1 leaves the element off; step 2 (0x41) powers it on any
      // non-ISO interface.
      if (cfg_.interface != Interface::Ext) se_.power_on();
      log("SPI set-up step 1%s", cfg_.interface != Interface::Ext ? ": element powered" : "");
      return reply(0x00, false, {});
    }
    case 0x41: {
      if (!expect_mode(0x01)) return malformed("header byte 0 must be 0x01");
      if (plen != 1 || payload[0] != 0x27) return malformed("SPI set-up step 2 needs payload 0x27");
      if (cfg_.interface == Interface::Iso7816) return reply(kStateUnknownCommand, false, {});
      if (!se_.active()) se_.power_on();
      log("SPI set-up step 2: element powered");
      return reply(0x00, false, {});
    }
    case 0xEC:
    case 0xEE: {
      // 0xEC expects mode 0x00 and 0xEE mode 0x01. Only FF FF FF (long) and 00 40 00 (normal) are
      // accepted, and only long settings are counted.
      if (!expect_mode(rq.code == 0xEC ? 0x00 : 0x01)) return malformed("wrong header byte 0 for time-out");
      if (plen != 3) return malformed("time-out payload must be 3 bytes");
      const bool lng = payload[0] == 0xFF && payload[1] == 0xFF && payload[2] == 0xFF;
      const bool normal = payload[0] == 0x00 && payload[1] == 0x40 && payload[2] == 0x00;
      if (!lng && !normal) return malformed("unknown time-out value");
      long_timeout_ = lng;
      if (lng) ++c_.long_timeout_sets;
      log("time-out %s", lng ? "long" : "normal");
      return reply(0x00, false, {});
    }
    case 0xFD: {
      if (!expect_mode(0x00)) return malformed("header byte 0 must be 0x00");
      const std::uint8_t sub = sec[28];
      if (sub == 0x00) {
        // Identify data: tag at bytes 0-7, the command file name at 8-19 on non-generic variants,
        // the variant at 20 and the interface bits at 21.
        std::uint8_t data[48] = {};
        std::memcpy(data, "SDSIM1.0", 8);
        if (cfg_.variant != Variant::Generic) std::memcpy(data + 8, "MERIDIAN.CRD", 12);
        data[20] = static_cast<std::uint8_t>(cfg_.variant);
        data[21] = nibble();
        log("identify");
        return reply(0x00, false, data);
      }
      if (sub == 'C') {
        // The state answer's bit 7 tells whether the element is powered; a
        // powered-down SPI element is not yet known to the controller.
        Sector s = status_sector(sec, 0x00, se_.active(), {});
        // Clearing the low nibble hides the interface bits while the variant bits stay.
        if (!se_.active() && cfg_.interface == Interface::Spi) s[18] &= 0xF0;
        log("card state: element %s, flags 0x%02X, %u bound", se_.active() ? "on" : "off", s[18],
            bound_count());
        a.sectors.push_back({0, std::move(s)});
        return a;
      }
      if (sub == 'B') {
        // The control form of binding always binds sector 0.
        bind_sector(0);
        log("bind sector 0: %u bound", bound_count());
        return reply(0x00, false, {});
      }
      return malformed("unknown 0xFD sub-command");
    }
    case 0xFE: {
      if (!expect_mode(0x00)) return malformed("header byte 0 must be 0x00");
      std::uint8_t id[16] = {'S', 'D', 'S', 'I', 'M', 'F', 'L', 'A', 'S', 'H', 0, 0, 0, 0, 0, 1};
      return reply(0x00, false, id);
    }
    case 0xFF: {
      if (!expect_mode(0x00)) return malformed("header byte 0 must be 0x00");
      // Resets only the time-out; element power and binding are kept.
      long_timeout_ = false;
      log("controller reset");
      return reply(0x00, false, {});
    }
    default:
      log("unknown command 0x%02X", rq.code);
      return reply(kStateUnknownCommand, false, {});
  }
}

// Handles single-sector APDUs in three forms: 0x08 (ISO 7816), 0x45/0x46 (SPI) and 0x48
// (extended). A code used on another interface gets the unknown-command state. After that come
// framing checks, then injected faults, then element power, and only then the exchange.
std::optional<Controller::Answer> Controller::se_single(std::span<std::uint8_t> area, const Request& rq,
                                                        const Outcome& oc) {
  const std::uint8_t* sec = area.data();
  Answer a;
  auto state_answer = [&](std::uint8_t st) {
    ++c_.error_answers;
    a.sectors.push_back({0, status_sector(sec, st, false, {})});
    return a;
  };
  auto malformed = [&](const char* why) {
    ++c_.malformed;
    log("APDU 0x%02X: malformed request: %s", rq.code, why);
    return state_answer(kStateMalformed);
  };
  const std::size_t plen = be16(sec + 20);
  Bytes packet;
  std::size_t capacity = kSector - 32;
  if (rq.code == 0x08) {
    if (cfg_.interface != Interface::Iso7816) return state_answer(kStateUnknownCommand);
    if (sec[16] != 0x00) return malformed("header byte 0 must be 0x00");
    if (plen < 4 || plen > 480) return malformed("APDU length outside 4..480");
    packet.assign(sec + 32, sec + 32 + plen);
  } else if (rq.code == 0x45 || rq.code == 0x46) {
    if (cfg_.interface != Interface::Spi) return state_answer(kStateUnknownCommand);
    if (sec[16] != 0x01) return malformed("header byte 0 must be 0x01");
    // Payload: 0xFF, the command's first five bytes (CLA INS P1 P2 P3; only
    // four for a four-byte command), 0x00, then the rest of the command. The
    // length field counts the payload exactly, so the command is plen - 2
    // bytes long and nothing of it is left out or guessed.
    if (plen < 6 || plen > 480) return malformed("SPI payload length outside 6..480");
    // Trace: the command 00 A4 04 00 02 3F 00 arrives as FF 00 A4 04 00 02 00 3F 00 with plen 9.
    // That gives m = 7 and head = 5; p[6] must be 00, and the seven original bytes are rebuilt.
    const std::uint8_t* p = sec + 32;
    const std::size_t m = plen - 2;
    const std::size_t head = std::min<std::size_t>(m, 5);
    if (p[0] != 0xFF || p[1 + head] != 0x00) return malformed("SPI payload framing bytes wrong");
    packet.assign(p + 1, p + 1 + head);
    packet.insert(packet.end(), p + 2 + head, p + 2 + m);
    // The code tells whether the command expects response data; a final
    // packet carries one whole command (its P3 is packet byte 5), continued
    // and key-store packets are always answered with data.
    bool want46 = true;
    // A packet starting 0xAA holds the command from byte 1 with one byte after it, so len = m - 2.
    // A packet starting with neither 0xAB nor 0x55 is the command itself. 0x46 is wanted when a
    // five-byte command has a nonzero P3, or when the command runs past its P3 data bytes.
    // Example: AA 00 A4 04 00 02 3F 00 xx gives len 7 = 5 + 2, so 0x45; one more byte would make
    // it 0x46.
    if (packet[0] == 0xAA || (packet[0] != 0xAB && packet[0] != 0x55)) {
      const std::size_t off = packet[0] == 0xAA ? 1 : 0;
      const std::size_t len = m - 2 * off;
      want46 = len >= 5 && ((len == 5 && packet[off + 4] != 0) || len > 5u + packet[off + 4]);
    }
    if ((rq.code == 0x46) != want46) {
      log("APDU SPI: code 0x%02X where 0x%02X was expected", rq.code, want46 ? 0x46 : 0x45);
      return malformed("wrong SPI command code");
    }
  } else {  // 0x48
    // The extended form has 0x9F at 32, the command length at 33-34 and the command from 35. The
    // answer is wrapped the same way, so at most kSector - 35 bytes keep the wrapped data within
    // the sector.
    if (cfg_.interface != Interface::Ext) return state_answer(kStateUnknownCommand);
    if (sec[16] != 0x01 || sec[17] != 0x00 || sec[18] != 0x00) return malformed("header bytes 0-2 must be 01 00 00");
    if (sec[32] != 0x9F) return malformed("extended form needs 0x9F at byte 32");
    const std::size_t m = be16(sec + 33);
    if (m < 4 || m > 477) return malformed("APDU length outside 4..477");
    packet.assign(sec + 35, sec + 35 + m);
    capacity = kSector - 35;
  }
  if (oc.never_start) {
    log("APDU 0x%02X: no answer (fault)", rq.code);
    return std::nullopt;
  }
  if (oc.error) {
    log("APDU 0x%02X: error state 0x%02X (fault)", rq.code, oc.state);
    return state_answer(oc.state);
  }
  if (!se_.active()) {
    log("APDU 0x%02X: element not powered", rq.code);
    return state_answer(kStateElementOff);
  }
  Bytes out = se_.exchange(rq.pid, packet, capacity);
  log("APDU 0x%02X pid %u frame %u: packet %zu bytes (0x%02X) -> %zu bytes (0x%02X)", rq.code, rq.pid,
      be16(sec + 22), packet.size(), packet[0], out.size(), out.empty() ? 0 : out[0]);
  // The element was given the capacity, but an oversized answer still becomes the too-long state
  // rather than being cut.
  if (out.size() > capacity) {
    log("answer of %zu bytes does not fit the form", out.size());
    return state_answer(kStateTooLong);
  }
  if (rq.code == 0x48) {
    Bytes data(3 + out.size());
    data[0] = 0x9F;
    put_be16(&data[1], out.size());
    if (!out.empty()) std::memcpy(data.data() + 3, out.data(), out.size());
    a.sectors.push_back({0, status_sector(sec, 0x00, true, data)});
  } else {
    a.sectors.push_back({0, status_sector(sec, 0x00, true, out)});
  }
  return a;
}

// Binding is enforced only when the form matches the variant. SG2280 needs every sector up to the
// larger of the request size and 5 bound, so a 2-sector request needs sectors 0-4. WXT needs the
// even sectors 0-16, the nine marked by bound=9. Every other case passes.
bool Controller::sectors_bound(Form form, std::size_t request_sectors) const {
  if (cfg_.variant == Variant::SG2280 && form == Form::SG2280) {
    for (std::size_t i = 0; i < std::max<std::size_t>(request_sectors, 5); ++i)
      if (!bound_[i]) return false;
  } else if (cfg_.variant == Variant::WXT && form == Form::WXT) {
    for (std::size_t i = 0; i <= 16; i += 2)
      if (!bound_[i]) return false;
  }
  return true;
}

// Lays an answer over a whole window (16, 5 or 17 sectors), zero-filled where nothing goes. Each
// used sector gets the marker, from-element flags, state 0, its 1-based part number at 20 and the
// request's bytes 22-27.
Controller::Answer Controller::multi_answer(const Request& rq, Form form, std::span<const std::uint8_t> out,
                                            const Outcome& oc) const {
  Answer a;
  const std::size_t window = form == Form::Generic ? 16 : form == Form::SG2280 ? 5 : 17;
  std::vector<Sector> secs(window, Sector(kSector, 0));
  auto header = [&](Sector& s, std::size_t index) {
    std::memcpy(s.data(), kResponseMarker, 16);
    s[18] = flags(true);
    s[19] = 0x00;
    s[20] = static_cast<std::uint8_t>(index + 1);
    std::memcpy(&s[22], rq.ids, 6);
  };
  const std::size_t L = out.size();
  // Under never_start, WXT gets no header at all, and the other forms get only sector 0's header,
  // without data.
  if (oc.never_start) {
    // An answer that never starts: status sectors without a first part.
    if (form != Form::WXT) header(secs[0], 0);
  } else if (form == Form::Generic) {
    // Generic: each part carries 256 bytes from byte 256. The first starts with 0x9F and the
    // length, leaving 253 answer bytes. For L = 300, the 303 bytes need 2 parts, and part 1 copies
    // answer bytes 253-299.
    const std::size_t parts = ceil_div(L + 3, 256);
    for (std::size_t k = 0; k < parts; ++k) {
      Sector& s = secs[k];
      header(s, k);
      if (k == 0) {
        s[256] = 0x9F;
        put_be16(&s[257], L);
        if (L) std::memcpy(&s[259], out.data(), std::min<std::size_t>(L, 253));
      } else {
        const std::size_t from = 256 * k - 3;
        std::memcpy(&s[256], out.data() + from, std::min<std::size_t>(256, L - from));
      }
    }
  } else if (form == Form::SG2280) {
    // SG2280: the 3-byte prefix sits at 29-31, just before the data at 32, and each part carries
    // 480 bytes. L = 1000 gives parts of 480, 480 and 40, and an empty answer still fills one
    // part.
    const std::size_t parts = std::max<std::size_t>(1, ceil_div(L, 480));
    for (std::size_t k = 0; k < parts; ++k) {
      Sector& s = secs[k];
      header(s, k);
      if (k == 0) {
        s[29] = 0x9F;
        put_be16(&s[30], L);
      }
      const std::size_t from = 480 * k;
      if (from < L) std::memcpy(&s[32], out.data() + from, std::min<std::size_t>(480, L - from));
    }
  } else {  // WXT: one header, then the padded answer in reversed 4-byte groups
    header(secs[0], 0);
    secs[0][20] = 0;
    put_be16(&secs[0][30], L);
    // pad is 1 to 4, never 0: L = 5 adds three bytes 03, and L = 8 adds four bytes 04.
    const std::size_t pad = 4 - (L % 4);
    Bytes padded(out.begin(), out.end());
    padded.insert(padded.end(), pad, static_cast<std::uint8_t>(pad));
    // The groups run through one flat buffer, so data crosses sector boundaries without headers
    // after sector 0. Each group b0 b1 b2 b3 is stored as b3 b2 b1 b0.
    std::vector<std::uint8_t> flat(window * kSector);
    for (std::size_t i = 0; i < window; ++i) std::memcpy(flat.data() + i * kSector, secs[i].data(), kSector);
    for (std::size_t g = 0; g < padded.size(); g += 4)
      for (std::size_t j = 0; j < 4; ++j) flat[32 + g + j] = padded[g + 3 - j];
    for (std::size_t i = 0; i < window; ++i)
      std::memcpy(secs[i].data(), flat.data() + i * kSector, kSector);
  }
  for (std::size_t i = 0; i < window; ++i) a.sectors.push_back({i, std::move(secs[i])});
  return a;
}

// Parses a multi-sector APDU whose layout depends on the variant. While too few sectors are
// written, it sets incomplete and returns nothing. Otherwise it counts the request, decides faults
// and answers over the whole window; a malformed request gets a status answer, not silence.
std::optional<Controller::Answer> Controller::se_multi(std::span<std::uint8_t> area, std::size_t written,
                                                       Request& rq, const Outcome&, bool& incomplete) {
  const std::uint8_t* sec = area.data();
  Form form = cfg_.variant == Variant::SG2280 ? Form::SG2280
              : cfg_.variant == Variant::WXT  ? Form::WXT
                                              : Form::Generic;
  // Re-read requests to a WXT card come in the generic layout.
  if (form == Form::WXT && be16(sec + 30) == 0 && sec[256] == 0x9F) form = Form::Generic;
  // SG2280 cards take the generic layout too when the prefix sits at byte 256.
  rq.form = form;
  Bytes packet;
  std::size_t sectors = 0;
  std::string why;
  // Framing errors are only recorded in why here and reported after the fault decision.
  const bool header_ok = sec[16] == 0x01 && sec[17] == 0xC0 && sec[18] == 0x00 && sec[19] == 0x00;
  if (!header_ok) why = "multi-sector header must be 01 C0 00 00";

  if (why.empty() && form == Form::Generic) {
    if (sec[256] != 0x9F) {
      why = "generic form needs 0x9F at byte 256";
    } else {
      // n1 counts the command plus one byte, and the part lengths together count the 3-byte prefix
      // plus n1, that is n + 4. For n = 300, 304 bytes make 2 parts with fields 0x0100 and 48. For
      // n = 252, 256 bytes fit one part given as 0x0100. At least two sectors are always required.
      const std::size_t n1 = be16(sec + 257);
      if (n1 < 2 || n1 > 4093) {
        why = "generic form length out of range";
      } else {
        const std::size_t n = n1 - 1;
        const std::size_t parts = ceil_div(n + 4, 256);
        sectors = std::max<std::size_t>(parts, 2);
        // Too few sectors written means waiting for more. Enough written but a file too small for
        // the request counts as malformed.
        if (written < sectors * kSector || sectors * kSector > area.size()) {
          incomplete = written < sectors * kSector;
          if (!incomplete) why = "command file too short";
        } else {
          for (std::size_t i = 0; i < sectors && why.empty(); ++i) {
            const std::uint8_t* s = sec + i * kSector;
            if (!starts_with(s, kRequestMarker)) why = "sector without request marker";
            else if (std::memcmp(s + 16, sec + 16, 4) != 0 || std::memcmp(s + 22, sec + 22, 6) != 0)
              why = "sector header differs from the first";
            else if (i < parts) {
              std::size_t want;
              if (parts == 1) want = n + 4;
              else if (i + 1 < parts) want = 0x0100;
              else want = ((n + 4) & 0xFF) == 0 ? 0x0100 : ((n + 4) & 0xFF);
              if (be16(s + 20) != want) why = "part length field wrong";
            }
          }
          if (why.empty()) {
            // The command starts after the prefix with 253 bytes in sector 0, then 256 bytes from
            // byte 256 of each later sector.
            packet.assign(sec + 259, sec + 259 + std::min<std::size_t>(n, 253));
            for (std::size_t k = 1; packet.size() < n; ++k) {
              const std::uint8_t* s = sec + k * kSector + 256;
              packet.insert(packet.end(), s, s + std::min<std::size_t>(256, n - packet.size()));
            }
          }
        }
      }
    }
  } else if (why.empty() && form == Form::SG2280) {
    int k = -1;
    // k is how many of the prefix's 3 bytes lie before byte 32, and pfx gathers them back
    // together. The length must satisfy n % 4 == k, so n = 9 needs 0x9F at byte 31.
    if (sec[29] == 0x9F) k = 3;
    else if (sec[30] == 0x9F) k = 2;
    else if (sec[31] == 0x9F) k = 1;
    else if (sec[32] == 0x9F) k = 0;
    if (k < 0) {
      why = "SG2280 form without 0x9F prefix";
    } else {
      std::uint8_t pfx[3];
      for (int i = 0; i < k; ++i) pfx[i] = sec[32 - k + i];
      for (int i = k; i < 3; ++i) pfx[i] = sec[32 + (i - k)];
      const std::size_t n1 = be16(pfx + 1);
      if (n1 < 2 || n1 > 4093) {
        why = "SG2280 form length out of range";
      } else {
        const std::size_t n = n1 - 1;
        if (static_cast<int>(n % 4) != k) {
          why = "SG2280 prefix placement does not match the length";
        } else {
          // T counts everything from byte 32 on: the 3 - k prefix bytes left plus n + 1. For n = 9
          // and k = 1, T = 12 in one part whose length field must be 12.
          const std::size_t T = n + 4 - static_cast<std::size_t>(k);
          const std::size_t parts = ceil_div(T, 480);
          sectors = parts;
          if (written < sectors * kSector) {
            incomplete = true;
          } else {
            for (std::size_t i = 0; i < parts && why.empty(); ++i) {
              const std::uint8_t* s = sec + i * kSector;
              if (!starts_with(s, kRequestMarker)) why = "sector without request marker";
              else if (std::memcmp(s + 16, sec + 16, 4) != 0 || std::memcmp(s + 22, sec + 22, 10) != 0)
                why = "sector header differs from the first";
              else {
                const std::size_t want = parts == 1 ? T : (i + 1 < parts ? 480 : T - 480 * (parts - 1));
                if (be16(s + 20) != want) why = "part length field wrong";
              }
            }
            if (why.empty()) {
              Bytes stream;
              // Joins bytes 32 onward of each part and skips the prefix bytes still in the stream,
              // so for n = 9, k = 1 the command starts at byte 34.
              for (std::size_t i = 0; i < parts; ++i) stream.insert(stream.end(), sec + i * kSector + 32, sec + i * kSector + kSector);
              const std::size_t skip = 3 - static_cast<std::size_t>(k);
              packet.assign(stream.begin() + static_cast<long>(skip), stream.begin() + static_cast<long>(skip + n));
            }
          }
        }
      }
    }
  } else if (why.empty()) {  // WXT
    // WXT: the total length m is at 30-31 and is a multiple of 4. The padded command follows from
    // byte 32 in reversed 4-byte groups, the inverse of multi_answer's WXT layout.
    const std::size_t m = be16(sec + 30);
    if (m < 4 || m % 4 != 0 || m > 8212) {
      why = "WXT length out of range";
    } else {
      sectors = ceil_div(32 + m, kSector);
      if (written < sectors * kSector) {
        incomplete = true;
      } else {
        Bytes padded(m);
        for (std::size_t g = 0; g < m; g += 4)
          for (std::size_t j = 0; j < 4; ++j) padded[g + j] = sec[32 + g + 3 - j];
        // The last byte is the pad count p (1-4); all p pad bytes must equal it, and p must be 4 -
        // n % 4. Example: m = 8 with p = 3 gives a 5-byte command. m >= p + 1 keeps the command
        // non-empty.
        const std::uint8_t p = padded.back();
        if (p < 1 || p > 4 || m < p + 1u) {
          why = "WXT padding wrong";
        } else {
          for (std::size_t i = m - p; i < m; ++i)
            if (padded[i] != p) why = "WXT padding wrong";
          const std::size_t n = m - p;
          if (why.empty() && p != 4 - (n % 4)) why = "WXT pad count does not match the length";
          if (why.empty()) packet.assign(padded.begin(), padded.begin() + static_cast<long>(n));
        }
      }
    }
  }
  // Nothing is counted and no fault is consumed until the request is complete.
  if (incomplete) return std::nullopt;

  ++c_.requests;
  ++c_.apdus;
  // Decided once per complete request, malformed ones included.
  Outcome oc = decide(Scope::Apdu);
  Answer a;
  // Error answers clear the length field and zero the rest of the window, so no sector of an older
  // answer remains. finish() still applies faults to them.
  auto state_answer = [&](std::uint8_t st) {
    ++c_.error_answers;
    Sector s = status_sector(sec, st, false, {});
    s[20] = 0;
    s[21] = 0;
    a.sectors.push_back({0, std::move(s)});
    const std::size_t window = form == Form::Generic ? 16 : form == Form::SG2280 ? 5 : 17;
    for (std::size_t i = 1; i < window; ++i) a.sectors.push_back({i, Sector(kSector, 0)});
    finish(a, rq, oc);
    return a;
  };
  // A well-formed command of the single byte 0x37 asks for the previous answer again instead of
  // reaching the element.
  const bool reread = why.empty() && packet.size() == 1 && packet[0] == 0x37;
  // The answer a re-read repeats: one per process, or one for the card.
  const std::uint32_t owner = cfg_.shared_state ? 0 : rq.pid;
  if (!reread) {
    // A new command: whatever happens to it, a re-read must never bring the
    // answer of an earlier one.
    std::erase_if(last_answer_, [&](const auto& e) { return e.first == owner; });
  }
  // Checks run in a fixed order: framing, interface, binding, injected error, element power. A
  // malformed request is therefore reported as malformed even on a card without the multi-sector
  // interface.
  if (!why.empty()) {
    ++c_.malformed;
    log("APDU multi-sector: malformed request: %s", why.c_str());
    return state_answer(kStateMalformed);
  }
  if (cfg_.interface != Interface::MultiRW) {
    log("APDU multi-sector on a card without the multi-sector interface");
    return state_answer(kStateUnknownCommand);
  }
  if (!sectors_bound(form, sectors)) {
    log("APDU multi-sector: sectors not bound (%u bound)", bound_count());
    return state_answer(kStateUnbound);
  }
  if (oc.error) {
    log("APDU multi-sector: error state 0x%02X (fault)", oc.state);
    return state_answer(oc.state);
  }
  if (!se_.active()) {
    log("APDU multi-sector: element not powered");
    return state_answer(kStateElementOff);
  }
  Bytes out;
  auto it = std::find_if(last_answer_.begin(), last_answer_.end(),
                         [&](const auto& e) { return e.first == owner; });
  // A re-read with nothing stored gets the malformed state.
  if (reread) {
    ++c_.rereads;
    if (it == last_answer_.end()) {
      log("re-read from pid %u with no answer to repeat", rq.pid);
      return state_answer(kStateMalformed);
    }
    out = it->second;
    log("re-read pid %u frame %u: %zu bytes again", rq.pid, be16(sec + 22), out.size());
  } else {
    // The answer is stored before the capacity check, so re-reading an oversized answer fails the
    // same way. The list keeps at most 64 entries and drops the oldest.
    out = se_.exchange(rq.pid, packet, kMaxPacket);
    log("APDU multi-sector pid %u frame %u: packet %zu bytes (0x%02X) -> %zu bytes (0x%02X)", rq.pid,
        be16(sec + 22), packet.size(), packet[0], out.size(), out.empty() ? 0 : out[0]);
    if (last_answer_.size() >= 64) last_answer_.erase(last_answer_.begin());
    last_answer_.emplace_back(owner, out);
  }
  const std::size_t capacity = form == Form::Generic ? 16 * 256 - 3 : form == Form::SG2280 ? 5 * 480 : 17 * kSector - 36;
  if (out.size() > capacity) {
    log("answer of %zu bytes does not fit the form", out.size());
    return state_answer(kStateTooLong);
  }
  // The command did reach the element and its answer is kept for a re-read; only the sectors
  // written back lack it.
  if (oc.never_start) log("answer held back: it never starts (fault)");
  a = multi_answer(rq, form, out, oc);
  finish(a, rq, oc);
  return a;
}

// Count byte 0 means 256 blocks. 0xD1 reads, 0xD2 writes, and 0xD3 and 0xFD are status requests. A
// write waits until all count sectors are written, and injected faults act before bytes 18, 20 and
// 21 are checked.
std::optional<Controller::Answer> Controller::ha_request(std::span<std::uint8_t> area, std::size_t written,
                                                         Request& rq, const Outcome& oc, bool& incomplete) {
  const std::uint8_t* sec = area.data();
  const std::uint8_t count_byte = sec[16];
  const std::size_t count = count_byte == 0 ? 256 : count_byte;
  Answer a;
  auto status = [&](std::uint8_t st) {
    if (st != 0) ++c_.error_answers;
    a.sectors.push_back({0, ha_status_sector(count_byte, st)});
    return a;
  };
  auto malformed = [&](const char* why) {
    ++c_.malformed;
    log("hidden area 0x%02X: malformed request: %s", rq.code, why);
    return status(kStateMalformed);
  };
  rq.form = rq.code == 0xD1 ? Form::HaRead : rq.code == 0xD2 ? Form::HaWrite : Form::HaStatus;
  if (rq.code == 0xD2 && written < count * kSector) {
    incomplete = true;
    return std::nullopt;
  }
  if (oc.never_start) {
    log("hidden area 0x%02X: no answer (fault)", rq.code);
    return std::nullopt;
  }
  if (oc.error) {
    log("hidden area 0x%02X: error state 0x%02X (fault)", rq.code, oc.state);
    return status(oc.state);
  }
  if (sec[18] != 0x00 || sec[20] != 0x00 || sec[21] != 0x00) return malformed("bytes 18, 20, 21 must be 0");
  switch (rq.code) {
    case 0xD3: {
      Sector s = ha_status_sector(count_byte, 0x00);
      // Size in bytes, little-endian, capped at 0xFFFFFFFF.
      put_le32(&s[32], static_cast<std::uint32_t>(std::min<std::uint64_t>(ha_.size_bytes(), 0xFFFFFFFFu)));
      s[36] = 0x01;
      log("hidden area size: %llu bytes", static_cast<unsigned long long>(ha_.size_bytes()));
      a.sectors.push_back({0, std::move(s)});
      return a;
    }
    case 0xFD: {
      if (sec[28] == 'B') bind_sector(0);
      Sector s = ha_status_sector(count_byte, 0x00);
      put_be16(&s[29], bound_count());
      log("hidden area binding state: %u bound", bound_count());
      a.sectors.push_back({0, std::move(s)});
      return a;
    }
    case 0xD1: {
      const std::uint32_t first = le32(sec + 28);
      // The sum is taken in 64 bits, so a first block near 2^32 cannot wrap past the check.
      if (static_cast<std::uint64_t>(first) + count > ha_.blocks()) {
        log("hidden area read of blocks %u+%zu beyond %u", first, count, ha_.blocks());
        return status(kStateOutOfRange);
      }
      if (count * kSector > area.size()) return malformed("command file too short for the transfer");
      // Each block comes back in write-request layout: request marker, code 0xD2, index at 17,
      // block number at 28, data at 32. finish() therefore leaves these sectors unmarked.
      for (std::size_t j = 0; j < count; ++j) {
        Sector s(kSector, 0);
        std::memcpy(s.data(), kRequestMarker, 16);
        s[16] = count_byte;
        s[17] = static_cast<std::uint8_t>(j);
        s[18] = flags(false);
        s[19] = 0xD2;
        std::memcpy(&s[22], kHaTag, 6);
        put_le32(&s[28], static_cast<std::uint32_t>(first + j));
        ha_.read(static_cast<std::uint32_t>(first + j), std::span<std::uint8_t>(s.data() + 32, kBlockSize));
        a.sectors.push_back({j, std::move(s)});
      }
      c_.ha_blocks_read += count;
      log("hidden area read: blocks %u..%zu", first, first + count - 1);
      return a;
    }
    case 0xD2: {
      const std::uint32_t first = le32(sec + 28);
      // Every sector's layout is checked before the range and before anything is written, so a bad
      // layout is malformed even when also out of range. The index at byte 17 wraps as a byte,
      // 0-255 for count 256.
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* s = sec + i * kSector;
        if (!starts_with(s, kRequestMarker) || s[16] != count_byte || s[17] != static_cast<std::uint8_t>(i) ||
            s[19] != 0xD2 || !has_tag(s) || le32(s + 28) != first + i)
          return malformed("write sector layout wrong");
      }
      if (static_cast<std::uint64_t>(first) + count > ha_.blocks()) {
        log("hidden area write of blocks %u+%zu beyond %u", first, count, ha_.blocks());
        return status(kStateOutOfRange);
      }
      for (std::size_t i = 0; i < count; ++i)
        ha_.write(static_cast<std::uint32_t>(first + i),
                  std::span<const std::uint8_t>(sec + i * kSector + 32, kBlockSize));
      c_.ha_blocks_written += count;
      log("hidden area write: blocks %u..%zu", first, first + count - 1);
      return status(0x00);
    }
    default:
      return malformed("unknown hidden-area command");
  }
}

// One "name value" line per counter, the controller's first and then the element's, plus the
// current binding, time-out and power state.
std::string Controller::stats_text() const {
  std::ostringstream o;
  const auto& s = se_.counters();
  o << "sector_reads " << c_.sector_reads << "\n"
    << "sector_writes " << c_.sector_writes << "\n"
    << "read_calls " << c_.read_calls << "\n"
    << "write_calls " << c_.write_calls << "\n"
    << "requests " << c_.requests << "\n"
    << "apdus " << c_.apdus << "\n"
    << "rereads " << c_.rereads << "\n"
    << "control_requests " << c_.control_requests << "\n"
    << "ha_requests " << c_.ha_requests << "\n"
    << "ha_blocks_read " << c_.ha_blocks_read << "\n"
    << "ha_blocks_written " << c_.ha_blocks_written << "\n"
    << "busy_answers " << c_.busy_answers << "\n"
    << "error_answers " << c_.error_answers << "\n"
    << "faults_applied " << c_.faults_applied << "\n"
    << "malformed " << c_.malformed << "\n"
    << "binds " << c_.binds << "\n"
    << "bound_sectors " << bound_count() << "\n"
    << "long_timeout_sets " << c_.long_timeout_sets << "\n"
    << "long_timeout " << (long_timeout_ ? 1 : 0) << "\n"
    << "se_active " << (se_.active() ? 1 : 0) << "\n"
    << "se_packets " << s.packets << "\n"
    << "se_commands " << s.commands << "\n"
    << "keystore_requests " << s.keystore_requests << "\n"
    << "answer_pieces " << s.answer_pieces << "\n";
  return o.str();
}

// Zeroes the controller's and the element's counters; binding, time-out and power are kept.
void Controller::reset_stats() {
  c_ = {};
  se_.reset_counters();
}

// Strips trailing newlines, carriage returns and spaces, then splits at the first space. Returns
// "" on success or on an empty line, and the error text otherwise; only successful commands are
// logged.
std::string Controller::control(const std::string& line) {
  std::string cmd = line, arg;
  while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r' || cmd.back() == ' ')) cmd.pop_back();
  if (cmd.empty()) return "";
  if (auto sp = cmd.find(' '); sp != std::string::npos) {
    arg = cmd.substr(sp + 1);
    cmd.resize(sp);
  }
  try {
    if (cmd == "reset-stats") {
      reset_stats();
    } else if (cmd == "clear-faults") {
      // Also zeroes the base busy count and drops a pending answer, so a countdown in progress
      // ends without placing it.
      cfg_.faults.clear();
      cfg_.busy = 0;
      pending_.reset();
    } else if (cmd == "power-off") {
      se_.power_off();
    } else if (cmd == "bound") {
      // The argument is validated on a copy, so cfg_.bound keeps its configured value while the
      // table is rebuilt from scratch with the WXT doubling.
      Config tmp = cfg_;
      apply_option(tmp, "bound", arg);
      std::fill(bound_.begin(), bound_.end(), false);
      for (unsigned i = 0; i < tmp.bound; ++i) {
        const std::size_t s = cfg_.variant == Variant::WXT ? 2 * i : i;
        if (s < bound_.size()) bound_[s] = true;
      }
    } else if (cmd == "fault" || cmd == "busy") {
      // These edit the live configuration: fault appends to the list, and busy replaces the base
      // count.
      apply_option(cfg_, cmd, arg);
    } else {
      return "unknown control '" + cmd + "'";
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  log("control: %s", line.c_str());
  return "";
}

}  // namespace sdsim
