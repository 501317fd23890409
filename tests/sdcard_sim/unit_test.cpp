// The secure element's framing, the test applet, option parsing and the
// command-file search in disk images, without mounting anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "config.h"
#include "fat_locate.h"
#include "secure_element.h"
#include "test_applet.h"

using sdsim::Bytes;

namespace {

Bytes pkt(std::uint8_t marker, const Bytes& payload) { return sdsim::make_packet(marker, payload); }
// Strips the leading marker and the trailing check byte, so the packet must hold at least two
// bytes.
Bytes payload_of(const Bytes& p) { return Bytes(p.begin() + 1, p.end() - 1); }
// Reads the last two bytes big-endian, so a buffer ending 90 00 gives 0x9000.
std::uint16_t sw(const Bytes& answer) {
  return static_cast<std::uint16_t>((answer[answer.size() - 2] << 8) | answer.back());
}

// Each test gets a fresh element around a TestApplet, powered on before the first exchange.
class Element : public ::testing::Test {
 protected:
  sdsim::SecureElement se{std::make_unique<sdsim::TestApplet>()};
  void SetUp() override { se.power_on(); }
};

// The 480 passed here is the packet size of the form; process 7 is arbitrary. The answer frames
// the echoed data and 90 00 as marker AA, payload, then a check byte that is the XOR of the
// payload, so 3 data bytes give 1 + 5 + 1 = 7 bytes.
TEST_F(Element, EchoAnswerIsFinalPacketWithCorrectLrc) {
  const Bytes apdu = {0x80, 0x01, 0x00, 0x00, 0x03, 0xA1, 0xB2, 0xC3};
  Bytes out = se.exchange(7, pkt(0xAA, apdu), 480);
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(payload_of(out), (Bytes{0xA1, 0xB2, 0xC3, 0x90, 0x00}));
  EXPECT_EQ(out.back(), 0xA1 ^ 0xB2 ^ 0xC3 ^ 0x90 ^ 0x00);
}

// P1-P2 of 0x03E8 asks for 1000 bytes, giving 1002 with the status word. Each 480-byte packet
// carries 478 of them, so two AB pieces hold 956 bytes and the final AA packet holds the last 46.
TEST_F(Element, LongAnswerComesInPiecesOfTheFormsSize) {
  // 1000 bytes + SW through a form carrying 480-byte packets: pieces of 478.
  Bytes out = se.exchange(7, pkt(0xAA, {0x80, 0x02, 0x03, 0xE8}), 480);
  Bytes all;
  int pieces = 0;
  // AB marks a piece with more to follow. The host asks for the next one with the bare two-byte
  // packet AB 00, which carries no check byte.
  while (out[0] == 0xAB) {
    ASSERT_EQ(out.size(), 480u);
    Bytes p = payload_of(out);
    all.insert(all.end(), p.begin(), p.end());
    ++pieces;
    out = se.exchange(7, Bytes{0xAB, 0x00}, 480);
  }
  ASSERT_EQ(out[0], 0xAA);
  Bytes p = payload_of(out);
  all.insert(all.end(), p.begin(), p.end());
  EXPECT_EQ(pieces, 2);
  ASSERT_EQ(all.size(), 1002u);
  // The test stops at the first wrong byte and reports its index.
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(all[i], sdsim::TestApplet::long_answer_byte(i)) << i;
  EXPECT_EQ(sw(all), 0x9000);
  // Nothing left: a further request for a piece is refused.
  EXPECT_EQ(sw(payload_of(se.exchange(7, Bytes{0xAB, 0x00}, 480))), sdsim::kSwNothingPending);
}

// 4500 is 0x1194, so the extended head is 80 01 00 00 00 11 94. The 4507-byte APDU is sent as 2023
// and 2000 bytes under marker AB, then a final 484 bytes under AA.
TEST_F(Element, MultiPackageCommandIsAcknowledgedAndReassembled) {
  Bytes data(4500);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
  Bytes apdu = {0x80, 0x01, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(data.size() >> 8),
                static_cast<std::uint8_t>(data.size())};
  apdu.insert(apdu.end(), data.begin(), data.end());
  // 7-byte head + 2016 bytes, then 2000, then the rest as the final package.
  Bytes first(apdu.begin(), apdu.begin() + 7 + 2016);
  Bytes mid(apdu.begin() + 7 + 2016, apdu.begin() + 7 + 2016 + 2000);
  Bytes last(apdu.begin() + 7 + 2016 + 2000, apdu.end());
  // Each non-final package is acknowledged with the bare packet AB 00 rather than an answer.
  EXPECT_EQ(se.exchange(9, pkt(0xAB, first), 2048), (Bytes{0xAB, 0x00}));
  EXPECT_EQ(se.exchange(9, pkt(0xAB, mid), 2048), (Bytes{0xAB, 0x00}));
  // Another process's command in between does not disturb the assembly.
  Bytes other = se.exchange(10, pkt(0xAA, {0x80, 0x01, 0x00, 0x00, 0x01, 0x55}), 2048);
  EXPECT_EQ(payload_of(other), (Bytes{0x55, 0x90, 0x00}));
  Bytes out = se.exchange(9, pkt(0xAA, last), 2048);
  Bytes all;
  // The 4502-byte answer comes back in as many AB pieces as the 2048-byte form needs; the loop
  // gathers them all before the final AA packet.
  while (out[0] == 0xAB) {
    Bytes p = payload_of(out);
    all.insert(all.end(), p.begin(), p.end());
    out = se.exchange(9, Bytes{0xAB, 0x00}, 2048);
  }
  Bytes p = payload_of(out);
  all.insert(all.end(), p.begin(), p.end());
  ASSERT_EQ(all.size(), data.size() + 2);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), all.begin()));
  EXPECT_EQ(sw(all), 0x9000);
}

