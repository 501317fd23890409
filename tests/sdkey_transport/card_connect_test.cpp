// Connection sequence (state query, reset, SPI set-up, sector binding),
// control commands, the hidden area and the key store through the simulated
// card.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <numeric>

#include "card_helpers.h"

using namespace kestrel_test;

namespace {

// Each row picks the simulated card through variant and interface, and sets its start state:
// inactive asks for a card that is not active yet, and bound is how many sectors are already bound
// before the connection is made.
struct ConnectCase {
  const char* name;
  const char* variant;
  const char* interface;
  bool inactive;
  unsigned bound;
  uint64_t type;           // SC I/O type after connecting
  uint64_t boundAfter;     // sectors the controller counts as bound
  uint64_t bindRequests;   // binding requests the connection sent
};

// The sg2280 rows count 128 bound sectors afterwards and the wxt row counts 9. With 5 already
// bound, 128 - 5 = 123 requests remain. When bound is 0 on a non-generic card, the test checks
// only for at least 9 binds, so bindRequests is not compared for those rows.
const ConnectCase kConnects[] = {
    {"iso_active", "generic", "iso7816", false, 0, 0x01, 0, 0},
    {"iso_inactive_reset", "generic", "iso7816", true, 0, 0x01, 0, 0},
    {"spi_inactive_becomes_spi", "generic", "spi", true, 0, 0x02, 0, 0},
    {"sg2280_unbound", "sg2280", "multirw", false, 0, 0x14, 128, 128 + 9 - 9},
    {"sg2280_five_bound", "sg2280", "multirw", false, 5, 0x14, 128, 123},
    {"sg2280_all_bound", "sg2280", "multirw", false, 128, 0x14, 128, 0},
    {"wxt_unbound", "wxt", "multirw", false, 0, 0x24, 9, 9},
};

class Connect : public ::testing::TestWithParam<ConnectCase> {};

// The test connects and reads back the settled type from both getters. It then checks the
// simulator's counters and sends one echo APDU, so the form the card settled on is proven in use.
TEST_P(Connect, SettlesTypeAndBinding) {
  const ConnectCase& c = GetParam();
  sdsim::SimOptions o = card(c.variant, c.interface);
  o.inactive = c.inactive;
  o.bound = c.bound;
  sdsim::SdCardFixture sim(o);
  // Stats are cleared after the fixture starts so that binds and bound_sectors count only what
  // this connection did.
  sim.reset_stats();
  Connection conn(sim.mount_point());
  ASSERT_EQ(conn.rc, 0);
  uint64_t type = 0;
  ASSERT_EQ(0, SDSCGetDevSCIOType(conn.handle, &type));
  EXPECT_EQ(type, c.type);
  uint64_t iface = 0;
  ASSERT_EQ(0, SDSCGetSCIOType(conn.handle, &iface));
  // The interface type is the low nibble of the device type: 0x14 and 0x24 both give 0x04, and
  // 0x01 stays 0x01.
  EXPECT_EQ(iface, c.type & 0x0F);
  auto stats = sim.stats();
  EXPECT_EQ(stats["se_active"], 1u);
  // A boundAfter of 0 means the row makes no claim, as in the generic rows.
  if (c.boundAfter) {
    EXPECT_EQ(stats["bound_sectors"], c.boundAfter);
  }
  if (c.bound == 0 && std::string(c.variant) != "generic") {
    EXPECT_GE(stats["binds"], 9u);  // nine sectors taught by the state query
  } else {
    EXPECT_EQ(stats["binds"], c.bindRequests);
  }
  // The card answers APDUs in the form it settled on.
  int handle = conn.handle;
  Bytes data = pattern(33, 4), answer;
  ASSERT_EQ(0, exchange(handle, command(0x01, data), &answer));
  EXPECT_EQ(answer, withStatus(data));
  if (HasFailure()) std::cerr << tailOf(sim.log_text(), 40);
}

// Test names come from the row's name field, so each name must contain only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Connect, ::testing::ValuesIn(kConnects),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Control, IdentifiersResetsAndUnknownHandles) {
  sdsim::SdCardFixture sim(card("generic", "iso7816"));
  Connection conn(sim.mount_point());
  ASSERT_EQ(conn.rc, 0);
  uint8_t atr[64];
  uint32_t atrLen = sizeof atr;
  ASSERT_EQ(0, SDSCResetCard(conn.handle, atr, &atrLen));
  EXPECT_GT(atrLen, 0u);
  uint32_t tiny = 1;
  // With a one-byte buffer the reset is refused with 0x0F000004, and tiny is set to the length
  // needed, which must match the first reset's ATR length.
  EXPECT_EQ(0x0F000004, SDSCResetCard(conn.handle, atr, &tiny));
  EXPECT_EQ(tiny, atrLen);

