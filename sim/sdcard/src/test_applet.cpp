/*
 * Decodes the data field of test-applet APDUs and turns each command into one AppletStep: an
 * immediate answer, a bare status, a raw packet, or a key-store request the host must complete.
 * resume() finishes those requests from the host's reply. The bytes of each session's last read
 * stay in last_read_ until reset() clears every session.
 */
#include "test_applet.h"

namespace sdsim {

bool apdu_data(std::span<const std::uint8_t> apdu, std::span<const std::uint8_t>& data) {
  data = {};
  if (apdu.size() < 4) return false;
  // Four bytes is a bare header and five is header plus Le; a five-byte APDU whose byte 4 is 0
  // also counts as having no data.
  if (apdu.size() <= 5) return true;  // no data field (at most Le)
  if (apdu[4] != 0) {
    const std::size_t lc = apdu[4];
    // Bytes after the data, such as a trailing Le, are accepted because only a shortfall is
    // checked: 80 01 00 00 02 AA BB 00 gives data AA BB.
    if (apdu.size() < 5 + lc) return false;
    data = apdu.subspan(5, lc);
    return true;
  }
  if (apdu.size() < 7) return false;
  // Extended form: byte 4 is 0 and Lc is the next two bytes, so 00 01 00 means 256 data bytes
  // starting at byte 7.
  const std::size_t lc = (static_cast<std::size_t>(apdu[5]) << 8) | apdu[6];
  if (apdu.size() < 7 + lc) return false;
  data = apdu.subspan(7, lc);
  return true;
}

namespace {
// Callers check the data length first; these read exactly 8 or 4 bytes with no bounds check of
// their own.
std::uint64_t be64(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}
std::uint32_t be32(std::span<const std::uint8_t> b) {
  return (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
         (static_cast<std::uint32_t>(b[2]) << 8) | b[3];
}
}  // namespace

Bytes TestApplet::reset() {
  last_read_.clear();
  return Bytes{0x3B, 0x6A, 0x00, 0x00, 'S', 'D', 'S', 'I', 'M', '-', 'T', 'E', 'S', 'T'};
}

AppletStep TestApplet::process(std::uint32_t session, std::span<const std::uint8_t> apdu) {
  if (apdu.size() < 4) return AppletStep::status(0x6700);
  if (apdu[0] != 0x80) return AppletStep::status(0x6E00);
  std::span<const std::uint8_t> data;
  if (!apdu_data(apdu, data)) return AppletStep::status(0x6700);
  const std::uint8_t ins = apdu[1];
  switch (ins) {
    case 0x01: {
      Bytes out(data.begin(), data.end());
      out.push_back(0x90);
      out.push_back(0x00);
      return AppletStep::answer(std::move(out));
    }
    case 0x02: {
      const std::size_t n = (static_cast<std::size_t>(apdu[2]) << 8) | apdu[3];
      Bytes out(n + 2);
      for (std::size_t i = 0; i < n; ++i) out[i] = long_answer_byte(i);
      out[n] = 0x90;
      out[n + 1] = 0x00;
      return AppletStep::answer(std::move(out));
    }
    case 0x10:
    case 0x12: {
      if (data.size() != 12) return AppletStep::status(0x6700);
      KeyStoreRequest r;
      // INS 0x10 becomes kind 0x12, which resume() treats as a read; INS 0x12 becomes kind 0xDA.
      r.kind = ins == 0x10 ? 0x12 : 0xDA;
      r.offset = be64(data);
      r.length = be32(data.subspan(8));
      return AppletStep::keystore(std::move(r));
    }
    case 0x11: {
      if (data.size() < 8) return AppletStep::status(0x6700);
      KeyStoreRequest r;
      r.kind = 0xDB;
      r.offset = be64(data);
      r.data.assign(data.begin() + 8, data.end());
      r.length = static_cast<std::uint32_t>(r.data.size());
      return AppletStep::keystore(std::move(r));
    }
    case 0x13: {
      // operator[] inserts an empty entry for a session that never read, so this then answers only
      // 90 00.
      Bytes out = last_read_[session];
      out.push_back(0x90);
      out.push_back(0x00);
      return AppletStep::answer(std::move(out));
    }
    case 0x14: {
      if (data.size() < 16) return AppletStep::status(0x6700);
      KeyStoreRequest r;
      // Kind, reserved bytes, offset and length are copied without any check, so a malformed
      // request reaches the host unchanged.
      r.kind = data[0];
      for (int i = 0; i < 3; ++i) r.reserved[i] = data[1 + i];
      r.offset = be64(data.subspan(4));
      r.length = be32(data.subspan(12));
      r.data.assign(data.begin() + 16, data.end());
      return AppletStep::keystore(std::move(r));
    }
    case 0x20:
      return AppletStep::raw(Bytes(data.begin(), data.end()));
    case 0x30:
      return AppletStep::status(static_cast<std::uint16_t>((apdu[2] << 8) | apdu[3]));
    default:
      return AppletStep::status(0x6D00);
  }
}

AppletStep TestApplet::resume(std::uint32_t session, const KeyStoreRequest& request,
                              std::span<const std::uint8_t> reply) {
  if (request.kind == 0x12) {
    // The host sends the bytes of the range it read.
    if (reply.size() != request.length) return AppletStep::status(0x6700);
    last_read_[session].assign(reply.begin(), reply.end());
    return AppletStep::status(0x9000);
  }
  // Store and clear: the host confirms with status 90 00.
  if (reply.size() != 2 || reply[0] != 0x90 || reply[1] != 0x00) return AppletStep::status(0x6F00);
  return AppletStep::status(0x9000);
}

}  // namespace sdsim
