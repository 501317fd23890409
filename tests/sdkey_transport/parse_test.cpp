// Request images of the multi-sector forms, every poller's reading of answer
// sectors, the interface mapping and the mount-line parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sdsc_internal.h"

using namespace kestrel;
using Bytes = std::vector<uint8_t>;

namespace {

// Byte i is (i * 5 + 1) mod 256, so a byte that lands in the wrong place shows up as a mismatch.
Bytes apduOf(size_t n) {
  Bytes a(n);
  for (size_t i = 0; i < n; ++i) a[i] = uint8_t(i * 5 + 1);
  return a;
}

// Frame 7 and pid 4242 match answerSector's defaults, so a sector built with defaults passes the
// identity checks.
PollExpect expect(uint16_t frame = 7, uint32_t pid = 4242) {
  PollExpect e;
  e.frame = frame;
  e.pid = pid;
  e.secureElement = true;
  return e;
}

// One answer sector of a multi-sector form.
Bytes answerSector(uint8_t state, uint16_t frame = 7, uint32_t pid = 4242, uint8_t flags = 0x84) {
  // Marker at 0-15, flags at 18, state at 19, frame big-endian at 22-23, pid in host order at
  // 24-27. The length field at 20-21 and the data are left zero for callers to fill.
  Bytes s(512, 0);
  std::memcpy(s.data(), kResponseMarker, 16);
  s[18] = flags;
  s[19] = state;
  putBe16(s.data() + 22, frame);
  putHostU32(s.data() + 24, pid);
  return s;
}

}  // namespace

// Each case gives the APDU length n, the image size in sectors, and the big-endian length field
// expected at bytes 20-21 of each sector; an empty list skips that check.
TEST(MultiRWRequest, PartsAndLengthFields) {
  struct Case {
    uint32_t n;
    size_t sectors;
    std::vector<uint16_t> fields;
  } cases[] = {
      {5, 2, {9, 9}},                 // one part, sent with a header-only sector
      {252, 2, {0x0100, 0x0100}},     // n + 4 = 256: still one part
      {253, 2, {0x0100, 0x0001}},     // two parts
      {508, 2, {0x0100, 0x0100}},     // last part full: 0x0100
      {1000, 4, {0x0100, 0x0100, 0x0100, 0x00EC}},
      {4092, 16, {}},
  };
  for (const Case& c : cases) {
    Bytes apdu = apduOf(c.n);
    std::vector<uint8_t> img = buildMultiRWRequest(apdu.data(), c.n, 0x1234, 99);
    ASSERT_EQ(img.size(), c.sectors * 512) << c.n;
    Bytes stream;
    // The carried stream is 9F, two length bytes, then the APDU: n + 3 bytes. The part count
    // rounds n + 4 up to 256, e.g. n = 1000 gives 1004, which is 4 parts, and n = 253 gives 257,
    // which is 2.
    size_t parts = (c.n + 4 + 255) / 256;
    for (size_t k = 0; k < c.sectors; ++k) {
      const uint8_t* s = img.data() + k * 512;
      EXPECT_EQ(0, std::memcmp(s, kRequestMarker, 16));
      EXPECT_EQ(s[16], 0x01);
      EXPECT_EQ(s[17], 0xC0);
      EXPECT_EQ(s[19], 0x00);
      EXPECT_EQ(be16(s + 22), 0x1234);
      EXPECT_EQ(hostU32(s + 24), 99u);
      if (!c.fields.empty()) {
        EXPECT_EQ(be16(s + 20), c.fields[k]) << c.n << " sector " << k;
      }
      if (k < parts) {
        // Each part carries up to 256 bytes from offset 256 of its sector. For n = 1000 the last
        // part takes 1003 - 768 = 235 bytes, and its field 0x00EC = 236.
        size_t take = std::min<size_t>(256, c.n + 3 - 256 * k);
        stream.insert(stream.end(), s + 256, s + 256 + take);
        // The last part's length field is one more than its bytes.
        if (k + 1 == parts) {
          // For n = 508 the last part takes 255 bytes, and its field 0x0100 is 256.
          EXPECT_EQ(be16(s + 20) == 0x0100 ? 256u : be16(s + 20), take + 1) << c.n;
        }
      }
    }
    ASSERT_GE(stream.size(), 3u);
    // The reassembled stream must be 9F, then n + 1 big-endian, then the unchanged APDU.
    EXPECT_EQ(stream[0], 0x9F);
    EXPECT_EQ(be16(stream.data() + 1), c.n + 1);
    EXPECT_EQ(Bytes(stream.begin() + 3, stream.end()), apdu) << c.n;
  }
}

