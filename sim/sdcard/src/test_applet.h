// A small applet for exercising the transport: echo, long answers, key-store
// reads, stores and clears, and answers shaped on purpose.
//
// Every command has CLA 0x80; the data field follows the usual short
// (Lc in byte 4) or extended (byte 4 = 0, Lc in bytes 5-6) encoding.
//   INS 0x01 echo: answers the data field followed by 90 00.
//   INS 0x02 long answer: P1 P2 = length N (big-endian); answers N bytes
//            (byte i = (i * 7 + (i >> 8)) & 0xFF) followed by 90 00.
//   INS 0x10 key-store read: data = offset (8 bytes BE) + length (4 BE).
//            The element asks the host for that range and keeps it.
//   INS 0x11 key-store store: data = offset (8 bytes BE) + the bytes.
//   INS 0x12 key-store clear: data = offset (8 bytes BE) + length (4 BE).
//   INS 0x13 last read: answers the bytes of the last key-store read of this
//            process followed by 90 00.
//   INS 0x14 raw key-store request: data = everything of the request packet
//            after 0x55 0x80 and before its LRC (kind, 3 bytes, offset,
//            length, data); sent as it stands, even when malformed.
//   INS 0x20 raw answer packet: data = the exact answer packet to return.
//   INS 0x30 status: answers the status word P1 P2 with no data.
// Other INS give 6D 00, another CLA 6E 00, a truncated data field 67 00.
#pragma once

#include <map>

#include "applet.h"

namespace sdsim {

class TestApplet : public Applet {
 public:
  Bytes reset() override;
  AppletStep process(std::uint32_t session, std::span<const std::uint8_t> apdu) override;
  AppletStep resume(std::uint32_t session, const KeyStoreRequest& request,
                    std::span<const std::uint8_t> reply) override;

  static std::uint8_t long_answer_byte(std::size_t i) {
    return static_cast<std::uint8_t>((i * 7 + (i >> 8)) & 0xFF);
  }

 private:
  std::map<std::uint32_t, Bytes> last_read_;
};

// Splits an APDU into its data field; false when the encoding is broken.
bool apdu_data(std::span<const std::uint8_t> apdu, std::span<const std::uint8_t>& data);

}  // namespace sdsim
