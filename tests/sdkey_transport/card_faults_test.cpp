// Busy polling, controller error states, foreign answers, answers that never
// start (re-read requests) and the long-command time-out, through the
// simulated card.
#include <gtest/gtest.h>

#include "card_helpers.h"

using namespace kestrel_test;

namespace {

// Sends an echo packet straight through the transfer form.
int echoThroughForm(int handle, const Bytes& data, Bytes* answer, int longCommand = 0) {
  Bytes packet = finalPacket(command(0x01, data));
  answer->assign(8704, 0);
  uint32_t len = uint32_t(answer->size());
  int rc = SDSCTransmitEx(handle, packet.data(), uint32_t(packet.size()), longCommand, answer->data(), &len);
  answer->resize(rc == 0 ? len : 0);
  return rc;
}

Bytes expectedEcho(const Bytes& data) {
  Bytes inner = withStatus(data);
  return finalPacket(inner);  // AA, data, 90 00, LRC
}

struct FaultCase {
  const char* name;
  const char* variant;
  const char* interface;
  std::vector<std::string> faults;
  unsigned busy;
  int expected;             // result of the exchange
  uint64_t maxRequests;     // requests the whole exchange may take (0: no limit)
  uint64_t minRereads;      // re-read requests that must have been sent
  uint64_t minRequests = 1; // requests it must take at least
};

const FaultCase kCases[] = {
    {"busy_iso", "generic", "iso7816", {}, 5, 0, 1, 0},
    {"busy_multirw", "generic", "multirw", {}, 6, 0, 1, 0},
    {"busy_sg2280", "sg2280", "multirw", {}, 6, 0, 1, 0},
    {"busy_wxt", "wxt", "multirw", {}, 6, 0, 1, 0},
    {"error_state_iso", "generic", "iso7816", {"error,state=0xE3,count=100"}, 0, 0x0FF000E3, 4, 0},
    {"error_c1_iso", "generic", "iso7816", {"error,state=0xC1,count=100"}, 0, 0x0F00000B, 4, 0},
    {"error_c1_ext", "generic", "ext", {"error,state=0xC1,count=100"}, 0, 0x0FF000C1, 4, 0},
    {"error_once_spi", "generic", "spi", {"error,state=0xE3,count=1"}, 0, 0, 2, 0, 2},
    {"foreign_pid", "generic", "iso7816", {"wrong-pid,count=100"}, 0, 0x0F000008, 4, 0},
    {"stale_frame_then_retry", "generic", "multirw", {"wrong-frame,count=1"}, 0, 0, 2, 0, 2},
    {"stale_frame_single_sector", "generic", "iso7816", {"wrong-frame,count=100"}, 0, 0, 2, 0, 2},
    {"not_from_element", "generic", "multirw", {"not-from-se,count=100"}, 0, 0x0F000006, 1, 0},
    {"no_marker_once", "generic", "iso7816", {"no-marker,count=1"}, 0, 0, 2, 0, 2},
    {"never_start_once_generic", "generic", "multirw", {"never-start,count=1"}, 0, 0, 2, 1},
    {"never_start_once_sg2280", "sg2280", "multirw", {"never-start,count=1"}, 0, 0, 2, 1},
    {"never_start_always", "generic", "multirw", {"never-start,count=100"}, 0, 0x0F000002, 12, 8},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, ExchangeEndsAsTheCardDictates) {
  const FaultCase& c = GetParam();
  sdsim::SdCardFixture sim(card(c.variant, c.interface));
  Connection conn(sim.mount_point());
  ASSERT_EQ(conn.rc, 0);
  for (const std::string& f : c.faults) sim.control("fault " + f);
  if (c.busy) sim.control("busy " + std::to_string(c.busy));
  sim.reset_stats();
  Bytes data = pattern(40, 3), answer;
  EXPECT_EQ(c.expected, echoThroughForm(conn.handle, data, &answer));
  auto stats = sim.stats();
  if (c.expected == 0) {
    EXPECT_EQ(answer, expectedEcho(data));
  }
  if (c.maxRequests) {
    EXPECT_LE(stats["apdus"], c.maxRequests);
  }
  EXPECT_GE(stats["rereads"], c.minRereads);
  EXPECT_GE(stats["apdus"], c.minRequests);
  if (c.busy) {
    EXPECT_GE(stats["busy_answers"], c.busy);
  }
  if (HasFailure()) std::cerr << tailOf(sim.log_text(), 40);
}

INSTANTIATE_TEST_SUITE_P(Cases, Faults, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LongCommand, SetsTheLongTimeOutOnlyForTheTransfer) {
  for (const char* variant : {"generic", "wxt"}) {
    sdsim::SdCardFixture sim(card(variant, std::string(variant) == "wxt" ? "multirw" : "iso7816"));
    Connection conn(sim.mount_point());
    ASSERT_EQ(conn.rc, 0);
    sim.reset_stats();
    Bytes data = pattern(16, 8), answer;
    ASSERT_EQ(0, echoThroughForm(conn.handle, data, &answer, 1)) << variant;
    EXPECT_EQ(answer, expectedEcho(data));
    auto stats = sim.stats();
    // WXT controllers keep their own time-out; the others get it raised and
    // put back.
    EXPECT_EQ(stats["long_timeout_sets"], std::string(variant) == "wxt" ? 0u : 1u) << variant;
    EXPECT_EQ(stats["long_timeout"], 0u) << variant;
  }
}

TEST(SplitAnswer, StatusWordAndDataLength) {
  sdsim::SdCardFixture sim(card("generic", "multirw"));
  Connection conn(sim.mount_point());
  ASSERT_EQ(conn.rc, 0);
  // The applet's status command answers only the status word P1 P2.
  Bytes packet = finalPacket(Bytes{0x80, 0x30, 0x6A, 0x82, 0x00});
  uint16_t sw = 0;
  uint32_t len = 0;
  ASSERT_EQ(0, SDSCTransmit(conn.handle, packet.data(), uint32_t(packet.size()), 0, nullptr, &len, &sw));
  // The raw answer is AA 6A 82 LRC: two data bytes before the last two.
  EXPECT_EQ(len, 2u);
  Bytes data(1);
  len = 1;
  EXPECT_EQ(0x0F000004, SDSCTransmit(conn.handle, packet.data(), uint32_t(packet.size()), 0, data.data(), &len, &sw));
  EXPECT_EQ(len, 2u);
}

}  // namespace