// k = n mod 4 prefix bytes end the 32-byte header, and the other 3 - k prefix bytes and the APDU
// follow from byte 32. T = n + 4 - k is split into parts of 480 per sector.
TEST(SG2280Request, PrefixSharesTheHeaderByLengthModFour) {
  for (uint32_t n : {4u, 5u, 6u, 7u, 477u, 478u, 479u, 480u, 1500u, 4092u}) {
    Bytes apdu = apduOf(n);
    std::vector<uint8_t> img = buildSG2280Request(apdu.data(), n, 3, 77);
    uint32_t k = n % 4;
    uint32_t t = n + 4 - k;
    // For example, n = 477 has k = 1 and T = 480, one part. n = 480 has k = 0 and T = 484, so two
    // parts, the second with field 4 and 3 carried bytes.
    size_t parts = (t + 479) / 480;
    ASSERT_EQ(img.size(), parts * 512) << n;
    const uint8_t prefix[3] = {0x9F, uint8_t((n + 1) >> 8), uint8_t(n + 1)};
    Bytes data;
    for (size_t p = 0; p < parts; ++p) {
      const uint8_t* s = img.data() + p * 512;
      // The k prefix bytes end the header of every sector.
      EXPECT_EQ(0, std::memcmp(s + 32 - k, prefix, k)) << n;
      uint16_t field = be16(s + 20);
      EXPECT_EQ(field, p + 1 < parts ? 480 : t - 480 * (parts - 1)) << n;
      // Every part but the last carries 480 bytes. The last carries one byte fewer than its field:
      // for n = 477 the field is 480, carrying 2 prefix bytes and 477 APDU bytes.
      size_t carried = p + 1 < parts ? 480 : field - 1u;
      data.insert(data.end(), s + 32, s + 32 + carried);
    }
    // The data bytes are the prefix bytes that did not fit in the header, then the APDU.
    Bytes expected(prefix + k, prefix + 3);
    expected.insert(expected.end(), apdu.begin(), apdu.end());
    EXPECT_EQ(data, expected) << n;
  }
  // n mod 4 = 3: the whole prefix in bytes 29-31, the APDU from byte 32.
  Bytes apdu = apduOf(7);
  std::vector<uint8_t> img = buildSG2280Request(apdu.data(), 7, 3, 77);
  EXPECT_EQ(img[29], 0x9F);
  EXPECT_EQ(be16(img.data() + 30), 8);
  EXPECT_EQ(0, std::memcmp(img.data() + 32, apdu.data(), 7));
}

TEST(WXTRequest, PaddingAndReversedGroups) {
  for (uint32_t n : {4u, 5u, 6u, 7u, 8u, 8208u}) {
    Bytes apdu = apduOf(n);
    std::vector<uint8_t> img = buildWXTRequest(apdu.data(), n, 9, 5);
    // The padding runs from 1 to 4 bytes, never 0: n = 8 gets 4 pad bytes, and each pad byte holds
    // the pad count.
    uint32_t pad = 4 - n % 4;
    // The 32-byte header plus the padded data, rounded up to 512: n = 8208 gives 8244 bytes, so 17
    // sectors.
    ASSERT_EQ(img.size(), (32 + n + pad + 511) / 512 * 512) << n;
    EXPECT_EQ(be16(img.data() + 30), n + pad);
    Bytes padded = apdu;
    padded.insert(padded.end(), pad, uint8_t(pad));
    // Each 4-byte group is reversed: padded byte j lands at 32 + (j rounded down to 4) + 3 - (j
    // mod 4), so byte 0 goes to 35 and byte 3 to 32.
    for (size_t j = 0; j < padded.size(); ++j)
      ASSERT_EQ(img[32 + (j & ~size_t(3)) + 3 - (j & 3)], padded[j]) << n << " byte " << j;
    // Only the first sector carries a marker.
    if (img.size() > 512) {
      EXPECT_NE(0, std::memcmp(img.data() + 512, kRequestMarker, 16));
    }
  }
}