// Lc 11 covers an 8-byte offset of 0x1E0 and 3 data bytes. Instead of an answer, the element emits
// a request under marker 55 with kind DB, the offset, a 4-byte length and the data.
TEST_F(Element, KeyStoreRequestsCarryOffsetLengthAndData) {
  // Store: the request packet carries kind 0xDB, offset, length and the bytes.
  Bytes store = {0x80, 0x11, 0x00, 0x00, 11, 0, 0, 0, 0, 0, 0, 0x01, 0xE0, 0xDE, 0xAD, 0xBF};
  Bytes req = se.exchange(3, pkt(0xAA, store), 2048);
  // The count is marker, 17 bytes of head up to the length field, 3 data bytes and the check byte.
  ASSERT_EQ(req.size(), 1u + 17 + 3 + 1);
  EXPECT_EQ(req[0], 0x55);
  EXPECT_EQ(req[1], 0x80);
  EXPECT_EQ(req[2], 0xDB);
  EXPECT_EQ(Bytes(req.begin() + 6, req.begin() + 14), (Bytes{0, 0, 0, 0, 0, 0, 0x01, 0xE0}));
  EXPECT_EQ(Bytes(req.begin() + 14, req.begin() + 18), (Bytes{0, 0, 0, 3}));
  EXPECT_EQ(Bytes(req.begin() + 18, req.begin() + 21), (Bytes{0xDE, 0xAD, 0xBF}));
  // The check byte covers everything between the marker and itself.
  EXPECT_EQ(req.back(), sdsim::lrc(std::span<const std::uint8_t>(req).subspan(1, req.size() - 2)));
  // The host confirms with 55 90 00 90; the element ends with 90 00.
  EXPECT_EQ(se.exchange(3, Bytes{0x55, 0x90, 0x00, 0x90}, 2048), pkt(0xAA, {0x90, 0x00}));

  // Read: the element keeps what the host sends and gives it out later.
  Bytes read = {0x80, 0x10, 0x00, 0x00, 12, 0, 0, 0, 0, 0, 0, 0x01, 0xE0, 0, 0, 0, 3};
  // Lc 12 is the 8-byte offset plus a 4-byte length of 3, and the request kind becomes 0x12. The
  // host's 55 reply is kept, and INS 0x13 later hands it out with 90 00.
  req = se.exchange(3, pkt(0xAA, read), 2048);
  ASSERT_EQ(req[2], 0x12);
  EXPECT_EQ(se.exchange(3, pkt(0x55, {0x11, 0x22, 0x33}), 2048), pkt(0xAA, {0x90, 0x00}));
  Bytes last = se.exchange(3, pkt(0xAA, {0x80, 0x13, 0x00, 0x00}), 2048);
  EXPECT_EQ(payload_of(last), (Bytes{0x11, 0x22, 0x33, 0x90, 0x00}));
  // A read reply of the wrong length is refused.
  se.exchange(3, pkt(0xAA, read), 2048);
  // The reply holds 1 byte where 3 were asked, so the element answers 67 00.
  EXPECT_EQ(se.exchange(3, pkt(0x55, {0x11}), 2048), pkt(0xAA, {0x67, 0x00}));
}

