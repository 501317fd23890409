// Packet framing, package splitting, answer gathering and key-store requests,
// over a scripted secure element and an in-memory hidden area.
#include <gtest/gtest.h>

#include <numeric>

#include "fakes.h"
#include "sdkey_interface.h"
#include "skf.h"

using namespace kestrel;
using namespace kestrel_test;

namespace {

// Fills the APDU with the pattern i*7+3 so that a misplaced or repeated byte shows up when
// packages are joined again, then sets byte 0 to 0x80 and byte 1 to the instruction. The
// instruction is what decides the first-package length. Callers pass n of at least 2.
Bytes apduOf(size_t n, uint8_t ins = 0x10) {
  Bytes a(n);
  for (size_t i = 0; i < n; ++i) a[i] = uint8_t(i * 7 + 3);
  a[0] = 0x80;
  a[1] = ins;
  return a;
}

// Builds an element-to-host key-store request as a 0x55 packet. The header is 17 bytes: 0x80, the
// kind, three zero bytes, the 8-byte big-endian offset and the 4-byte big-endian length, followed
// by any store data. For example, offset 470 ends its offset field in 0x01 0xD6.
Bytes keyRequest(uint8_t kind, uint64_t offset, uint32_t length, const Bytes& data = {}) {
  Bytes payload{0x80, kind, 0, 0, 0};
  for (int i = 7; i >= 0; --i) payload.push_back(uint8_t(offset >> (8 * i)));
  for (int i = 3; i >= 0; --i) payload.push_back(uint8_t(length >> (8 * i)));
  payload.insert(payload.end(), data.begin(), data.end());
  return packet(0x55, payload);
}

// A final packet holding only the status word 90 00. Its LRC is 0x90 ^ 0x00 = 0x90.
const Bytes kOkFinal = packet(0xAA, {0x90, 0x00});

// One scripted element and one in-memory hidden area per run, so received packets and block
// traffic can be checked after transmitApdu returns.
struct Harness {
  ScriptedElement se;
  MemoryBlocks blocks;
  Bytes out = Bytes(kGatherMax);
  uint32_t outLen = 0;
  // capacity may be smaller than the out buffer, which is how the short-buffer cases leave bytes
  // past the capacity that can be inspected.
  int run(const Bytes& apdu, uint32_t capacity = kGatherMax) {
    return transmitApdu(se, blocks, apdu.data(), uint32_t(apdu.size()), out.data(), capacity, &outLen);
  }
  Bytes answer() const { return Bytes(out.begin(), out.begin() + outLen); }
};

}  // namespace

TEST(Framing, PacketMarkersAndLrc) {
  Bytes data{0x01, 0x02, 0x04, 0x08};
  t_MultiHead head;
  // The third argument picks the marker: 0 gives the final 0xAA, 2 gives 0x55 and 1 gives the
  // continued 0xAB. The LRC is 1^2^4^8 = 0x0F.
  Bytes final = BuildSEData_V2(data.data(), 4, 0, head, false);
  EXPECT_EQ(final, (Bytes{0xAA, 1, 2, 4, 8, 0x0F}));
  EXPECT_EQ(BuildSEData_V2(data.data(), 4, 2, head, false)[0], 0x55);
  // An empty continued packet is the two bytes AB 00.
  EXPECT_EQ(BuildSEData_V2(data.data(), 0, 1, head, false), (Bytes{0xAB, 0x00}));
  // The first package of a multi-package command carries the 7-byte head.
  Bytes apdu = apduOf(20);
  // GetFirstPackageLen must run first because it copies the APDU's 7-byte head into head. The
  // first package then holds marker, head, five bytes, LRC = 14 bytes, and its payload equals the
  // APDU's first 12 bytes.
  head.isMutil = true;
  GetFirstPackageLen(apdu.data(), head);
  Bytes first = BuildSEData_V2(apdu.data(), 5, 1, head, true);
  ASSERT_EQ(first.size(), 5u + 9);
  EXPECT_TRUE(std::equal(apdu.begin(), apdu.begin() + 12, first.begin() + 1));
  EXPECT_EQ(first.back(), xorOf(apdu.data(), 12));
}

