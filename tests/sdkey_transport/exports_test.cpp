// The framing, middle-layer and key-store entry points as a host program
// reaches them: by name from the shared library. Byte results are checked
// against packets written out by hand; the card ones against the simulator.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sdcard_fixture.h"
#include "sdkey_exports.h"
#include "sdkey_interface.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One function pointer per exported entry, each typed with decltype from the header's own
// declaration, plus a space-separated list of names that could not be resolved. KESTREL_ENTRIES is
// expanded twice, once to declare the fields and once to load them, so one entry added to the list
// serves both.
struct Api {
  std::string missing;
// Each field has the export's name and its declared signature, so a test call that disagrees with
// sdkey_exports.h fails to compile instead of calling with the wrong arguments.
#define KESTREL_ENTRY(name) decltype(&::name) name = nullptr;
#define KESTREL_ENTRIES(X)                                                                                    \
  X(BuildSEData_V2) X(GetFirstPackageLen) X(DoKeyRelate) X(GetVersion) X(ListDevice) X(OpenDevice)             \
  X(CloseDevice) X(TransmitData) X(DoKeyRelateEX) X(DoReadKey) X(DoInputKey) X(DoClearKey) X(GetKeyOffsetLen) \
  X(ReadKey) X(WriteKey) X(ConvertToSectorIndex) X(IN_SDSCGetSemSeed) X(ClearKey)
  KESTREL_ENTRIES(KESTREL_ENTRY)
#undef KESTREL_ENTRY
};

