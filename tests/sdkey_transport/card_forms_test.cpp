// Every transfer form end to end through the simulated card: boundary
// lengths, long answers, busy polling, error states, retries and re-reads.
#include <gtest/gtest.h>

#include "card_helpers.h"
#include "sdsc_internal.h"

using namespace kestrel_test;

namespace {

struct FormCase {
  const char* variant;
  const char* interface;
  uint64_t type;        // SC I/O type the connection must settle on
  uint32_t maxPacket;   // longest packet the form carries
};

const FormCase kForms[] = {
    {"generic", "iso7816", 0x01, 480}, {"generic", "spi", 0x02, 477},
    {"generic", "ext", 0x03, 477},     {"generic", "multirw", 0x04, 4092},
    {"sg2280", "multirw", 0x14, 4092}, {"wxt", "multirw", 0x24, 8208},
};

class Forms : public ::testing::TestWithParam<FormCase> {};

// Echo APDUs whose packets hit the form's limits, sent as raw packets.
TEST_P(Forms, EchoAtTheBoundaryLengths) {
  const FormCase& f = GetParam();
  sdsim::SdCardFixture sim(card(f.variant, f.interface));
  Connection c(sim.mount_point());
  ASSERT_EQ(c.rc, 0);
  uint64_t type = 0;
  ASSERT_EQ(0, SDSCGetDevSCIOType(c.handle, &type));
  EXPECT_EQ(type, f.type);

  std::vector<uint32_t> packetLengths{7, f.maxPacket};
  if (f.maxPacket > 480) packetLengths.insert(packetLengths.end(), {252, 253, 254, 255, 256, 477, 480, 481, 2037});
  if (f.type == 0x24) packetLengths.insert(packetLengths.end(), {8, 9, 10, 11});
  for (uint32_t n : packetLengths) {
    if (n > f.maxPacket) continue;
    // packet = AA + APDU + LRC, APDU = header + data
    size_t apduLen = n - 2;
    size_t header = apduLen - 5 <= 255 ? 5 : 7;
    Bytes data = pattern(apduLen - header, uint8_t(n));
    Bytes apdu = command(0x01, data);
    ASSERT_EQ(apdu.size(), apduLen);
    Bytes packet = finalPacket(apdu);
    Bytes answer(8704);
    uint32_t len = uint32_t(answer.size());
    ASSERT_EQ(0, SDSCTransmitEx(c.handle, packet.data(), uint32_t(packet.size()), 0, answer.data(), &len))
        << "packet of " << n;
    answer.resize(len);
    // The element answers AA, data, 90 00, LRC (or in pieces for long data).
    ASSERT_GE(answer.size(), 4u);
    if (answer[0] == 0xAA) {
      EXPECT_EQ(Bytes(answer.begin() + 1, answer.end() - 1), withStatus(data)) << "packet of " << n;
    }
  }
  // One byte more than the form carries is refused without touching the card.
  Bytes tooLong(f.maxPacket + 1, 0x00);
  sim.reset_stats();
  Bytes answer(8704);
  uint32_t len = uint32_t(answer.size());
  EXPECT_EQ(SDSC_ERR_PARAM, SDSCTransmitEx(c.handle, tooLong.data(), uint32_t(tooLong.size()), 0, answer.data(), &len));
  EXPECT_EQ(sim.stats()["requests"], 0u);
  if (HasFailure()) std::cerr << tailOf(sim.log_text(), 30);
}

// The device interface over every form: single and multi-package commands,
// answers gathered from pieces.
TEST_P(Forms, ApduExchangeWithLongAnswers) {
  const FormCase& f = GetParam();
  sdsim::SdCardFixture sim(card(f.variant, f.interface));
  int handle = -1;
  ASSERT_EQ(0, open_device(sim.mount_point().c_str(), &handle));
  ASSERT_GT(handle, 0);
  Bytes answer;
  Bytes small = pattern(20, 1);
  ASSERT_EQ(0, exchange(handle, command(0x01, small), &answer));
  EXPECT_EQ(answer, withStatus(small));

  // Answers longer than one packet come in pieces fetched with AB 00, which
  // only the multi-sector forms can carry.
  std::vector<uint32_t> lengths{300, 470};
  if (f.maxPacket > 480) lengths.insert(lengths.end(), {2044, 2100, 5000, 8188});
  for (uint32_t n : lengths) {
    ASSERT_EQ(0, exchange(handle, command(0x02, {}, uint8_t(n >> 8), uint8_t(n)), &answer)) << n;
    ASSERT_EQ(answer.size(), n + 2) << n;
    bool same = true;
    for (uint32_t i = 0; i < n; ++i) same = same && answer[i] == uint8_t((i * 7 + (i >> 8)) & 0xFF);
    EXPECT_TRUE(same) << n;
    EXPECT_EQ(answer[n], 0x90);
  }
  if (f.maxPacket >= 2037) {
    // 2035 bytes go as one packet, 2036 and more in packages.
    for (size_t n : {2028u, 2029u, 3000u}) {
      Bytes big = pattern(n, 9);
      ASSERT_EQ(command(0x01, big).size(), n + 7);
      sim.reset_stats();
      ASSERT_EQ(0, exchange(handle, command(0x01, big), &answer)) << n;
      EXPECT_EQ(answer, withStatus(big)) << n;
      EXPECT_EQ(sim.stats()["apdus"] > 1, n + 7 > 2035) << n;
    }
  }
  EXPECT_EQ(0, close_device(handle));
  if (HasFailure()) std::cerr << tailOf(sim.log_text(), 30);
}

// Key-store requests of the element over every form: the four-byte reply
// that closes a store or clear is the shortest packet any form carries, and
// every answer must be the element's own.
TEST_P(Forms, KeyStoreRequestsOnEveryForm) {
  const FormCase& f = GetParam();
  sdsim::SdCardFixture sim(card(f.variant, f.interface));
  int handle = -1;
  ASSERT_EQ(0, open_device(sim.mount_point().c_str(), &handle));
  Bytes answer, secret = pattern(200, 5);
  Bytes store = be(470, 8);
  store.insert(store.end(), secret.begin(), secret.end());
  ASSERT_EQ(0, exchange(handle, command(0x11, store), &answer));
  EXPECT_EQ(answer, withStatus(be(470, 8)));
  Bytes read = be(500, 8), len = be(100, 4);
  read.insert(read.end(), len.begin(), len.end());
  ASSERT_EQ(0, exchange(handle, command(0x10, read), &answer));
  EXPECT_EQ(answer, withStatus(be(500, 8)));
  ASSERT_EQ(0, exchange(handle, command(0x13, {}), &answer));
  EXPECT_EQ(answer, withStatus(Bytes(secret.begin() + 30, secret.begin() + 130)));
  Bytes clear = be(480, 8), clen = be(10, 4);
  clear.insert(clear.end(), clen.begin(), clen.end());
  ASSERT_EQ(0, exchange(handle, command(0x12, clear), &answer));
  EXPECT_EQ(answer, withStatus({}));
  Bytes direct(200);
  ASSERT_EQ(0, sd_readKey(handle, 470, direct.data(), direct.size()));
  Bytes want = secret;
  std::fill(want.begin() + 10, want.begin() + 20, 0);
  EXPECT_EQ(direct, want);
  EXPECT_EQ(0, close_device(handle));
  if (HasFailure()) std::cerr << tailOf(sim.log_text(), 30);
}

INSTANTIATE_TEST_SUITE_P(AllForms, Forms, ::testing::ValuesIn(kForms), [](const auto& info) {
  return std::string(info.param.variant) + "_" + info.param.interface;
});

}  // namespace