TEST(SpiPayload, LayoutAndCommandCode) {
  // Every byte travels: FF, the first five, 00, then bytes 5 onward; the
  // code follows the case of the command, inside a final packet from the
  // packet's byte 5 (its P3), not byte 4.
  struct Case {
    Bytes apdu;
    uint8_t code;
    // Always the APDU length plus 2, for the leading FF and the inserted 00.
    size_t length;
  } cases[] = {
      {{0x00, 0x84, 0x00, 0x00, 0x08}, 0x46, 7},       // case 2: data expected
      {{0x00, 0xA4, 0x00, 0x00, 0x00}, 0x45, 7},
      {{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}, 0x45, 9},
      {{0x00, 0xA4, 0x04, 0x00, 0x01, 0x3F, 0x00}, 0x46, 9},  // longer than 5 + P3
      // AA | 80 01 00 02 | 03 11 22 33 | LRC: P2 = 2 would call it case 4,
      // the command's own P3 = 3 says case 3.
      {{0xAA, 0x80, 0x01, 0x00, 0x02, 0x03, 0x11, 0x22, 0x33, 0x80}, 0x45, 12},
      // AA | 80 84 00 00 08 | LRC: case 2 inside a packet.
      {{0xAA, 0x80, 0x84, 0x00, 0x00, 0x08, 0x0C}, 0x46, 9},
      {{0x55, 0x90, 0x00, 0x90}, 0x46, 6},               // key-store reply
      {{0xAB, 0x00}, 0x46, 4},                           // next answer piece
  };
  for (const Case& c : cases) {
    uint8_t code = 0;
    std::vector<uint8_t> p = buildSpiPayload(c.apdu.data(), uint32_t(c.apdu.size()), &code);
    EXPECT_EQ(code, c.code);
    ASSERT_EQ(p.size(), c.length);
    // For an APDU shorter than five bytes, head is its whole length: AB 00 gives FF AB 00 00, with
    // nothing after.
    size_t head = std::min<size_t>(c.apdu.size(), 5);
    EXPECT_EQ(p[0], 0xFF);
    EXPECT_EQ(0, std::memcmp(p.data() + 1, c.apdu.data(), head));
    EXPECT_EQ(p[1 + head], 0x00);
    EXPECT_EQ(Bytes(p.begin() + long(head) + 2, p.end()), Bytes(c.apdu.begin() + long(head), c.apdu.end()));
  }
}

// Each case sets state, flags, frame and pid, and gives the result expected. A frame mismatch (8
// against 7) fails alone but is accepted when retry is set.
TEST(Pollers, SingleSectorStatesAndChecks) {
  struct Case {
    uint8_t state;
    uint8_t flags;
    uint16_t frame;
    uint32_t pid;
    bool retry;
    int expected;
  } cases[] = {
      {0x60, 0x81, 7, 4242, false, kNotReady},
      {0xC1, 0x81, 7, 4242, false, 0x0F00000B},
      {0xE3, 0x81, 7, 4242, false, 0x0FF000E3},
      {0x00, 0x01, 7, 4242, false, 0x0F000006},
      {0x00, 0x81, 7, 1111, false, 0x0F000008},
      {0x00, 0x81, 8, 4242, false, 0x0F000008},
      {0x00, 0x81, 8, 4242, true, 0},
      {0x00, 0x81, 7, 4242, false, 0},
  };
  for (const Case& c : cases) {
    Bytes s = answerSector(c.state, c.frame, c.pid, c.flags);
    // Length 3 with AA 90 00 at byte 32. On success, len must be 3 and the type 2, the same as
    // mapAnswerType(0x81, true).
    putBe16(s.data() + 20, 3);
    s[32] = 0xAA;
    s[33] = 0x90;
    s[34] = 0x00;
    PollExpect e = expect();
    e.retry = c.retry;
    uint8_t out[8];
    uint32_t len = 0;
    uint64_t type = 0;
    EXPECT_EQ(c.expected, scanSingleSector(s.data(), e, out, sizeof out, &len, &type)) << int(c.state);
    if (c.expected == 0) {
      EXPECT_EQ(len, 3u);
      EXPECT_EQ(type, 2u);
    }
  }
  // A length the sector cannot hold, or the caller's buffer cannot, is refused.
  Bytes s = answerSector(0, 7, 4242, 0x81);
  // 481 is one more than the 480 bytes that follow the 32-byte header in a sector.
  putBe16(s.data() + 20, 481);
  uint8_t out[600];
  uint32_t len = 0;
  EXPECT_EQ(0x0F000002, scanSingleSector(s.data(), expect(), out, sizeof out, &len, nullptr));
  putBe16(s.data() + 20, 100);
  // A 99-byte buffer for a 100-byte answer is refused, yet len still reports the 100 bytes needed.
  EXPECT_EQ(0x0F000004, scanSingleSector(s.data(), expect(), out, 99, &len, nullptr));
  EXPECT_EQ(len, 100u);
}