// Loads the library once per test process through a function-local static and never closes it, so
// the pointers stay valid for every test. If dlopen fails, missing holds the dlerror text and
// every pointer stays null.
const Api& api() {
  static const Api loaded = [] {
    Api a;
    // RTLD_NOW makes unresolved dependencies fail here rather than at the first call, and
    // RTLD_LOCAL keeps the library's symbols reachable only through dlsym on this handle.
    void* lib = dlopen(KESTREL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      a.missing = dlerror();
      return a;
    }
// The stringized name serves both for the symbol lookup and for the missing list, so a failed
// lookup reports exactly which entry is absent.
#define KESTREL_LOAD(name)                                               \
  a.name = reinterpret_cast<decltype(a.name)>(dlsym(lib, #name));        \
  if (!a.name) a.missing += #name " ";
    KESTREL_ENTRIES(KESTREL_LOAD)
#undef KESTREL_LOAD
    return a;
  }();
  return loaded;
}

// Declares k in the test body and stops the test at once when any entry is missing, before a null
// pointer could be called; it can appear only once per scope because it declares a variable.
#define API()                                \
  const Api& k = api();                      \
  ASSERT_TRUE(k.missing.empty()) << k.missing

TEST(Exports, VersionText) {
  API();
  char out[12];
  // The 0xEE fill shows whether GetVersion writes past its nine bytes, eight characters and a
  // terminator.
  std::memset(out, 0xEE, sizeof out);
  ASSERT_EQ(0, k.GetVersion(out));
  EXPECT_EQ(0, std::memcmp(out, "00020000\0", 9));
  EXPECT_EQ(char(0xEE), out[9]);  // nine bytes, not more
  EXPECT_EQ(-1, k.GetVersion(nullptr));
}

struct FirstCase {
  uint8_t ins;
  uint8_t byte18;
  uint16_t length;
};

// The first package's length depends on the instruction byte and, for E3 and E9, on APDU byte 18:
// E3 with byte 18 at 0 gives 1992, with 0x2A gives 2034. Whatever length is chosen, the head must
// receive the APDU's first seven bytes.
TEST(Exports, FirstPackageLengthByInstruction) {
  API();
  const FirstCase cases[] = {
      {0xA6, 0, 2022}, {0xA8, 0, 2022}, {0xAA, 0, 2022}, {0xAE, 0, 2022}, {0xB0, 0, 2022},
      {0xB2, 0, 2022}, {0xBE, 0, 2022}, {0xC0, 0, 2022}, {0xC2, 0, 2022}, {0xE3, 0x00, 1992},
      {0xE3, 0x2A, 2034}, {0xE9, 0x2A, 2014}, {0xA7, 0, 2016}, {0xA4, 0, 2016}, {0x00, 0x2A, 2016},
  };
  for (const FirstCase& c : cases) {
    // Every byte that is not set below is 0x5A, so only the instruction and byte 18 differ between
    // cases.
    Bytes apdu(40, 0x5A);
    apdu[0] = 0x80;
    apdu[1] = c.ins;
    apdu[2] = 0x01;
    apdu[3] = 0x02;
    apdu[4] = 0x00;
    apdu[5] = 0x10;
    apdu[6] = 0x20;
    apdu[18] = c.byte18;
    t_MultiHead head;
    // Zeroed each round so a header left by the previous case cannot pass the check.
    std::memset(&head, 0, sizeof head);
    uint16_t len = 0;
    ASSERT_EQ(0, k.GetFirstPackageLen(apdu.data(), &len, &head));
    EXPECT_EQ(len, c.length) << std::hex << int(c.ins);
    EXPECT_EQ(Bytes(head.mutlCmdHead, head.mutlCmdHead + 7), (Bytes{0x80, c.ins, 0x01, 0x02, 0x00, 0x10, 0x20}));
  }
  t_MultiHead head{};
  uint16_t len = 0;
  Bytes apdu(40, 0);
  EXPECT_EQ(-1, k.GetFirstPackageLen(nullptr, &len, &head));
  EXPECT_EQ(-1, k.GetFirstPackageLen(apdu.data(), nullptr, &head));
  EXPECT_EQ(-1, k.GetFirstPackageLen(apdu.data(), &len, nullptr));
}

// type selects the packet marker: 0 gives AA, 1 gives AB, 2 gives 55, and any other value is built
// like 0. The head is written only when isMutil and isFirst are both set on an AB packet.
struct PacketCase {
  const char* name;
  int type;
  bool isMutil;
  bool isFirst;
  uint16_t dataLen;
  Bytes expected;
};

TEST(Exports, PacketsBuiltByteForByte) {
  API();
  // Seven bytes that only the head may replace, then the payload.
  const Bytes iData{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x11, 0x22, 0x33};
  // Traced: final with 4 bytes is AA, FF FF FF FF, then their XOR 00; key_store carries no
  // trailing XOR byte. In first_of_many the head replaces the seven leading bytes and the XOR runs
  // over head and payload: 80^E9^10^11^22^33 = 79. final_ignores_head XORs six FF and one FE to
  // FE.
  const PacketCase cases[] = {
      {"final", 0, false, false, 4, {0xAA, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
      {"key_store", 2, false, false, 3, {0x55, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"continued", 1, true, false, 2, {0xAB, 0xFF, 0xFF, 0x00}},
      {"empty_continued", 1, false, false, 0, {0xAB, 0x00}},
      {"first_of_many", 1, true, true, 3,
       {0xAB, 0x80, 0xE9, 0x00, 0x00, 0x00, 0x10, 0x00, 0x11, 0x22, 0x33, 0x79}},
      {"first_not_multi", 1, false, true, 3, {0xAB, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"final_ignores_head", 0, true, true, 7, {0xAA, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFE}},
      {"other_type_is_final", 7, false, false, 1, {0xAA, 0xFF, 0xFF}},
  };
  for (const PacketCase& c : cases) {
    t_MultiHead head{{0x80, 0xE9, 0x00, 0x00, 0x00, 0x10, 0x00}, 0, c.isMutil};
    // The 0xEE fill lets the check below catch a byte written past the reported outLen.
    Bytes out(64, 0xEE);
    uint16_t outLen = 0;
    ASSERT_EQ(0, k.BuildSEData_V2(iData.data(), c.dataLen, out.data(), &outLen, c.type, &head, c.isFirst))
        << c.name;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), c.expected) << c.name;
    EXPECT_EQ(out[outLen], 0xEE) << c.name;
  }
  Bytes out(64);
  uint16_t outLen = 0;
  t_MultiHead head{};
  EXPECT_EQ(-1, k.BuildSEData_V2(nullptr, 1, out.data(), &outLen, 0, &head, false));
  EXPECT_EQ(-1, k.BuildSEData_V2(iData.data(), 1, nullptr, &outLen, 0, &head, false));
  EXPECT_EQ(-1, k.BuildSEData_V2(iData.data(), 1, out.data(), nullptr, 0, &head, false));
  // A packet that would not fit its 16-bit length is refused.
  EXPECT_EQ(-1, k.BuildSEData_V2(iData.data(), 0xFFFF, out.data(), &outLen, 0, &head, false));
}

struct RangeCase {
  int64_t offset, length;
  int64_t firstBlock, lastBlock;
  int firstPos, lastPos;
};

// Blocks are 480 bytes and positions inclusive: offset 1000 with length 1500 covers bytes 1000 to
// 2499, so block 2 position 40 (1000 = 2*480+40) to block 5 position 99 (2499 = 5*480+99).
TEST(Exports, KeyStoreBlockRanges) {
  API();
  const RangeCase cases[] = {
      {0, 1, 0, 0, 0, 0},          {479, 2, 0, 1, 479, 0},     {480, 480, 1, 1, 0, 479},
      {1000, 1500, 2, 5, 40, 99},  {959, 1, 1, 1, 479, 479},   {4800000, 961, 10000, 10002, 0, 0},
  };
  for (const RangeCase& c : cases) {
    int64_t first = -7, last = -7;
    int from = -7, to = -7;
    ASSERT_EQ(0, k.ConvertToSectorIndex(c.offset, c.length, &first, &last, &from, &to)) << c.offset;
    EXPECT_EQ(first, c.firstBlock) << c.offset;
    EXPECT_EQ(last, c.lastBlock) << c.offset;
    EXPECT_EQ(from, c.firstPos) << c.offset;
    EXPECT_EQ(to, c.lastPos) << c.offset;
  }
  int64_t first, last;
  int from, to;
  // Refused: negative offset, zero or negative length, an end that overflows int64, and a null
  // output pointer.
  EXPECT_EQ(-1, k.ConvertToSectorIndex(-1, 10, &first, &last, &from, &to));
  EXPECT_EQ(-1, k.ConvertToSectorIndex(0, 0, &first, &last, &from, &to));
  EXPECT_EQ(-1, k.ConvertToSectorIndex(0, -5, &first, &last, &from, &to));
  EXPECT_EQ(-1, k.ConvertToSectorIndex(INT64_MAX, 2, &first, &last, &from, &to));
  EXPECT_EQ(-1, k.ConvertToSectorIndex(0, 1, nullptr, &last, &from, &to));
  EXPECT_EQ(-1, k.ConvertToSectorIndex(0, 1, &first, &last, &from, nullptr));
}

struct RequestCase {
  uint8_t b1, b2;
  int type;
};

// Bytes 1 and 2 of a 55 packet choose the request type: 80 12 gives 1, 80 DB gives 2, 80 DA gives
// 0, and anything else gives -1 while offset and length are still decoded.
TEST(Exports, KeyStoreRequestsDecoded) {
  API();
  const RequestCase cases[] = {{0x80, 0x12, 1}, {0x80, 0xDB, 2}, {0x80, 0xDA, 0}, {0x81, 0x12, -1}, {0x80, 0x13, -1}};
  for (const RequestCase& c : cases) {
    // 55 | b1 b2 | 3 bytes | offset 0x0102030405060708 | length 0x00000100 | LRC
    Bytes p{0x55, c.b1, c.b2, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00};
    uint64_t offset = 0;
    uint32_t length = 0;
    int type = 99;
    // The offset is read big-endian from bytes 6 to 13 and the length from bytes 14 to 17, which
    // is why 18 bytes are too few below.
    ASSERT_EQ(0, k.GetKeyOffsetLen(p.data(), uint16_t(p.size()), &offset, &length, &type));
    EXPECT_EQ(offset, 0x0102030405060708u);
    EXPECT_EQ(length, 256u);
    EXPECT_EQ(type, c.type) << std::hex << int(c.b2);
  }
  Bytes p(19, 0);
  uint64_t offset;
  uint32_t length;
  int type;
  EXPECT_EQ(-1, k.GetKeyOffsetLen(p.data(), 18, &offset, &length, &type));  // no room for its header
  EXPECT_EQ(-1, k.GetKeyOffsetLen(nullptr, 19, &offset, &length, &type));
  EXPECT_EQ(-1, k.GetKeyOffsetLen(p.data(), 19, &offset, nullptr, &type));
}

// The expected key XORs the five big-endian 32-bit words of the name's SHA-1 digest, recomputed
// here with OpenSSL; the empty name is included.
TEST(Exports, SemaphoreKeyIsFoldedSha1OfTheName) {
  API();
  for (const char* name : {"", "abc", "/dev/sdb1", "/dev/mmcblk0p1", "/media/kestrel card"}) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(name), std::strlen(name), d);
    uint32_t folded = 0;
    for (int w = 0; w < 5; ++w)
      folded ^= uint32_t(d[4 * w]) << 24 | uint32_t(d[4 * w + 1]) << 16 | uint32_t(d[4 * w + 2]) << 8 | d[4 * w + 3];
    int key = 0;
    ASSERT_EQ(0, k.IN_SDSCGetSemSeed(name, &key)) << name;
    EXPECT_EQ(uint32_t(key), folded) << name;
  }
  int key = 0;
  EXPECT_EQ(0x0F000002, k.IN_SDSCGetSemSeed(nullptr, &key));
}

// Arguments refused before any card is involved.
TEST(Exports, ArgumentsRefused) {
  API();
  std::vector<char> list(4096);
  // A stated length of 255 is refused even though the buffer itself holds 4096 bytes.
  ULONG len = 255;
  EXPECT_EQ(-1, k.ListDevice(list.data(), &len));
  len = 4096;
  EXPECT_EQ(-1, k.ListDevice(nullptr, &len));
  EXPECT_EQ(-1, k.ListDevice(list.data(), nullptr));

  Bytes packet{0xAA, 0x00, 0x00}, answer(2048);
  ULONG answerLen = 2048;
  EXPECT_EQ(-1, k.TransmitData(1, nullptr, 3, answer.data(), &answerLen));
  EXPECT_EQ(-1, k.TransmitData(1, packet.data(), 0, answer.data(), &answerLen));
  EXPECT_EQ(-1, k.TransmitData(1, packet.data(), 3, nullptr, &answerLen));
  EXPECT_EQ(-1, k.TransmitData(1, packet.data(), 3, answer.data(), nullptr));
  EXPECT_EQ(-1, k.TransmitData(12345, packet.data(), 3, answer.data(), &answerLen));  // no such card

  Bytes buf(16);
  EXPECT_EQ(-1, k.ReadKey(1, nullptr, 0, 16));
  EXPECT_EQ(-1, k.ReadKey(1, buf.data(), -1, 16));
  EXPECT_EQ(-1, k.ReadKey(1, buf.data(), 0, 0));
  EXPECT_EQ(-1, k.WriteKey(1, buf.data(), 0, -16));
  EXPECT_EQ(-1, k.WriteKey(1, nullptr, 0, 16));
  EXPECT_EQ(-1, k.ReadKey(12345, buf.data(), 0, 16));  // no such card

  // Preset to 7 to show that a failed open writes -1 into the handle.
  int handle = 7;
  EXPECT_NE(0, k.OpenDevice(nullptr, &handle));
  EXPECT_EQ(-1, handle);

  Bytes res(2048);
  uint16_t resLen = 0;
  // The key-relate entries report SAR_ codes rather than the -1 returned by the lower-level
  // entries above.
  const int invalid = int(SAR_INVALIDPARAMERR);
  EXPECT_EQ(invalid, k.DoKeyRelate(1, nullptr, 4, res.data(), &resLen, nullptr));
  EXPECT_EQ(invalid, k.DoKeyRelate(1, packet.data(), 0, res.data(), &resLen, nullptr));
  EXPECT_EQ(invalid, k.DoKeyRelateEX(1, packet.data(), 3, nullptr, &resLen, nullptr));
  EXPECT_EQ(invalid, k.DoReadKey(1, nullptr, 0, 4, res.data(), &resLen, nullptr));
  EXPECT_EQ(invalid, k.DoInputKey(1, buf.data(), 0, 4, res.data(), nullptr, nullptr));
  EXPECT_EQ(invalid, k.DoClearKey(1, 0, 4, nullptr, &resLen, nullptr));
}

// A card driven only through the exported middle layer: list, open, one
// packet each way, the key store, answer packets, close.
TEST(Exports, CardThroughTheMiddleLayer) {
  API();
  sdsim::SimOptions o;
  o.variant = "generic";
  o.interface = "iso7816";
  sdsim::SdCardFixture sim(o);

  std::vector<char> list(4096, 0);
  ULONG len = ULONG(list.size());
  int count = k.ListDevice(list.data(), &len);
  ASSERT_GE(count, 1);
  ASSERT_LE(len, list.size());
  std::vector<std::string> names;
  // Names follow each other separated by NUL bytes; the loop advances past each name and its
  // terminator and stops at len or at an empty name.
  for (size_t at = 0; at < len && list[at]; at += names.back().size() + 1) names.emplace_back(list.data() + at);
  EXPECT_EQ(names.size(), size_t(count));
  EXPECT_NE(std::find(names.begin(), names.end(), sim.mount_point()), names.end());

  int h = -1;
  ASSERT_EQ(0, k.OpenDevice(sim.mount_point().c_str(), &h));
  ASSERT_GT(h, 0);

  // Echo command 80 01 00 00 04 DE AD BE EF in a final packet; the card
  // answers the data and 90 00 in a final packet.
  const Bytes packet{0xAA, 0x80, 0x01, 0x00, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF, 0xA7};
  Bytes answer(2048, 0);
  ULONG answerLen = ULONG(answer.size());
  ASSERT_EQ(0, k.TransmitData(h, packet.data(), ULONG(packet.size()), answer.data(), &answerLen))
      << sim.log_text();
  answer.resize(answerLen);
  EXPECT_EQ(answer, (Bytes{0xAA, 0xDE, 0xAD, 0xBE, 0xEF, 0x90, 0x00, 0xB2}));

  // A command the card can only complete by storing bytes in the key store
  // (test applet 0x11: offset, then the bytes): its first answer is the
  // element's store request, which DoKeyRelate serves and completes. The
  // result is the offset and the status word.
  {
    Bytes secret(200);
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = uint8_t(0x31 + i * 5);
    // Lc 208 is the eight-byte big-endian offset 0x3E8, which is 1000, followed by the 200 secret
    // bytes.
    Bytes apdu{0x80, 0x11, 0x00, 0x00, 208, 0, 0, 0, 0, 0, 0, 0x03, 0xE8};
    apdu.insert(apdu.end(), secret.begin(), secret.end());
    // The final packet built by hand: AA, the APDU, then the XOR of every APDU byte.
    Bytes store{0xAA};
    uint8_t x = 0;
    for (uint8_t b : apdu) {
      store.push_back(b);
      x ^= b;
    }
    store.push_back(x);
    Bytes request(2048);
    ULONG requestLen = ULONG(request.size());
    ASSERT_EQ(0, k.TransmitData(h, store.data(), ULONG(store.size()), request.data(), &requestLen));
    ASSERT_GE(requestLen, 19u);
    ASSERT_EQ(request[0], 0x55);  // the element asks the host to store
    uint64_t offset = 0;
    uint32_t length = 0;
    int type = -9;
    ASSERT_EQ(0, k.GetKeyOffsetLen(request.data(), uint16_t(requestLen), &offset, &length, &type));
    EXPECT_EQ(offset, 1000u);
    EXPECT_EQ(length, 200u);
    EXPECT_EQ(type, 2);
    Bytes out(8192);
    uint16_t outLen = 0;
    // Serving the request stores the bytes and completes the command; the card then answers with
    // the offset and 90 00, as checked next.
    ASSERT_EQ(0, k.DoKeyRelate(h, request.data(), int(requestLen), out.data(), &outLen, nullptr));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), (Bytes{0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0x90, 0x00}));
    Bytes stored(200);
    ASSERT_EQ(0, k.ReadKey(h, stored.data(), 1000, 200));
    EXPECT_EQ(stored, secret);
  }

  // Key store: a base pattern over four blocks, then a range across a block
  // boundary written over it; everything else stays.
  Bytes base(2000), patch(700);
  for (size_t i = 0; i < base.size(); ++i) base[i] = uint8_t(i * 7 + 3);
  for (size_t i = 0; i < patch.size(); ++i) patch[i] = uint8_t(0xA0 ^ (i * 11));
  ASSERT_EQ(0, k.WriteKey(h, base.data(), 0, int64_t(base.size())));
  // The patch covers bytes 470 to 1169, the middle of the base; the bytes before and after it must
  // keep the base pattern.
  ASSERT_EQ(0, k.WriteKey(h, patch.data(), 470, int64_t(patch.size())));
  Bytes expected = base;
  std::copy(patch.begin(), patch.end(), expected.begin() + 470);
  Bytes back(base.size());
  ASSERT_EQ(0, k.ReadKey(h, back.data(), 0, int64_t(back.size())));
  EXPECT_EQ(back, expected);
  // Fills bytes 959 to 961 with 0x5C, so byte 958 read back must keep the patched value while 959
  // and 960 change.
  ASSERT_EQ(0, k.ClearKey(h, 0x5C, 959, 3));
  Bytes three(3);
  ASSERT_EQ(0, k.ReadKey(h, three.data(), 958, 3));
  EXPECT_EQ(three, (Bytes{expected[958], 0x5C, 0x5C}));

  // Answer packets handed to the interpreter: a final one gives its payload,
  // a buffer too short for it is refused with the length needed, an
  // unknown marker is refused.
  const Bytes final{0xAA, 0x01, 0x02, 0x90, 0x00, 0x93};
  Bytes res(8192, 0);
  uint16_t resLen = 0;
  // XOR of 01, 02, 90, 00 is 93, so the packet's check byte matches and the payload comes back
  // without marker or check byte.
  ASSERT_EQ(0, k.DoKeyRelate(h, final.data(), int(final.size()), res.data(), &resLen, nullptr));
  EXPECT_EQ(Bytes(res.begin(), res.begin() + resLen), (Bytes{0x01, 0x02, 0x90, 0x00}));
  resLen = 3;
  // A three-byte buffer is short of the four payload bytes; resLen is set to the four bytes
  // needed.
  EXPECT_EQ(int(SAR_BUFFER_TOO_SMALL), k.DoKeyRelate(h, final.data(), int(final.size()), res.data(), &resLen, nullptr));
  EXPECT_EQ(resLen, 4);
  const Bytes unknown{0x42, 0x90, 0x00, 0x90};
  resLen = 0;
  EXPECT_EQ(int(SAR_UNKNOWNERR), k.DoKeyRelate(h, unknown.data(), int(unknown.size()), res.data(), &resLen, nullptr));
  // A key-store request for zero bytes is refused before anything is sent.
  const Bytes zero{0x55, 0x80, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0, 0, 0, 0, 0x93};
  // Bytes 6 to 13 make offset 256 and bytes 14 to 17 make length 0; the zero length alone is
  // refused.
  EXPECT_EQ(0x0A000056, k.DoKeyRelateEX(h, zero.data(), int(zero.size()), res.data(), &resLen, nullptr));

  EXPECT_EQ(0, k.CloseDevice(h));
  // The handle is gone: nothing more reaches the card through it.
  Bytes again(2048);
  answerLen = 2048;
  // After CloseDevice the same handle number is refused by both transmit and key-store reads.
  EXPECT_EQ(-1, k.TransmitData(h, packet.data(), ULONG(packet.size()), again.data(), &answerLen));
  EXPECT_EQ(-1, k.ReadKey(h, back.data(), 0, 16));
}

}  // namespace