// For most instructions the first package carries a fixed number of bytes after the 7-byte head.
// For 0xE3 the length also depends on byte 18: 1992 at zero and 2032 at 40.
TEST(Framing, FirstPackageLengthByInstruction) {
  struct Case {
    uint8_t ins;
    uint8_t byte18;
    uint16_t expected;
  } cases[] = {{0xA6, 0, 2022}, {0xAE, 0, 2022}, {0xC2, 0, 2022}, {0xE3, 0, 1992},
               {0xE3, 40, 2032}, {0xE9, 0, 2014}, {0x10, 0, 2016}, {0xA7, 0, 2016}};
  for (const Case& c : cases) {
    Bytes apdu = apduOf(40, c.ins);
    apdu[18] = c.byte18;
    t_MultiHead head;
    EXPECT_EQ(GetFirstPackageLen(apdu.data(), head), c.expected) << std::hex << int(c.ins);
    EXPECT_EQ(0, std::memcmp(head.mutlCmdHead, apdu.data(), 7));
  }
}

TEST(Framing, LongestSinglePackageAndFirstSplit) {
  Harness h;
  h.se.handler = [](const Bytes&) { return kOkFinal; };
  // 2035 bytes is the most that goes out as one final packet of 2037 bytes for this instruction
  // (0x10).
  Bytes apdu = apduOf(2035);
  ASSERT_EQ(0, h.run(apdu));
  ASSERT_EQ(h.se.received.size(), 1u);
  const Bytes& p = h.se.received[0];
  ASSERT_EQ(p.size(), 2037u);
  EXPECT_EQ(p[0], 0xAA);
  EXPECT_TRUE(std::equal(apdu.begin(), apdu.end(), p.begin() + 1));
  EXPECT_EQ(p.back(), xorOf(apdu.data(), apdu.size()));
  EXPECT_EQ(h.answer(), (Bytes{0x90, 0x00}));

  Harness h2;
  // The element acknowledges each continued package with the empty AB 00 and answers the final one
  // with 90 00.
  h2.se.handler = [](const Bytes& pkt) { return pkt[0] == 0xAB ? Bytes{0xAB, 0x00} : kOkFinal; };
  Bytes longer = apduOf(2036);  // 7 + 2016 + 13: a first package and a short final one
  ASSERT_EQ(0, h2.run(longer));
  ASSERT_EQ(h2.se.received.size(), 2u);
  EXPECT_EQ(h2.se.received[0][0], 0xAB);
  EXPECT_EQ(h2.se.received[0].size(), 2016u + 9);
  EXPECT_EQ(h2.se.received[1][0], 0xAA);
  EXPECT_EQ(h2.se.received[1].size(), 13u + 2);
  EXPECT_EQ(h2.answer(), (Bytes{0x90, 0x00}));
}