  uint8_t id[512];
  uint32_t idLen = sizeof id;
  EXPECT_EQ(0, SDSCGetFlashID(conn.handle, id, &idLen));
  uint32_t verLen = sizeof id;
  EXPECT_EQ(0, SDSCGetFirmwareVer(conn.handle, id, &verLen));
  // The echo after the controller reset shows that the connection still carries APDUs.
  EXPECT_EQ(0, SDSCResetController(conn.handle, 2));
  Bytes data = pattern(12, 1), answer;
  ASSERT_EQ(0, exchange(conn.handle, command(0x01, data), &answer));
  EXPECT_EQ(answer, withStatus(data));

  // Handles that are not connected cards are refused everywhere.
  uint64_t type = 0;
  // None of these values is a handle returned by a connect, so every call must refuse it, as must
  // a connect with null arguments.
  EXPECT_EQ(0x0F000001, SDSCGetDevSCIOType(12345, &type));
  EXPECT_EQ(0x0F000001, SDSCBeginTransaction(-3));
  EXPECT_EQ(0x0F000001, SDSCEndTransaction(12345));
  EXPECT_EQ(0x0F000001, SDSCDisconnectDev(-1));
  EXPECT_EQ(0x0F000001, SDSCDisconnectDev(12345));
  EXPECT_EQ(0x0F000001, SDSCConnectDev(nullptr, nullptr));
}

TEST(HiddenArea, WholeTransfersAndRejects) {
  sdsim::SimOptions o = card("generic", "multirw");
  o.ha_blocks = 1024;
  sdsim::SdCardFixture sim(o);
  Connection conn(sim.mount_point());
  ASSERT_EQ(conn.rc, 0);
  uint32_t size = 0;
  uint8_t second = 0;
  ASSERT_EQ(0, SDHAGetHASize(conn.handle, &size, &second));
  // The size may be reported in blocks or in bytes: 1024 or 1024 * 480 = 491520.
  EXPECT_TRUE(size == 1024u || size == 1024u * 480) << size;

  // 256 blocks in one transfer (count byte 0) and back.
  Bytes data = pattern(256 * 480, 17);
  // Resetting here makes ha_blocks_written count only this 122880-byte write, which is 256 blocks
  // of 480 bytes.
  sim.reset_stats();
  ASSERT_EQ(0, SDHAWriteData(conn.handle, 100, data.data(), uint32_t(data.size())));
  EXPECT_EQ(sim.stats()["ha_blocks_written"], 256u);
  Bytes back(data.size());
  uint32_t got = 0;
  ASSERT_EQ(0, SDHAReadData(conn.handle, 100, uint32_t(back.size()), back.data(), &got));
  EXPECT_EQ(got, back.size());
  EXPECT_EQ(back, data);
  // A single block in the middle of it.
  Bytes one(480);
  // Block 177 is the 77th block of the transfer that started at 100, so it holds bytes 36960 to
  // 37439 of data.
  ASSERT_EQ(0, SDHAReadData(conn.handle, 100 + 77, 480, one.data(), &got));
  EXPECT_EQ(one, Bytes(data.begin() + 77 * 480, data.begin() + 78 * 480));

  // Each call after this must be rejected before any request reaches the card. 481 is not a whole
  // block, and 0x1E000 + 480 is 257 blocks, one more than a transfer holds. Handle -1 and a null
  // size pointer are refused too, so ha_requests stays 0.
  sim.reset_stats();
  EXPECT_EQ(0x0F000001, SDHAWriteData(conn.handle, 0, data.data(), 481));
  EXPECT_EQ(0x0F000001, SDHAReadData(conn.handle, 0, 0x1E000 + 480, back.data(), &got));
  EXPECT_EQ(0x0F000001, SDHAReadData(-1, 0, 480, back.data(), &got));
  EXPECT_EQ(0x0F000001, SDHAGetHASize(conn.handle, nullptr, &second));
  EXPECT_EQ(sim.stats()["ha_requests"], 0u);
}