TEST(Pollers, MultiRWGathersPartsInOrder) {
  // The first part carries 9F and the total before 253 data bytes. Byte 20 set to 2 and 3 numbers
  // the later parts, which carry 256 and 191 bytes.
  uint32_t total = 700;  // parts: 253 + 256 + 191
  Bytes data = apduOf(total);
  std::vector<Bytes> parts(3, answerSector(0));
  parts[0][256] = 0x9F;
  putBe16(parts[0].data() + 257, total);
  std::memcpy(parts[0].data() + 259, data.data(), 253);
  parts[1][20] = 2;
  std::memcpy(parts[1].data() + 256, data.data() + 253, 256);
  parts[2][20] = 3;
  std::memcpy(parts[2].data() + 256, data.data() + 509, 191);
  // A busy sector first, then part 2 before part 1 in sector order.
  Bytes buf = answerSector(0x60);
  auto add = [&](const Bytes& s) { buf.insert(buf.end(), s.begin(), s.end()); };
  add(parts[0]);
  add(parts[2]);
  add(parts[1]);
  add(parts[2]);
  // Zero-filled up to the 16-sector buffer the poller is given.
  buf.resize(16 * 512, 0);
  Bytes out(4096);
  uint32_t len = 0;
  bool busy = false;
  // busy must report the 0x60 sector. Part 3 appears twice and out of order, yet the data must
  // come back in part order.
  ASSERT_EQ(0, scanMultiRW(buf.data(), buf.size(), expect(), out.data(), uint32_t(out.size()), &len, &busy));
  EXPECT_TRUE(busy);
  ASSERT_EQ(len, total);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + total), data);
  // Without its last part the answer is not ready.
  Bytes partial(buf.begin(), buf.begin() + 3 * 512);
  partial.resize(16 * 512, 0);
  EXPECT_EQ(kNotReady, scanMultiRW(partial.data(), partial.size(), expect(), out.data(), 4096, &len, &busy));
  // An answer longer than the buffer is refused before anything is copied.
  EXPECT_EQ(0x0F000004, scanMultiRW(buf.data(), buf.size(), expect(), out.data(), 699, &len, &busy));
  // Another process's answer.
  Bytes foreign = buf;
  // The pid is changed only in the sector that holds part 1, and the code is the same 0x0F000008 a
  // single sector gives for a wrong pid.
  putHostU32(foreign.data() + 512 + 24, 1);
  EXPECT_EQ(0x0F000008, scanMultiRW(foreign.data(), foreign.size(), expect(), out.data(), 4096, &len, &busy));
}