// Each case's markers list the expected packages. For 0xE9 the first carries 2014 bytes after the
// head, and a remainder of 4000 fills exactly two further packages, the second of them final. One
// byte more needs a fourth package.
TEST(Framing, PackagesReassembleToTheApdu) {
  struct Case {
    uint8_t ins;
    size_t length;
    std::vector<uint8_t> markers;
  } cases[] = {
      {0xE9, 2014 + 7 + 4000, {0xAB, 0xAB, 0xAA}},     // remainder an exact multiple of 2000
      {0xE9, 2014 + 7 + 4001, {0xAB, 0xAB, 0xAB, 0xAA}},
      {0xB0, 2022 + 7 + 100, {0xAB, 0xAA}},
      {0x10, 2016 + 7 + 2000, {0xAB, 0xAA}},
  };
  for (const Case& c : cases) {
    Harness h;
    h.se.handler = [](const Bytes& pkt) { return pkt[0] == 0xAB ? Bytes{0xAB, 0x00} : kOkFinal; };
    Bytes apdu = apduOf(c.length, c.ins);
    ASSERT_EQ(0, h.run(apdu)) << c.length;
    ASSERT_EQ(h.se.received.size(), c.markers.size()) << c.length;
    Bytes joined;
    for (size_t i = 0; i < h.se.received.size(); ++i) {
      const Bytes& p = h.se.received[i];
      EXPECT_EQ(p[0], c.markers[i]) << c.length << " package " << i;
      // Every package's LRC covers its payload only, not the marker.
      EXPECT_EQ(p.back(), xorOf(p.data() + 1, p.size() - 2));
      // The first package is exempt from the kPackageSize limit because it carries the head plus
      // the first-package length.
      if (i > 0) {
        EXPECT_LE(p.size() - 2, kPackageSize);
      }
      // Because the first payload starts with the APDU's own head, joining all payloads in order
      // must give back the APDU exactly.
      joined.insert(joined.end(), p.begin() + 1, p.end() - 1);
    }
    EXPECT_EQ(joined, apdu) << c.length;
    EXPECT_EQ(h.answer(), (Bytes{0x90, 0x00}));
  }
}

// The host answers each 0xAB piece by sending AB 00 for the next one, until a 0xAA piece ends the
// answer. The result is all payloads joined, the trailing status word included.
TEST(Framing, LongAnswerIsGatheredFromPieces) {
  Harness h;
  Bytes a(2000, 0x11), b(2000, 0x22), c{0x33, 0x90, 0x00};
  std::deque<Bytes> pieces{packet(0xAB, a), packet(0xAB, b), packet(0xAA, c)};
  h.se.handler = [&](const Bytes&) {
    Bytes next = pieces.front();
    pieces.pop_front();
    return next;
  };
  ASSERT_EQ(0, h.run(apduOf(5)));
  // The APDU, then two requests for the next piece.
  ASSERT_EQ(h.se.received.size(), 3u);
  EXPECT_EQ(h.se.received[1], (Bytes{0xAB, 0x00}));
  EXPECT_EQ(h.se.received[2], (Bytes{0xAB, 0x00}));
  Bytes expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  expected.insert(expected.end(), c.begin(), c.end());
  EXPECT_EQ(h.answer(), expected);
}

TEST(Framing, OversizedAnswersAreRefused) {
  // More than 8192 bytes gathered.
  Harness h;
  // Every answer is another 2000-byte continued piece, so only the gathering limit can end the
  // loop. Five pieces make 10000 bytes, past 8192, and the bound on exchanges shows the host
  // stopped soon after.
  h.se.handler = [](const Bytes& pkt) {
    return pkt.size() == 2 ? packet(0xAB, Bytes(2000, 0x44)) : packet(0xAB, Bytes(2000, 0x44));
  };
  EXPECT_EQ(int(SAR_BUFFER_TOO_SMALL), h.run(apduOf(5)));
  EXPECT_EQ(h.outLen, 0u);
  EXPECT_LE(h.se.received.size(), 6u);

  // An answer longer than the caller's buffer leaves the bytes past it alone.
  Harness small;
  // The 100-byte answer does not fit a capacity of 64. Neither the first byte nor the byte past
  // the capacity changes, so nothing was copied.
  small.se.handler = [](const Bytes&) { return packet(0xAA, Bytes(100, 0x55)); };
  std::fill(small.out.begin(), small.out.end(), 0xEE);
  EXPECT_EQ(int(SAR_BUFFER_TOO_SMALL), small.run(apduOf(5), 64));
  EXPECT_EQ(small.out[64], 0xEE);
  EXPECT_EQ(small.out[0], 0xEE);
}