// Every malformed packet gets a 4-byte AA answer: marker, status word, check byte. In the bad-LRC
// case, 80 01 00 00 XOR to 0x81 but the packet ends in 00.
TEST_F(Element, FramingErrorsAnswerDistinctStatusWords) {
  struct Case {
    const char* what;
    Bytes packet;
    std::uint16_t sw;
  } cases[] = {
      {"bad LRC", {0xAA, 0x80, 0x01, 0x00, 0x00, 0x00}, sdsim::kSwBadLrc},
      {"unknown marker", pkt(0x42, {0x80, 0x01, 0x00, 0x00}), sdsim::kSwBadMarker},
      {"key-store reply with nothing pending", pkt(0x55, {0x90, 0x00}), sdsim::kSwNothingPending},
      {"piece request with nothing pending", {0xAB, 0x00}, sdsim::kSwNothingPending},
      {"first package shorter than its head", pkt(0xAB, {0x80, 0x01, 0x00}), sdsim::kSwBadPacket},
      {"one-byte packet", {0xAA}, sdsim::kSwBadPacket},
  };
  // All cases share process 1 on the same element, one after another.
  for (const auto& c : cases) {
    Bytes out = se.exchange(1, c.packet, 2048);
    ASSERT_EQ(out.size(), 4u) << c.what;
    EXPECT_EQ(out[0], 0xAA) << c.what;
    EXPECT_EQ(sw(payload_of(out)), c.sw) << c.what;
  }
}

// Drives the applet without framing. INS 0x30 returns P1-P2 as the status, and INS 0x20 hands its
// data out as a raw packet. Class 00 gives 6E 00, unknown INS 77 gives 6D 00, and Lc 5 with only 2
// data bytes gives 67 00.
TEST(TestApplet, StatusAndRawPacketCommands) {
  sdsim::TestApplet a;
  auto st = a.process(1, Bytes{0x80, 0x30, 0x63, 0xC2});
  EXPECT_EQ(st.bytes, (Bytes{0x63, 0xC2}));
  auto raw = a.process(1, Bytes{0x80, 0x20, 0, 0, 3, 0x42, 0x01, 0x01});
  EXPECT_EQ(raw.kind, sdsim::AppletStep::Kind::RawPacket);
  EXPECT_EQ(raw.bytes, (Bytes{0x42, 0x01, 0x01}));
  EXPECT_EQ(a.process(1, Bytes{0x00, 0x01, 0, 0}).bytes, (Bytes{0x6E, 0x00}));
  EXPECT_EQ(a.process(1, Bytes{0x80, 0x77, 0, 0}).bytes, (Bytes{0x6D, 0x00}));
  EXPECT_EQ(a.process(1, Bytes{0x80, 0x01, 0, 0, 5, 1, 2}).bytes, (Bytes{0x67, 0x00}));
  // Extended length: byte 4 = 0, length in bytes 5-6.
  auto ext = a.process(1, Bytes{0x80, 0x01, 0, 0, 0, 0, 2, 0xAB, 0xCD});
  EXPECT_EQ(ext.bytes, (Bytes{0xAB, 0xCD, 0x90, 0x00}));
}

// A spec is a kind followed by comma-separated key=value pairs, and count=inf maps to -1. Each of
// the bad specs must throw invalid_argument: empty, unknown kind, the listed state values,
// negative polls, unknown scope, and a key without a value.
TEST(Options, FaultSpecifications) {
  auto f = sdsim::parse_fault("error,state=0xC1,count=2,skip=1,scope=control");
  EXPECT_EQ(f.kind, sdsim::FaultKind::Error);
  EXPECT_EQ(f.state, 0xC1);
  EXPECT_EQ(f.count, 2);
  EXPECT_EQ(f.skip, 1u);
  EXPECT_EQ(f.scope, sdsim::Scope::Control);
  EXPECT_EQ(sdsim::parse_fault("busy,polls=7,count=inf").count, -1);
  EXPECT_EQ(sdsim::parse_fault("busy,polls=7").polls, 7u);
  for (const char* bad : {"", "explode", "error,state=0", "error,state=0x60", "busy,polls=-1",
                          "error,state=0x100", "never-start,scope=nowhere", "wrong-pid,count"}) {
    EXPECT_THROW(sdsim::parse_fault(bad), std::invalid_argument) << bad;
  }
  // apply_option returns true for a known key, throws on a bad value for a known key, and returns
  // false for an unknown key.
  sdsim::Config c;
  EXPECT_TRUE(sdsim::apply_option(c, "variant", "wxt"));
  EXPECT_EQ(c.variant, sdsim::Variant::WXT);
  EXPECT_THROW(sdsim::apply_option(c, "interface", "usb"), std::invalid_argument);
  EXPECT_THROW(sdsim::apply_option(c, "raw-name", "a/b"), std::invalid_argument);
  EXPECT_FALSE(sdsim::apply_option(c, "colour", "red"));
}