namespace {

// An answer lost after the element took a package (or handed out a piece):
// the exchange fetches it again with re-read requests, and when those fail
// too it must fail rather than send the package a second time, which the
// element would append again.
struct LostAnswerCase {
  const char* name;
  const char* fault;
  bool longAnswer;   // lose the answer to a next-piece request instead
  int expected;
};

const LostAnswerCase kLost[] = {
    {"middle_package_reread_recovers", "never-start,skip=1,count=1", false, 0},
    {"middle_package_lost_for_good", "never-start,skip=1,count=3", false, int(SAR_TRANSMIT_ERR)},
    {"last_package_lost_for_good", "never-start,skip=2,count=3", false, int(SAR_TRANSMIT_ERR)},
    {"answer_piece_reread_recovers", "never-start,skip=1,count=1", true, 0},
    {"answer_piece_lost_for_good", "never-start,skip=1,count=3", true, int(SAR_KEYSTORE_RELAY_ERR)},
};

void PrintTo(const LostAnswerCase& c, std::ostream* os) { *os << c.name; }

class LostAnswer : public ::testing::TestWithParam<LostAnswerCase> {};

TEST_P(LostAnswer, NoPackageIsTakenTwice) {
  const LostAnswerCase& c = GetParam();
  sdsim::SdCardFixture sim(card("generic", "multirw"));
  int handle = -1;
  ASSERT_EQ(0, open_device(sim.mount_point().c_str(), &handle));
  sim.control(std::string("fault ") + c.fault);
  // 4100 bytes: a first package, one full package and a short last one; or a
  // 6000-byte answer in pieces.
  Bytes data = pattern(4093, 17), answer;
  Bytes apdu = c.longAnswer ? command(0x02, {}, 6000 >> 8, 6000 & 0xFF) : command(0x01, data);
  int rc = exchange(handle, apdu, &answer);
  EXPECT_EQ(rc, c.expected);
  if (rc == 0) {
    if (c.longAnswer) {
      ASSERT_EQ(answer.size(), 6002u);
      for (uint32_t i = 0; i < 6000; ++i) ASSERT_EQ(answer[i], uint8_t((i * 7 + (i >> 8)) & 0xFF)) << i;
    } else {
      EXPECT_EQ(answer, withStatus(data));
    }
  }
  // The card is usable again. After a command cut off in the middle, the
  // element closes its half command with the next packet and refuses that
  // one (6700); the command after it goes through.
  Bytes small = pattern(30, 4);
  EXPECT_EQ(0, exchange(handle, command(0x01, small), &answer));
  if (rc != 0 && !c.longAnswer && answer != withStatus(small)) {
    EXPECT_EQ(answer, (Bytes{0x67, 0x00}));
    EXPECT_EQ(0, exchange(handle, command(0x01, small), &answer));
  }
  EXPECT_EQ(answer, withStatus(small));
  close_device(handle);
  if (HasFailure()) std::cerr << tailOf(sim.log_text(), 40);
}

INSTANTIATE_TEST_SUITE_P(Cases, LostAnswer, ::testing::ValuesIn(kLost),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