TEST(Framing, FailuresOfTheExchange) {
  struct Case {
    const char* what;
    std::function<Bytes(const Bytes&)> handler;
    bool linkFails;
    int expected;
  } cases[] = {
      {"unknown marker", [](const Bytes&) { return packet(0x42, {0x90, 0x00}); }, false, int(SAR_UNKNOWNERR)},
      {"one-byte answer", [](const Bytes&) { return Bytes{0xAA}; }, false, int(SAR_TRANSMIT_ERR)},
      {"link down", nullptr, true, int(SAR_TRANSMIT_ERR)},
      {"next piece fails",
       [](const Bytes& pkt) { return pkt.size() == 2 ? Bytes{} : packet(0xAB, {1, 2, 3}); }, false,
       int(SAR_KEYSTORE_RELAY_ERR)},
  };
  for (const Case& c : cases) {
    Harness h;
    h.se.handler = c.handler;
    h.se.fail = c.linkFails;
    EXPECT_EQ(c.expected, h.run(apduOf(5))) << c.what;
    EXPECT_EQ(h.outLen, 0u) << c.what;
  }
}

TEST(KeyStore, BlockRanges) {
  struct Case {
    uint64_t offset, length, first, last;
    uint32_t firstPos, lastPos;
  } cases[] = {{475, 10, 0, 1, 475, 4}, {960, 480, 2, 2, 0, 479}, {0, 1, 0, 0, 0, 0}, {479, 2, 0, 1, 479, 0}};
  for (const Case& c : cases) {
    uint64_t f, l;
    uint32_t fp, lp;
    ConvertToSectorIndex(c.offset, c.length, &f, &l, &fp, &lp);
    EXPECT_EQ(f, c.first);
    EXPECT_EQ(l, c.last);
    EXPECT_EQ(fp, c.firstPos);
    EXPECT_EQ(lp, c.lastPos);
  }
}

