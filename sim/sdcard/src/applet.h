// The interface between the simulated secure element and the applet that
// runs on it. The element does the packet framing (final/continued/key-store
// markers, LRC, command reassembly, answers in pieces); an applet only sees
// whole command APDUs and produces whole answers. When an applet needs the
// card's key store it returns a key-store request instead of an answer; the
// element forwards it to the host and hands the host's reply to resume().
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sdsim {

using Bytes = std::vector<std::uint8_t>;

enum class KeyStoreKind : std::uint8_t { Read = 0x12, Store = 0xDB, Clear = 0xDA };

struct KeyStoreRequest {
  std::uint8_t kind = 0x12;           // byte 2 of the request packet (raw, may be invalid on purpose)
  std::uint8_t reserved[3] = {0, 0, 0};
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  Bytes data;                         // store: the bytes to store
};

struct AppletStep {
  enum class Kind {
    Answer,     // `bytes` = response data followed by SW1 SW2
    KeyStore,   // ask the host to serve `request`, then resume()
    RawPacket,  // send `bytes` to the host exactly as they are (tests)
  };
  Kind kind = Kind::Answer;
  Bytes bytes;
  KeyStoreRequest request;

  static AppletStep answer(Bytes b) { return {Kind::Answer, std::move(b), {}}; }
  static AppletStep status(std::uint16_t sw) {
    return answer(Bytes{static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)});
  }
  static AppletStep keystore(KeyStoreRequest r) { return {Kind::KeyStore, {}, std::move(r)}; }
  static AppletStep raw(Bytes b) { return {Kind::RawPacket, std::move(b), {}}; }
};

class Applet {
 public:
  virtual ~Applet() = default;
  // Power-on of the element; returns the answer-to-reset.
  virtual Bytes reset() = 0;
  // One command APDU of the host process `session` (its process id). Applets
  // that keep per-process state key it by `session`.
  virtual AppletStep process(std::uint32_t session, std::span<const std::uint8_t> apdu) = 0;
  // The host's reply to the key-store request `request` issued by the last
  // step of `session`: the bytes read (read requests) or the status bytes
  // (store and clear requests).
  virtual AppletStep resume(std::uint32_t session, const KeyStoreRequest& request,
                            std::span<const std::uint8_t> reply) = 0;
};

}  // namespace sdsim