TEST(Pollers, SG2280AndWXTAnswers) {
  // 1000 bytes over three sectors of 480: 480, 480 and 40. The first sector has 9F and the total
  // in bytes 29-31, and byte 20 numbers the others.
  uint32_t total = 1000;
  Bytes data = apduOf(total);
  Bytes buf;
  for (uint32_t k = 0; k < 3; ++k) {
    Bytes s = answerSector(0);
    if (k == 0) {
      s[29] = 0x9F;
      putBe16(s.data() + 30, total);
    } else {
      s[20] = uint8_t(k + 1);
    }
    size_t take = std::min<size_t>(480, total - 480 * k);
    std::memcpy(s.data() + 32, data.data() + 480 * k, take);
    buf.insert(buf.end(), s.begin(), s.end());
  }
  buf.resize(5 * 512, 0);
  Bytes out(4096);
  uint32_t len = 0;
  bool busy = false;
  ASSERT_EQ(0, scanMultiRW_SG2280(buf.data(), buf.size(), expect(), out.data(), 4096, &len, &busy));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), data);
  // A sector without its own marker does not count.
  Bytes unmarked = buf;
  // Offset 1024 is the third sector, so the last part no longer counts.
  std::memset(unmarked.data() + 1024, 0, 16);
  EXPECT_EQ(kNotReady, scanMultiRW_SG2280(unmarked.data(), unmarked.size(), expect(), out.data(), 4096, &len, &busy));

  // WXT: groups of four reversed; exactly L bytes, never L rounded up.
  Bytes w = answerSector(0);
  // 17 sectors, length 6 at bytes 30-31. Reversing the groups gives 1 2 3 4 and 5 6 DD EE, and
  // only the first 6 bytes may be copied, which the 0x77 guard at small[6] checks.
  w.resize(17 * 512, 0);
  putBe16(w.data() + 30, 6);
  const uint8_t groups[8] = {4, 3, 2, 1, 0xEE, 0xDD, 6, 5};
  std::memcpy(w.data() + 32, groups, 8);
  uint8_t small[6 + 4];
  std::memset(small, 0x77, sizeof small);
  ASSERT_EQ(0, scanMultiRW_WXT(w.data(), w.size(), expect(), small, 6, &len));
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(Bytes(small, small + 6), (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(small[6], 0x77);
  // A length of 0xFFFF exceeds the 17-sector image and gets 0x0F000002, not the buffer-size code
  // 0x0F000004.
  putBe16(w.data() + 30, 0xFFFF);
  EXPECT_EQ(0x0F000002, scanMultiRW_WXT(w.data(), w.size(), expect(), out.data(), 4096, &len));
  // State 0x60 makes the poller report not ready, as with a single sector.
  w[19] = 0x60;
  EXPECT_EQ(kNotReady, scanMultiRW_WXT(w.data(), w.size(), expect(), out.data(), 4096, &len));
}

// For each flags byte: card state, answer type with a secure element, and answer type without one.
// They differ only for 0x25 (0x21 against 0x20). Flags 0x00, 0x02 and 0x85 give state 0 and type
// 1.
TEST(InterfaceMapping, StateAndAnswerRows) {
  struct Case {
    uint8_t flags;
    uint64_t state, secureElement, control;
  } cases[] = {
      {0x80, 1, 1, 1}, {0x00, 0, 1, 1}, {0x81, 2, 2, 2}, {0x02, 0, 1, 1}, {0x83, 3, 3, 3},
      {0x96, 0x14, 0x14, 0x14}, {0x25, 0x20, 0x21, 0x20}, {0x85, 0, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mapCardStateType(c.flags), c.state) << std::hex << int(c.flags);
    EXPECT_EQ(mapAnswerType(c.flags, true), c.secureElement) << std::hex << int(c.flags);
    EXPECT_EQ(mapAnswerType(c.flags, false), c.control) << std::hex << int(c.flags);
  }
}

// A line is accepted only with a /dev/ device, a vfat, fuse.vfat or msdos type, and no comma in
// the device. A mount point may hold spaces, and \040 decodes to a space. "fat" in an option or a
// path does not count.
TEST(MountLines, FatMountsOnly) {
  struct Case {
    const char* line;
    bool accepted;
    const char* device;
    const char* mountPoint;
  } cases[] = {
      {"/dev/sdb1 on /media/card type vfat (rw,relatime,fmask=0022)\n", true, "/dev/sdb1", "/media/card"},
      {"/dev/sdsim-1 on /tmp/x/m type fuse.vfat (rw,nosuid)", true, "/dev/sdsim-1", "/tmp/x/m"},
      {"/dev/sdc on /media/old type msdos (rw)", true, "/dev/sdc", "/media/old"},
      {"/dev/sdd1 on /media/My Card type vfat (rw)", true, "/dev/sdd1", "/media/My Card"},
      {"/dev/sde1 on /media/a\\040b type vfat (rw)", true, "/dev/sde1", "/media/a b"},
      {"/dev/sda1 on /mnt/fatdisk type ext4 (rw)", false, "", ""},
      {"/dev/fat0 on /data type xfs (rw)", false, "", ""},
      {"tmpfs on /run type tmpfs (rw,fat)", false, "", ""},
      {"card on /media/x type vfat (rw)", false, "", ""},
      {"/dev/a,b on /media/x type vfat (rw)", false, "", ""},
      {"garbage without fields", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string dev, mnt;
    EXPECT_EQ(c.accepted, parseMountLine(c.line, &dev, &mnt)) << c.line;
    if (c.accepted) {
      EXPECT_EQ(dev, c.device);
      EXPECT_EQ(mnt, c.mountPoint);
    }
  }
  // A 5000-character mount point is refused rather than cut short.
  std::string longPoint = "/dev/sdb1 on /" + std::string(5000, 'm') + " type vfat (rw)";
  std::string dev, mnt;
  EXPECT_FALSE(parseMountLine(longPoint, &dev, &mnt));
}