TEST(KeyStore, ReadAndWriteAcrossBlocks) {
  MemoryBlocks blocks;
  Bytes data(1500);
  std::iota(data.begin(), data.end(), 0);
  // 1500 bytes from 470 cover bytes 470..1969, reaching block 4 (1920..1969).
  ASSERT_EQ(0, keyStoreWrite(blocks, 470, data.data(), data.size()));
  // Blocks 0 (partial), 1, 2, 3 (partial); partial blocks are read first.
  EXPECT_EQ(blocks.writes, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  // The data start at value 0, so offset 470 holds 0 and 471 holds 1. The bytes on either side of
  // the range (469 and 1970) must stay zero. 1499 truncates to 0xDB.
  EXPECT_EQ(blocks.at(469), 0);
  EXPECT_EQ(blocks.at(470), 0);
  EXPECT_EQ(blocks.at(471), 1);
  EXPECT_EQ(blocks.at(470 + 1499), uint8_t(1499));
  EXPECT_EQ(blocks.at(470 + 1500), 0);

  blocks.reads.clear();
  Bytes back(10);
  ASSERT_EQ(0, keyStoreRead(blocks, 475, back.data(), back.size()));
  // Bytes 475..484 span blocks 0 and 1, so both are read and no others.
  EXPECT_EQ(blocks.reads, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(back, Bytes(data.begin() + 5, data.begin() + 15));

  blocks.reads.clear();
  blocks.writes.clear();
  Bytes whole(480, 0x5A);
  ASSERT_EQ(0, keyStoreWrite(blocks, 960, whole.data(), whole.size()));
  EXPECT_EQ(blocks.writes, (std::vector<uint32_t>{2}));
  // A whole aligned block may be written with or without reading it first.
  EXPECT_TRUE(blocks.reads.empty() || blocks.reads == std::vector<uint32_t>{2});

  // A failed block read ends the read.
  blocks.failReadAt = 3;
  Bytes big(1000);
  // Bytes 1000..1999 span blocks 2, 3 and 4. The failure at block 3 ends the read with -1.
  EXPECT_EQ(-1, keyStoreRead(blocks, 1000, big.data(), big.size()));
}

TEST(KeyStore, ReadRequestIsServedAndAnswersTheOffset) {
  Harness h;
  for (uint32_t b = 0; b < 4; ++b) h.blocks.blocks[b] = Bytes(480, uint8_t(0xA0 + b));
  uint64_t offset = 470;
  // The element answers the APDU with a read request for 20 bytes at 470. It takes the host's
  // reply with a final packet whose payload is 90 00.
  h.se.handler = [&](const Bytes& pkt) {
    if (pkt[0] == 0xAA) return keyRequest(0x12, offset, 20);
    return Bytes{0xAA, 0x90, 0x00, 0x90};  // the element takes the data
  };
  ASSERT_EQ(0, h.run(apduOf(5)));
  ASSERT_EQ(h.se.received.size(), 2u);
  Bytes reply = h.se.received[1];
  ASSERT_EQ(reply.size(), 22u);
  EXPECT_EQ(reply[0], 0x55);
  // Bytes 470..479 come from block 0 and 480..489 from block 1, so the reply's 20 data bytes split
  // ten and ten.
  EXPECT_EQ(Bytes(reply.begin() + 1, reply.begin() + 11), Bytes(10, 0xA0));
  EXPECT_EQ(Bytes(reply.begin() + 11, reply.begin() + 21), Bytes(10, 0xA1));
  EXPECT_EQ(reply.back(), xorOf(reply.data() + 1, 20));
  // The result is the request's offset as 8 big-endian bytes (470 = 0x01D6), then the status word
  // the element answered the reply with.
  EXPECT_EQ(h.answer(), (Bytes{0, 0, 0, 0, 0, 0, 0x01, 0xD6, 0x90, 0x00}));
}

TEST(KeyStore, StoreAndClearRequests) {
  Harness h;
  Bytes secret(700);
  std::iota(secret.begin(), secret.end(), 1);
  std::deque<Bytes> script{keyRequest(0xDB, 300, 700, secret), Bytes{0xAA, 0x90, 0x00, 0x90}};
  h.se.handler = [&](const Bytes&) {
    Bytes next = script.front();
    script.pop_front();
    return next;
  };
  ASSERT_EQ(0, h.run(apduOf(5)));
  // A store is acknowledged with a 0x55 packet whose payload is 90 00. The result's offset bytes
  // 0x012C are 300.
  EXPECT_EQ(h.se.received[1], (Bytes{0x55, 0x90, 0x00, 0x90}));
  EXPECT_EQ(h.answer(), (Bytes{0, 0, 0, 0, 0, 0, 0x01, 0x2C, 0x90, 0x00}));
  for (uint64_t i = 0; i < 700; ++i) ASSERT_EQ(h.blocks.at(300 + i), secret[i]) << i;

  // A clear of 5000 bytes zeroes exactly its range; the element's own answer
  // is the result.
  Harness c;
  // Fourteen blocks of 0xFF cover bytes 0..6719, past the clear's end at 5099, so the bytes just
  // outside the range can be checked.
  for (uint32_t b = 0; b < 14; ++b) c.blocks.blocks[b] = Bytes(480, 0xFF);
  std::deque<Bytes> clearScript{keyRequest(0xDA, 100, 5000), packet(0xAA, {0x61, 0x90, 0x00})};
  c.se.handler = [&](const Bytes&) {
    Bytes next = clearScript.front();
    clearScript.pop_front();
    return next;
  };
  ASSERT_EQ(0, c.run(apduOf(5)));
  EXPECT_EQ(c.answer(), (Bytes{0x61, 0x90, 0x00}));
  EXPECT_EQ(c.blocks.at(99), 0xFF);
  for (uint64_t i = 100; i < 5100; ++i) ASSERT_EQ(c.blocks.at(i), 0) << i;
  EXPECT_EQ(c.blocks.at(5100), 0xFF);
}

TEST(KeyStore, MalformedRequestsAreRefusedWithoutTouchingTheStore) {
  struct Case {
    const char* what;
    Bytes request;
    int expected;
  } cases[] = {
      {"unknown kind", keyRequest(0x77, 0, 480), int(SAR_KEYSTORE_UNKNOWN_REQUEST)},
      {"zero length", keyRequest(0xDB, 0, 0), int(SAR_KEYSTORE_ZERO_LENGTH)},
      {"read beyond one reply", keyRequest(0x12, 0, 2047), int(SAR_READFILEERR)},
      {"store longer than its packet", keyRequest(0xDB, 0, 64, Bytes(10, 1)), int(SAR_WRITEFILEERR)},
      {"truncated header", packet(0x55, {0x80, 0xDA, 0, 0}), int(SAR_KEYSTORE_UNKNOWN_REQUEST)},
  };
  for (const Case& c : cases) {
    Harness h;
    h.blocks.blocks[0] = Bytes(480, 0x77);
    // Each request comes as the answer to the APDU. kOkFinal would answer a reply, but a refused
    // request is never answered.
    h.se.handler = [&](const Bytes& pkt) { return pkt[0] == 0xAA ? c.request : kOkFinal; };
    EXPECT_EQ(c.expected, h.run(apduOf(5))) << c.what;
    EXPECT_TRUE(h.blocks.writes.empty()) << c.what;
    EXPECT_EQ(h.blocks.at(0), 0x77) << c.what;
    EXPECT_EQ(h.se.received.size(), 1u) << c.what;  // nothing was sent back
  }
}

// Asking again means the element answers the reply with a second request instead of a final
// packet.
TEST(KeyStore, ElementAskingAgainIsServedItsOwnRequest) {
  Harness h;
  h.blocks.blocks[1] = Bytes(480, 0x3C);
  std::deque<Bytes> script{keyRequest(0x12, 480, 4), keyRequest(0x12, 484, 4), Bytes{0xAA, 0x90, 0x00, 0x90}};
  h.se.handler = [&](const Bytes&) {
    Bytes next = script.front();
    script.pop_front();
    return next;
  };
  ASSERT_EQ(0, h.run(apduOf(5)));
  ASSERT_EQ(h.se.received.size(), 3u);
  // The reply to the second request comes from block 1 (bytes 484..487, all 0x3C). Its LRC is 0
  // because four equal bytes cancel.
  EXPECT_EQ(h.se.received[2], (Bytes{0x55, 0x3C, 0x3C, 0x3C, 0x3C, 0x00}));
  // The offset in the result is 0x01E4 = 484, the last request served.
  EXPECT_EQ(h.answer(), (Bytes{0, 0, 0, 0, 0, 0, 0x01, 0xE4, 0x90, 0x00}));
}

TEST(KeyStore, ResultCarriesTheStatusTheElementAnsweredTheReplyWith) {
  // A refused reply must not come back as 90 00: the offset is followed by
  // the element's own status word.
  struct Case {
    const char* what;
    Bytes request;
    Bytes elementAnswer;
    Bytes sw;
  } cases[] = {
      {"store accepted", keyRequest(0xDB, 0x0102, 3, {1, 2, 3}), packet(0xAA, {0x90, 0x00}), {0x90, 0x00}},
      {"store refused", keyRequest(0xDB, 0x0102, 3, {1, 2, 3}), packet(0xAA, {0x6A, 0x84}), {0x6A, 0x84}},
      {"read refused", keyRequest(0x12, 0x0102, 3), packet(0xAA, {0x69, 0x82}), {0x69, 0x82}},
      {"store refused after data", keyRequest(0xDB, 0x0102, 3, {1, 2, 3}), packet(0xAA, {0x55, 0x65, 0x81}),
       {0x65, 0x81}},
  };
  for (const Case& c : cases) {
    Harness h;
    std::deque<Bytes> script{c.request, c.elementAnswer};
    h.se.handler = [&](const Bytes&) {
      Bytes next = script.front();
      script.pop_front();
      return next;
    };
    ASSERT_EQ(0, h.run(apduOf(5))) << c.what;
    Bytes want = {0, 0, 0, 0, 0, 0, 0x01, 0x02};
    want.insert(want.end(), c.sw.begin(), c.sw.end());
    EXPECT_EQ(h.answer(), want) << c.what;
  }
  // An answer to the reply too short to hold a status word is a relay error.
  Harness h;
  // The element answers the reply with the two bytes AA 00, which carry no status word.
  std::deque<Bytes> script{keyRequest(0xDB, 0, 1, {9}), Bytes{0xAA, 0x00}};
  h.se.handler = [&](const Bytes&) {
    Bytes next = script.front();
    script.pop_front();
    return next;
  };
  EXPECT_EQ(int(SAR_KEYSTORE_RELAY_ERR), h.run(apduOf(5)));
}

TEST(KeyStore, FailedRequestReportsReadOrWriteErrorByItsKind) {
  struct Case {
    const char* what;
    Bytes request;
    int expected;
  } cases[] = {
      {"read", keyRequest(0x12, 10, 20), int(SAR_READFILEERR)},
      {"store into part of a block", keyRequest(0xDB, 10, 2, {7, 7}), int(SAR_WRITEFILEERR)},
      {"clear part of a block", keyRequest(0xDA, 10, 20), int(SAR_WRITEFILEERR)},
  };
  for (const Case& c : cases) {
    Harness h;
    // Reading block 0 fails. A store or clear covering only part of that block must read it first,
    // so all three requests fail on the read, but they report the error by their kind.
    h.blocks.failReadAt = 0;
    h.se.handler = [&](const Bytes& pkt) { return pkt[0] == 0xAA ? c.request : kOkFinal; };
    EXPECT_EQ(c.expected, h.run(apduOf(5))) << c.what;
  }
}

TEST(Framing, ShortReceiveBufferReportsTheLengthNeeded) {
  // A single answer, a gathered answer and the answer to the last package of
  // a long command: each reports how much room it needs.
  Bytes piece1(700, 0x11), piece2(300, 0x22);
  struct Case {
    const char* what;
    size_t apduLen;
    uint32_t needed;
  } cases[] = {{"single", 5, 1002}, {"multi-package", 4100, 1002}};
  for (const Case& c : cases) {
    Harness h;
    bool gathering = false;
    h.se.handler = [&](const Bytes& pkt) -> Bytes {
      // Only a package carrying data is acknowledged. The bare AB 00 request for the next piece
      // gets the final tail.
      if (pkt[0] == 0xAB && pkt.size() > 2) return Bytes{0xAB, 0x00};  // package taken
      if (!gathering) {
        gathering = true;
        return packet(0xAB, piece1);
      }
      Bytes tail = piece2;
      tail.push_back(0x90);
      tail.push_back(0x00);
      return packet(0xAA, tail);
    };
    EXPECT_EQ(int(SAR_BUFFER_TOO_SMALL), h.run(apduOf(c.apduLen), 1000)) << c.what;
    // Unlike a plain refusal, a short buffer reports in outLen the length the whole answer needs.
    EXPECT_EQ(h.outLen, c.needed) << c.what;
  }
}

TEST(DeviceInterface, RefusedOpenHandsOutNoHandle) {
  // A caller that checks only the handle must never see a stale one.
  int handle = 1234;
  // Even a refused open stores -1 in the handle.
  EXPECT_EQ(int(SAR_INVALIDPARAMERR), open_device(nullptr, &handle));
  EXPECT_EQ(handle, -1);
  // A null handle pointer is refused rather than written through.
  EXPECT_EQ(int(SAR_INVALIDPARAMERR), open_device("/card", nullptr));
  // The handle is reset so that the -1 checked next comes from this call.
  handle = 1234;
  EXPECT_NE(0, open_device("/nonexistent/card", &handle));
  EXPECT_EQ(handle, -1);
}