// Disk images from make-disk-image.sh; the expected command address comes
// from mtools (mshowfat) and the boot sector, not from the code under test.
struct ImageCase {
  const char* args;
  bool partition;
};
// Lets gtest print the script arguments when a parameterised case fails.
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.args; }

// Collects the command's standard output; if popen fails the result is empty.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// Opened read-write because the negative test patches the image through fd.
struct ImageFile {
  int fd;
  explicit ImageFile(const std::string& path) : fd(::open(path.c_str(), O_RDWR)) {}
  ~ImageFile() { ::close(fd); }
  // Reads sector n at byte n*512; any short read yields false.
  bool sector(std::uint64_t n, std::uint8_t* out) const {
    return ::pread(fd, out, 512, static_cast<off_t>(n * 512)) == 512;
  }
};

class Images : public ::testing::TestWithParam<ImageCase> {};

TEST_P(Images, CommandFileFoundWhereMtoolsPutsIt) {
  const ImageCase& c = GetParam();
  char dir[] = "/tmp/sdimg.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string img = std::string(dir) + "/disk.img";
  ASSERT_EQ(std::system((std::string(SDSIM_SCRIPTS "/make-disk-image.sh ") + c.args + " " + img).c_str()), 0);
  // mtools' @@1M suffix points it at the partition starting 1 MiB into the image.
  const std::string spec = img + (c.partition ? "@@1M" : "");
  // mshowfat prints the cluster chain, e.g. "::/MERIDIAN.CRD <2-1017>".
  const std::string chain = run("mshowfat -i " + spec + " ::MERIDIAN.CRD 2>/dev/null");
  const auto lt = chain.find('<');
  ASSERT_NE(lt, std::string::npos) << chain;
  // For "<2-1017>" this parses 2, the file's first cluster.
  const unsigned long first_cluster = std::strtoul(chain.c_str() + lt + 1, nullptr, 10);
  ImageFile disk(img);
  // A partitioned image has its volume at sector 2048, which is 1 MiB.
  const std::size_t vol = c.partition ? 2048 * 512 : 0;
  std::uint8_t b[512];
  ASSERT_TRUE(disk.sector(vol / 512, b));
  // Boot-sector fields: sectors per cluster, reserved sectors, number of FATs and root entries.
  // The FAT size is the 16-bit field at 22, or the 32-bit field at 36 when that is zero, as on
  // FAT32.
  const unsigned spc = b[13], reserved = b[14] | (b[15] << 8), fats = b[16];
  const unsigned root_entries = b[17] | (b[18] << 8);
  const unsigned long fatsz = (b[22] | (b[23] << 8)) ? (b[22] | (b[23] << 8))
                                                   : (b[36] | (b[37] << 8) | (b[38] << 16) | (b[39] << 24));
  // First data sector relative to the volume, with root-directory sectors rounded up to whole
  // sectors. For example, 4 reserved sectors, 2 FATs of 256 sectors and 512 root entries give 4 +
  // 512 + 32 = 548.
  const unsigned long data = reserved + fats * fatsz + (root_entries * 32 + 511) / 512;
  // Clusters are numbered from 2, so cluster 2 starts the data region; with the numbers above that
  // is vol + 548*512.
  const std::uint64_t want = vol + (data + (first_cluster - 2) * spc) * 512;

  std::string why;
  auto loc = sdsim::locate_command_file([&](std::uint64_t n, std::uint8_t* out) { return disk.sector(n, out); },
                                        &why);
  ASSERT_TRUE(loc.has_value()) << why;
  EXPECT_EQ(loc->byte_offset, want) << loc->how;
  // 0x7F000 is 520192 bytes.
  EXPECT_EQ(loc->file_size, 0x7F000u);
  EXPECT_TRUE(loc->contiguous);
  std::system((std::string("rm -rf ") + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(Layouts, Images,
                         ::testing::Values(ImageCase{"--fat 16", false}, ImageCase{"--fat 32", false},
                                           ImageCase{"--fat 16 --partition", true},
                                           ImageCase{"--fat 32 --partition", true},
                                           ImageCase{"--fat 16 --long-name", false},
                                           ImageCase{"--fat 32 --partition --long-name", true}),
                         [](const ::testing::TestParamInfo<ImageCase>& info) {
                           // Keeps only letters and digits, so "--fat 32 --partition" names the
                           // case fat32partition.
                           std::string name;
                           for (const char* p = info.param.args; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

// First an image without the command file, then the same image with byte 510 of sector 0 zeroed,
// which spoils the boot signature. Each failure must be named in why.
TEST(ImagesNegative, MissingCommandFileAndGarbage) {
  char dir[] = "/tmp/sdimg.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string img = std::string(dir) + "/disk.img";
  ASSERT_EQ(std::system((std::string(SDSIM_SCRIPTS "/make-disk-image.sh --fat 16 --no-command-file ") + img).c_str()), 0);
  ImageFile disk(img);
  auto reader = [&](std::uint64_t n, std::uint8_t* out) { return disk.sector(n, out); };
  std::string why;
  EXPECT_FALSE(sdsim::locate_command_file(reader, &why).has_value());
  EXPECT_NE(why.find("no MERIDIAN.CRD"), std::string::npos) << why;
  const std::uint8_t zero = 0;
  ASSERT_EQ(::pwrite(disk.fd, &zero, 1, 510), 1);
  EXPECT_FALSE(sdsim::locate_command_file(reader, &why).has_value());
  EXPECT_NE(why.find("boot signature"), std::string::npos) << why;
  std::system((std::string("rm -rf ") + dir).c_str());
}

}  // namespace

// The controller's decoding of every transfer form against the hand-written
// table of request images: the element must receive exactly the packet the
// image carries.
#include "../sdkey_transport/request_images.h"
#include "controller.h"
#include "hidden_area.h"

namespace {

// cfg, ha and se are declared before ctl, so they exist when the constructor body hands references
// to them to the controller. area is the command-file buffer the controller reads and writes.
struct Card {
  sdsim::Config cfg;
  sdsim::HiddenArea ha{64, ""};
  sdsim::SecureElement se{std::make_unique<sdsim::TestApplet>()};
  std::unique_ptr<sdsim::Controller> ctl;
  std::vector<std::uint8_t> area = std::vector<std::uint8_t>(sdsim::kCommandFileSize, 0);

  explicit Card(request_images::Form form) {
    using F = request_images::Form;
    // Maps each request form to the interface and variant the controller must be configured for.
    cfg.interface = form == F::Iso7816 ? sdsim::Interface::Iso7816
                    : form == F::Spi   ? sdsim::Interface::Spi
                    : form == F::Ext   ? sdsim::Interface::Ext
                                       : sdsim::Interface::MultiRW;
    cfg.variant = form == F::SG2280 ? sdsim::Variant::SG2280 : form == F::WXT ? sdsim::Variant::WXT : sdsim::Variant::Generic;
    cfg.bound = 9;
    ctl = std::make_unique<sdsim::Controller>(cfg, ha, se);
  }
  // Writes a request image and reads the first answer sector back.
  Bytes send(const Bytes& image) {
    // The image goes at offset 0; the controller is told of the write, then asked to fill the
    // first sector with its answer.
    std::copy(image.begin(), image.end(), area.begin());
    ctl->on_write(area, 0, image.size());
    ctl->on_read(area, 0, sdsim::kSector);
    return Bytes(area.begin(), area.begin() + sdsim::kSector);
  }
};

class Layout : public ::testing::TestWithParam<request_images::Case> {};

TEST_P(Layout, ControllerHandsTheElementExactlyTheCarriedPacket) {
  const request_images::Case& c = GetParam();
  Card card(c.form);
  Bytes answer = card.send(request_images::image(c));
  // An accepted answer starts with the 16-byte tag, and byte 19 is 0.
  EXPECT_EQ(0, std::memcmp(answer.data(), "RESPONSE*FROM*IO", 16));
  EXPECT_EQ(answer[19], 0x00) << "controller refused the request";
  // The element must have seen exactly the packet the table expects for this case.
  EXPECT_EQ(card.se.last_packet(), c.unit);
}

// Each instance is named after its table entry.
INSTANTIATE_TEST_SUITE_P(Forms, Layout, ::testing::ValuesIn(request_images::cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LayoutSpi, WrongCommandCodeIsRefusedBeforeTheElement) {
  for (const request_images::Case& c : request_images::cases()) {
    if (c.form != request_images::Form::Spi) continue;
    Card card(c.form);
    Bytes image = request_images::image(c);
    // Swaps byte 19 between 45 and 46, and turns any other value into 45, so the command code no
    // longer matches.
    image[19] = image[19] == 0x45 ? 0x46 : 0x45;
    Bytes answer = card.send(image);
    EXPECT_EQ(answer[19], sdsim::kStateMalformed) << c.name;
    // The element's packet counter must stay at zero, showing the refusal happened in the
    // controller.
    EXPECT_EQ(card.se.counters().packets, 0u) << c.name;
  }
}

}  // namespace
