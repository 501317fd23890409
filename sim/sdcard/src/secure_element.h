// The simulated secure element: packet framing in front of an Applet.
//
// Packets: marker (0xAA final, 0xAB continued, 0x55 key store), payload,
// LRC (exclusive-or of the payload). A command longer than one packet arrives
// as continued packets, each acknowledged with the two bytes 0xAB 0x00, and a
// final one. An answer longer than the transfer form carries goes out in
// pieces marked 0xAB; the host asks for the next piece with 0xAB 0x00.
//
// Exchange state is kept per host process, so that packets of two processes
// interleaving on one card do not mix, unless the element is told to keep
// one state for all, as a real card does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "applet.h"

namespace sdsim {

// Status words of the element's own framing errors.
inline constexpr std::uint16_t kSwBadLrc = 0x6F01;
inline constexpr std::uint16_t kSwBadMarker = 0x6F02;
inline constexpr std::uint16_t kSwNothingPending = 0x6F03;
inline constexpr std::uint16_t kSwBadPacket = 0x6F04;

std::uint8_t lrc(std::span<const std::uint8_t> bytes);
Bytes make_packet(std::uint8_t marker, std::span<const std::uint8_t> payload);
Bytes keystore_packet(const KeyStoreRequest& r);

struct SeCounters {
  std::uint64_t packets = 0;
  std::uint64_t commands = 0;        // whole APDUs handed to the applet
  std::uint64_t keystore_requests = 0;
  std::uint64_t answer_pieces = 0;   // 0xAB pieces sent
};

class SecureElement {
 public:
  explicit SecureElement(std::unique_ptr<Applet> applet);

  bool active() const { return active_; }
  void set_shared_state(bool shared) { shared_ = shared; }
  void power_off() { active_ = false; sessions_.clear(); }
  // Powers the element on (resetting every exchange) and gives the ATR.
  Bytes power_on();

  // One packet from host process `pid`; `max_packet` is the largest answer
  // packet the transfer form in use can carry. Returns the answer packet.
  Bytes exchange(std::uint32_t pid, std::span<const std::uint8_t> packet, std::size_t max_packet);

  const SeCounters& counters() const { return counters_; }
  // The last packet that reached the element, as it arrived.
  const Bytes& last_packet() const { return last_packet_; }
  void reset_counters() { counters_ = {}; }

 private:
  struct Session {
    bool assembling = false;
    Bytes command;
    Bytes answer;            // rest of a long answer still to send
    std::size_t answer_pos = 0;
    std::optional<KeyStoreRequest> pending;
  };
  Bytes emit(Session& s, std::uint32_t pid, AppletStep step, std::size_t max_packet);
  Bytes next_piece(Session& s, std::size_t max_packet);

  std::unique_ptr<Applet> applet_;
  bool active_ = false;
  std::map<std::uint32_t, Session> sessions_;
  SeCounters counters_;
  Bytes last_packet_;
  bool shared_ = false;
};

}  // namespace sdsim
