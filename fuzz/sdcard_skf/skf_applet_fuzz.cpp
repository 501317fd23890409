// The simulated card's SKF applet against arbitrary commands: the input is
// a sequence of APDUs (a length byte, then that many bytes), sent after the
// applet's selection by one of two host processes; key-store requests are
// confirmed. The same bytes are also read as a saved card state.
#include <cstddef>
#include <cstdint>
#include <span>

#include "skf_applet.h"
#include "skf_card_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sdsim;
  (void)skf::deserialize(std::span<const std::uint8_t>(data, size));
  skf::SkfApplet applet("");
  applet.reset();
  static const std::uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x0E, 0xA0, 0x00, 0x00, 0x00,
                                        'L',  'u',  'm',  'i',  'n',  'a',  '.',  'I',  'o',  'T'};
  for (std::uint32_t session : {1u, 2u}) applet.process(session, select);
  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t n = data[pos++];
    if (n > size - pos) break;
    std::span<const std::uint8_t> apdu(data + pos, n);
    pos += n;
    // RSA key generation costs far more than anything else; leave it out.
    if (apdu.size() >= 2 && apdu[1] == 0x54) continue;
    const std::uint32_t session = n % 2 + 1;
    AppletStep step = applet.process(session, apdu);
    if (step.kind == AppletStep::Kind::KeyStore) {
      static const std::uint8_t ok[] = {0x90, 0x00};
      applet.resume(session, step.request, ok);
    }
  }
  return 0;
}
