/*
 * Frames the traffic between host and applet. Each incoming packet is checked by its LRC and
 * routed by its marker, continued packets are gathered into one APDU, and the applet's step is
 * turned back into a packet. Per-process Session entries in sessions_ hold the command being
 * assembled, the unsent rest of a long answer and a key-store request awaiting its reply. With
 * shared_ set, every process uses entry 0. Framing errors reset the session and answer with a 0xAA
 * status packet.
 */
#include "secure_element.h"

#include <algorithm>

namespace sdsim {

// Exclusive-or of every byte. An empty span gives 0, so the two-byte packet 0xAB 0x00 carries an
// empty, valid payload.
std::uint8_t lrc(std::span<const std::uint8_t> bytes) {
  std::uint8_t x = 0;
  for (auto b : bytes) x ^= b;
  return x;
}

// The LRC covers the payload only, not the marker, so n payload bytes give an n+2 byte packet.
Bytes make_packet(std::uint8_t marker, std::span<const std::uint8_t> payload) {
  Bytes p;
  p.reserve(payload.size() + 2);
  p.push_back(marker);
  p.insert(p.end(), payload.begin(), payload.end());
  p.push_back(lrc(payload));
  return p;
}

Bytes keystore_packet(const KeyStoreRequest& r) {
  Bytes body;
  // 17 header bytes: 0x80, kind, three reserved, eight of offset and four of length, both
  // big-endian. An offset of 0x0102 is sent as 00 00 00 00 00 00 01 02.
  body.reserve(17 + r.data.size());
  body.push_back(0x80);
  body.push_back(r.kind);
  body.insert(body.end(), r.reserved, r.reserved + 3);
  for (int i = 7; i >= 0; --i) body.push_back(static_cast<std::uint8_t>(r.offset >> (8 * i)));
  for (int i = 3; i >= 0; --i) body.push_back(static_cast<std::uint8_t>(r.length >> (8 * i)));
  body.insert(body.end(), r.data.begin(), r.data.end());
  return make_packet(0x55, body);
}

namespace {
Bytes status_packet(std::uint16_t sw) {
  // The high byte goes first: 0x6F01 gives payload 6F 01, LRC 6E and packet AA 6F 01 6E.
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)};
  return make_packet(0xAA, b);
}
}  // namespace

SecureElement::SecureElement(std::unique_ptr<Applet> applet) : applet_(std::move(applet)) {}

Bytes SecureElement::power_on() {
  active_ = true;
  sessions_.clear();
  return applet_->reset();
}

Bytes SecureElement::next_piece(Session& s, std::size_t max_packet) {
  // Two bytes are kept for marker and LRC, and room stays at least 1 so a tiny max_packet still
  // makes progress. Example: a 300-byte answer with max_packet 130 has room 128 and goes out as
  // 0xAB pieces of 128 and 128, then a final 0xAA of 44; answer_pieces grows by 2.
  const std::size_t room = max_packet > 2 ? max_packet - 2 : 1;
  const std::size_t left = s.answer.size() - s.answer_pos;
  std::span<const std::uint8_t> all(s.answer);
  if (left <= room) {
    Bytes p = make_packet(0xAA, all.subspan(s.answer_pos));
    s.answer.clear();
    s.answer_pos = 0;
    return p;
  }
  Bytes p = make_packet(0xAB, all.subspan(s.answer_pos, room));
  s.answer_pos += room;
  ++counters_.answer_pieces;
  return p;
}

// An Answer starts paging; a KeyStore step is remembered in s.pending so a later 0x55 packet can
// resume it; a RawPacket goes out unframed.
Bytes SecureElement::emit(Session& s, std::uint32_t, AppletStep step, std::size_t max_packet) {
  switch (step.kind) {
    case AppletStep::Kind::Answer:
      s.answer = std::move(step.bytes);
      s.answer_pos = 0;
      return next_piece(s, max_packet);
    case AppletStep::Kind::KeyStore:
      ++counters_.keystore_requests;
      s.pending = step.request;
      return keystore_packet(step.request);
    case AppletStep::Kind::RawPacket:
      return std::move(step.bytes);
  }
  return status_packet(kSwBadPacket);
}

Bytes SecureElement::exchange(std::uint32_t pid, std::span<const std::uint8_t> packet,
                              std::size_t max_packet) {
  ++counters_.packets;
  last_packet_.assign(packet.begin(), packet.end());
  // Past 256 entries, sessions with no assembly, no answer rest and no pending request are
  // dropped.
  if (sessions_.size() > 256) {
    std::erase_if(sessions_, [](const auto& kv) {
      return !kv.second.assembling && kv.second.answer.empty() && !kv.second.pending;
    });
  }
  // operator[] creates the entry, so even a packet rejected below leaves one behind.
  Session& s = sessions_[shared_ ? 0 : pid];
  if (packet.size() < 2) return status_packet(kSwBadPacket);
  const std::uint8_t marker = packet[0];
  // Payload is everything between the marker and the trailing LRC byte.
  auto payload = packet.subspan(1, packet.size() - 2);
  if (lrc(payload) != packet.back()) {
    s = Session{};
    return status_packet(kSwBadLrc);
  }
  switch (marker) {
    case 0xAA: {
      // A final packet always starts a new command (or ends the one being
      // assembled); whatever was pending for this process is dropped.
      Bytes apdu;
      if (s.assembling) {
        apdu = std::move(s.command);
        apdu.insert(apdu.end(), payload.begin(), payload.end());
      } else {
        apdu.assign(payload.begin(), payload.end());
      }
      s = Session{};
      ++counters_.commands;
      // s was just cleared, so whatever state emit sets for the applet's answer starts from a
      // fresh session.
      return emit(s, pid, applet_->process(pid, apdu), max_packet);
    }
    case 0xAB: {
      if (payload.empty()) {
        // The host asks for the next piece of a long answer.
        if (s.answer.empty()) return status_packet(kSwNothingPending);
        return next_piece(s, max_packet);
      }
      if (!s.assembling) {
        // First package of a command: the 7-byte head (CLA INS P1 P2 and
        // the three-byte extended length) must be there.
        if (payload.size() < 7) {
          s = Session{};
          return status_packet(kSwBadPacket);
        }
        s = Session{};
        s.assembling = true;
      }
      s.command.insert(s.command.end(), payload.begin(), payload.end());
      // An assembled command over 65552 bytes is abandoned along with its session.
      if (s.command.size() > 65536 + 16) {
        s = Session{};
        return status_packet(kSwBadPacket);
      }
      // The acknowledgement is the fixed pair 0xAB 0x00, not framed with an LRC.
      const std::uint8_t ack[2] = {0xAB, 0x00};
      return Bytes(ack, ack + 2);
    }
    case 0x55: {
      if (!s.pending) {
        s = Session{};
        return status_packet(kSwNothingPending);
      }
      // The request is moved out and cleared before resume, so a further key-store step can set
      // pending anew through emit.
      KeyStoreRequest req = std::move(*s.pending);
      s.pending.reset();
      return emit(s, pid, applet_->resume(pid, req, payload), max_packet);
    }
    default:
      s = Session{};
      return status_packet(kSwBadMarker);
  }
}

}  // namespace sdsim