TEST(KeyStore, DirectAccessAcrossBlocksSurvivesRestart) {
  sdsim::SdCardFixture sim(card("sg2280", "multirw"));
  Bytes data = pattern(2000, 99);
  {
    int handle = -1;
    ASSERT_EQ(0, open_device(sim.mount_point().c_str(), &handle));
    // The 2000 bytes at 475 cover offsets 475 to 2474, which is the tail of block 0 through part
    // of block 5.
    ASSERT_EQ(0, sd_writeKey(handle, 475, data.data(), data.size()));
    Bytes back(10);
    ASSERT_EQ(0, sd_readKey(handle, 475, back.data(), back.size()));
    EXPECT_EQ(back, Bytes(data.begin(), data.begin() + 10));
    // A write of 480 bytes at 960 rewrites block 2 only: the bytes on both
    // sides keep their values.
    Bytes block(480, 0xC3);
    // Offset 960 is the start of block 2, and 480 bytes end at 1439.
    ASSERT_EQ(0, sd_writeKey(handle, 960, block.data(), block.size()));
    Bytes around(482);
    // Reading 482 bytes from 959 takes the last byte of block 1 and the first byte of block 3
    // around the rewritten block. They hold data[484] and data[965].
    ASSERT_EQ(0, sd_readKey(handle, 959, around.data(), around.size()));
    EXPECT_EQ(around[0], data[959 - 475]);
    EXPECT_EQ(Bytes(around.begin() + 1, around.end() - 1), block);
    EXPECT_EQ(around.back(), data[1440 - 475]);
    EXPECT_EQ(int(SAR_INVALIDPARAMERR), sd_readKey(0, 0, back.data(), 1));
    EXPECT_EQ(int(SAR_INVALIDPARAMERR), sd_readKey(-1, 0, back.data(), 1));
    EXPECT_EQ(int(SAR_INVALIDPARAMERR), sd_writeKey(handle, 0, nullptr, 1));
    EXPECT_EQ(int(SAR_INVALIDPARAMERR), sd_writeKey(handle, 0, data.data(), 0));
    // Beyond the hidden area the block transfers fail.
    EXPECT_EQ(int(SAR_READFILEERR), sd_readKey(handle, uint64_t(480) * 100000, back.data(), 10));
    EXPECT_EQ(0, close_device(handle));
  }
  // After the restart, offsets 475 to 959 (485 bytes) must still hold the original data, and 960
  // to 1439 must hold 0xC3. This shows both writes reached the card.
  sim.restart();
  int handle = -1;
  ASSERT_EQ(0, open_device(sim.mount_point().c_str(), &handle));
  Bytes back(data.size());
  ASSERT_EQ(0, sd_readKey(handle, 475, back.data(), back.size()));
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 485), Bytes(data.begin(), data.begin() + 485));
  EXPECT_EQ(Bytes(back.begin() + 485, back.begin() + 965), Bytes(480, 0xC3));
  EXPECT_EQ(0, close_device(handle));
}

TEST(KeyStore, RequestsOfTheElementAreServed) {
  sdsim::SdCardFixture sim(card("generic", "multirw"));
  // Listing the cards opens the library's log in the working directory.
  std::vector<char> list(4096);
  ULONG listLen = ULONG(list.size());
  ASSERT_EQ(0, get_devlist(list.data(), &listLen));
  int handle = -1;
  ASSERT_EQ(0, open_device(sim.mount_point().c_str(), &handle));
  Bytes answer;
  // Store 1500 bytes at offset 1000 through the element, then compare.
  Bytes secret = pattern(1500, 42);
  // A store request is an 8-byte big-endian offset followed by the data. The element answers with
  // the offset and the status.
  Bytes store = be(1000, 8);
  store.insert(store.end(), secret.begin(), secret.end());
  sim.reset_stats();
  ASSERT_EQ(0, exchange(handle, command(0x11, store), &answer));
  EXPECT_EQ(answer, withStatus(be(1000, 8)));
  EXPECT_GE(sim.stats()["keystore_requests"], 1u);
  Bytes direct(1500);
  ASSERT_EQ(0, sd_readKey(handle, 1000, direct.data(), direct.size()));
  EXPECT_EQ(direct, secret);

  // A read request: the element receives the range and shows it back.
  Bytes read = be(1200, 8);
  // The range 1200 plus 700 starts 200 bytes into the stored secret, so command 0x13 must return
  // secret[200..900).
  Bytes len = be(700, 4);
  read.insert(read.end(), len.begin(), len.end());
  ASSERT_EQ(0, exchange(handle, command(0x10, read), &answer));
  EXPECT_EQ(answer, withStatus(be(1200, 8)));
  ASSERT_EQ(0, exchange(handle, command(0x13, {}), &answer));
  EXPECT_EQ(answer, withStatus(Bytes(secret.begin() + 200, secret.begin() + 900)));

  // A clear zeroes the range and nothing else.
  Bytes clear = be(1100, 8);
  // Clearing 1100 plus 300 zeroes bytes 100 to 399 of the 1500 bytes read back from 1000.
  Bytes clen = be(300, 4);
  clear.insert(clear.end(), clen.begin(), clen.end());
  ASSERT_EQ(0, exchange(handle, command(0x12, clear), &answer));
  ASSERT_EQ(0, sd_readKey(handle, 1000, direct.data(), direct.size()));
  EXPECT_EQ(Bytes(direct.begin(), direct.begin() + 100), Bytes(secret.begin(), secret.begin() + 100));
  EXPECT_EQ(Bytes(direct.begin() + 100, direct.begin() + 400), Bytes(300, 0));
  EXPECT_EQ(Bytes(direct.begin() + 400, direct.end()), Bytes(secret.begin() + 400, secret.end()));

  // A request of unknown kind is refused and clears nothing.
  Bytes raw{0x77, 0, 0, 0};
  // The unknown request is a kind byte 0x77 and three zero bytes, then an offset and a length laid
  // out like a real clear. This shows that the kind alone decides the refusal.
  Bytes off = be(1000, 8), rlen = be(100, 4);
  raw.insert(raw.end(), off.begin(), off.end());
  raw.insert(raw.end(), rlen.begin(), rlen.end());
  EXPECT_EQ(int(SAR_KEYSTORE_UNKNOWN_REQUEST), exchange(handle, command(0x14, raw), &answer));
  ASSERT_EQ(0, sd_readKey(handle, 1000, direct.data(), 100));
  EXPECT_EQ(Bytes(direct.begin(), direct.begin() + 100), Bytes(secret.begin(), secret.begin() + 100));
  // A read request longer than one reply packet is refused.
  Bytes longRead = be(0, 8), longLen = be(2047, 4);
  longRead.insert(longRead.end(), longLen.begin(), longLen.end());
  // A length of 2047 bytes exceeds one reply packet, so it is refused with a read error.
  EXPECT_EQ(int(SAR_READFILEERR), exchange(handle, command(0x10, longRead), &answer));
  EXPECT_EQ(0, close_device(handle));

  // The log saw every exchange but none of the key material.
  std::ifstream in("./CardReader.log");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The log must hold request details such as keyOffset, so an empty log cannot pass the test.
  EXPECT_NE(log.find("keyOffset"), std::string::npos);
  static const char kHex[] = "0123456789ABCDEF";
  // The loop takes 8-byte windows every 97 bytes, at 0, 97, and so on up to 1455, which makes 16
  // windows. Each is written as uppercase hex with no separators and must not appear in the log.
  for (size_t at = 0; at + 8 <= secret.size(); at += 97) {
    std::string hex;
    for (size_t i = at; i < at + 8; ++i) {
      hex += kHex[secret[i] >> 4];
      hex += kHex[secret[i] & 15];
    }
    EXPECT_EQ(log.find(hex), std::string::npos) << "key bytes at " << at << " appear in the log";
  }
}

}  // namespace
