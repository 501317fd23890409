// The simulated card through its mount: requests written into the command
// file with O_DIRECT, answers read back, as a host does it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "host.h"
#include "sdcard_fixture.h"

using host::Bytes;
using host::Channel;
using host::Form;
using sdsim::SdCardFixture;
using sdsim::SimOptions;

namespace {

// Returns the whole standard output of the shell command, or an empty string when popen fails.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[1024];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// The command file as a host prepares it: 0x7F000 zero bytes.
void prepare_command_file(const std::string& path) {
  // Truncates any old content: 0x7F000 bytes is 1016 sectors of zeros.
  std::ofstream out(path, std::ios::binary);
  std::string zeros(0x7F000, '\0');
  out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

// The result is always two bytes longer than the APDU: the 0xAA marker and the checksum.
Bytes apdu_packet(const Bytes& apdu) { return host::packet(0xAA, apdu); }
Bytes echo_apdu(std::size_t n) {
  // Short or extended echo command carrying n bytes.
  Bytes a = {0x80, 0x01, 0x00, 0x00};
  // n from 1 to 255 gets a one-byte length. 0, or 256 and above, gets 00 followed by the length
  // big-endian, so 300 gives 00 01 2C. Data byte i is (i * 31 + 7) mod 256.
  if (n < 256 && n > 0) a.push_back(static_cast<std::uint8_t>(n));
  else { a.push_back(0); a.push_back(static_cast<std::uint8_t>(n >> 8)); a.push_back(static_cast<std::uint8_t>(n)); }
  for (std::size_t i = 0; i < n; ++i) a.push_back(static_cast<std::uint8_t>(i * 31 + 7));
  return a;
}
// Drops the marker and the checksum; the packet must hold at least two bytes.
Bytes payload(const Bytes& p) { return Bytes(p.begin() + 1, p.end() - 1); }

SimOptions opts(const char* variant, const char* iface, unsigned bound = 0) {
  SimOptions o;
  o.variant = variant;
  o.interface = iface;
  o.bound = bound;
  return o;
}

// The single-sector interfaces are chosen first. Any other interface picks its form by variant,
// and every unlisted variant uses Generic.
Form form_of(const SimOptions& o) {
  if (o.interface == "iso7816") return Form::Iso;
  if (o.interface == "spi") return Form::Spi;
  if (o.interface == "ext") return Form::Ext;
  if (o.variant == "sg2280") return Form::SG2280;
  if (o.variant == "wxt") return Form::WXT;
  return Form::Generic;
}

TEST(Mount, LineIsOneTheCardSearchAccepts) {
  SdCardFixture card;
  const std::string out = run("mount");
  std::istringstream in(out);
  std::string line, found;
  while (std::getline(in, line))
    if (line.find(" " + card.mount_point() + " ") != std::string::npos) found = line;
  ASSERT_FALSE(found.empty()) << out;
  // Cut at the first "fat" of the lower-cased line; the device node runs
  // from the first "/" to a blank, the mount point from the next "/".
  std::string low = found;
  for (auto& ch : low) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The line is lower-cased only to find "fat", which "fuse.vfat" supplies. The device runs from
  // the first "/" to the next blank, and the mount point from the next "/" to its blank.
  const auto cut = low.find("fat");
  ASSERT_NE(cut, std::string::npos) << found;
  const std::string head = found.substr(0, cut);
  const auto d0 = head.find('/');
  const auto d1 = head.find(' ', d0);
  const auto m0 = head.find('/', d1);
  const auto m1 = head.find(' ', m0);
  ASSERT_NE(m1, std::string::npos) << found;
  EXPECT_EQ(head.substr(d0, d1 - d0), card.device_name());
  EXPECT_EQ(head.substr(m0, m1 - m0), card.mount_point());
  EXPECT_NE(found.find("type fuse.vfat"), std::string::npos) << found;
}

TEST(Mount, CommandFileCreatedExtendedAndOpenedWithODirect) {
  SdCardFixture card;
  // An odd-sized file as a host may find it, extended sector-aligned.
  {
    std::ofstream out(card.command_file(), std::ios::binary);
    // The two writes leave a size that is not a whole number of sectors, 0x7F000 + 24. The
    // identify command must still be answered through an O_DIRECT channel.
    out << std::string(1000, 'x');
  }
  {
    std::ofstream out(card.command_file(), std::ios::binary | std::ios::app);
    out << std::string(0x7F000 - 1000 + 24, '\0');
  }
  struct stat st{};
  ASSERT_EQ(::stat(card.command_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0x7F000 + 24);
  Channel ch(card.command_file());
  Bytes s = ch.control(0x00, 0xFD, {}, 0x00);
  EXPECT_TRUE(host::has_response_marker(s.data()));
  // Ordinary files live beside it, and can be removed; the virtual files can't.
  { std::ofstream(card.mount_point() + "/notes.txt") << "hello"; }
  std::ifstream in(card.mount_point() + "/notes.txt");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(::unlink((card.mount_point() + "/notes.txt").c_str()), 0);
  // The stats file is one of the virtual files, so unlinking it must fail while the ordinary file
  // goes.
  EXPECT_NE(::unlink((card.mount_point() + "/.sdsim-stats").c_str()), 0);
}

struct IdentifyCase {
  const char* variant;
  std::uint8_t bits;
  bool name;
};
class Identify : public ::testing::TestWithParam<IdentifyCase> {};

TEST_P(Identify, AnswersWithVariantBitsAndName) {
  const auto& c = GetParam();
  SdCardFixture card(opts(c.variant, "multirw"));
  prepare_command_file(card.command_file());
  Channel ch(card.command_file());
  Bytes s = ch.control(0x00, 0xFD, {}, 0x00);
  ASSERT_TRUE(host::has_response_marker(s.data()));
  EXPECT_EQ(s[19], 0x00);
  // Bits 4..6 of byte 18 hold the variant: 0x00 for generic, 0x10 for sg2280, and 0x20 for wxt.
  // Bytes 40..51 carry the name only for the last two.
  EXPECT_EQ(s[18] & 0x70, c.bits);
  // control took one frame, so the answer must carry that same frame, now in ch.frame, and the
  // pid.
  EXPECT_EQ(host::be16(&s[22]), ch.frame);
  EXPECT_EQ(host::le32(&s[24]), ch.pid);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&s[40]), 12) == "MERIDIAN.CRD", c.name);
}
INSTANTIATE_TEST_SUITE_P(Variants, Identify,
                         ::testing::Values(IdentifyCase{"generic", 0x00, false}, IdentifyCase{"sg2280", 0x10, true},
                                           IdentifyCase{"wxt", 0x20, true}));

struct StateCase {
  const char* iface;
  bool inactive;
  std::uint8_t byte18;  // variant generic
};
class CardState : public ::testing::TestWithParam<StateCase> {};

TEST_P(CardState, ReportsInterfaceAndWhetherTheElementIsOn) {
  const auto& c = GetParam();
  SimOptions o = opts("generic", c.iface);
  o.inactive = c.inactive;
  SdCardFixture card(o);
  prepare_command_file(card.command_file());
  Channel ch(card.command_file());
  // Sub 'C' asks for the state. Bit 7 of byte 18 is set when the element is on, and the low bits
  // give the interface: 0 for iso7816, 1 for spi, 3 for ext, and 6 for multirw.
  Bytes s = ch.control(0x00, 0xFD, {}, 'C');
  EXPECT_EQ(s[19], 0x00);
  EXPECT_EQ(s[18], c.byte18);
}
INSTANTIATE_TEST_SUITE_P(Interfaces, CardState,
                         ::testing::Values(StateCase{"iso7816", false, 0x80}, StateCase{"iso7816", true, 0x00},
                                           StateCase{"spi", false, 0x81}, StateCase{"spi", true, 0x00},
                                           StateCase{"ext", true, 0x03}, StateCase{"multirw", false, 0x86},
                                           StateCase{"multirw", true, 0x06}));

TEST(Reset, IsoElementAnswersAtrAndSpiCardAnswersE0ThenSetUp) {
  {
    SimOptions o = opts("generic", "iso7816");
    o.inactive = true;
    SdCardFixture card(o);
    prepare_command_file(card.command_file());
    Channel ch(card.command_file());
    // Before the reset the element does not answer commands.
    auto a = ch.transfer(Form::Iso, apdu_packet(echo_apdu(3)));
    // An element that is not reset answers with state 0xE2, which transfer reports as 0x1E2.
    EXPECT_EQ(a.status, 0x100 + 0xE2) << a.error;
    Bytes s = ch.control(0x00, 0x01);
    EXPECT_EQ(s[19], 0x00);
    EXPECT_GT(host::be16(&s[20]), 2);
    // The reset answer carries the answer-to-reset from byte 32, which begins with 0x3B and is
    // longer than two bytes.
    EXPECT_EQ(s[32], 0x3B);
    a = ch.transfer(Form::Iso, apdu_packet(echo_apdu(3)));
    EXPECT_EQ(a.status, 0) << a.error;
    EXPECT_EQ(ch.control(0x00, 0xFD, {}, 'C')[18], 0x80);
  }
  for (const char* iface : {"spi", "ext"}) {
    SimOptions o = opts("generic", iface);
    o.inactive = true;
    SdCardFixture card(o);
    prepare_command_file(card.command_file());
    Channel ch(card.command_file());
    // spi and ext answer the reset with 0xE0. Both need the mode 1, code 0x40 step with payload
    // 0x41, and ext also needs code 0x41 with payload 0x27.
    EXPECT_EQ(ch.control(0x00, 0x01)[19], 0xE0) << iface;
    Bytes s = ch.control(0x01, 0x40, {0x41});
    EXPECT_EQ(s[19], 0x00) << iface;
    const bool ext = std::string(iface) == "ext";
    EXPECT_EQ(s[18] & 0x0F, ext ? 3 : 1) << iface;
    // The one-sector extended card needs the second step before it answers.
    Form f = ext ? Form::Ext : Form::Spi;
    if (ext) {
      EXPECT_EQ(ch.transfer(f, apdu_packet(echo_apdu(3))).status, 0x100 + 0xE2);
      EXPECT_EQ(ch.control(0x01, 0x41, {0x27})[19], 0x00);
    }
    auto a = ch.transfer(f, apdu_packet(echo_apdu(3)));
    EXPECT_EQ(a.status, 0) << iface << " " << a.error;
    // Wrong payloads of the set-up steps are refused as malformed.
    EXPECT_EQ(ch.control(0x01, 0x40, {0x42})[19], 0xE3) << iface;
    EXPECT_EQ(ch.control(0x00, 0x40, {0x41})[19], 0xE3) << iface;
  }
}

// Every transfer form with the boundary lengths it allows.
struct FormCase {
  const char* variant;
  const char* iface;
  std::vector<std::size_t> packet_lengths;
};
class Forms : public ::testing::TestWithParam<FormCase> {};

TEST_P(Forms, EchoPacketsOfBoundaryLengths) {
  const auto& c = GetParam();
  // A bound of 128 lets the multi-sector variants answer at once; an unbound card refuses APDUs,
  // as the Binding test shows.
  SdCardFixture card(opts(c.variant, c.iface, 128));
  prepare_command_file(card.command_file());
  Channel ch(card.command_file());
  const Form f = form_of(card.options());
  for (std::size_t plen : c.packet_lengths) {
    // packet = AA + APDU + LRC; the echo APDU header takes 5 or 7 bytes.
    const std::size_t overhead = plen - 2 - 5 < 256 ? 5 : 7;
    const std::size_t n = plen - 2 - overhead;
    Bytes apdu = echo_apdu(n);
    ASSERT_EQ(apdu.size() + 2, plen);
    Bytes data;
    // The expected answer is the echoed data, without the APDU header, followed by 90 00.
    Bytes want(apdu.begin() + static_cast<long>(overhead), apdu.end());
    want.push_back(0x90);
    want.push_back(0x00);
    auto a = ch.transfer(f, apdu_packet(apdu));
    ASSERT_EQ(a.status, 0) << "packet " << plen << ": " << a.error;
    // Long answers come in pieces; ask for the rest with AB 00.
    Bytes p = a.data;
    // A 0xAB answer holds one piece. The next piece is asked for with the empty 0xAB packet AB 00,
    // until a final 0xAA packet comes.
    while (!p.empty() && p[0] == 0xAB) {
      Bytes part = payload(p);
      data.insert(data.end(), part.begin(), part.end());
      auto next = ch.transfer(f, {0xAB, 0x00});
      ASSERT_EQ(next.status, 0) << next.error;
      p = next.data;
    }
    ASSERT_FALSE(p.empty());
    ASSERT_EQ(p[0], 0xAA) << "packet " << plen;
    Bytes part = payload(p);
    data.insert(data.end(), part.begin(), part.end());
    EXPECT_EQ(data, want) << "packet " << plen;
  }
  auto st = card.stats();
  EXPECT_EQ(st["malformed"], 0u);
  EXPECT_GE(st["apdus"], c.packet_lengths.size());
  // The simulator itself ends cleanly (under the sanitizers: reports nothing).
  card.stop();
  EXPECT_EQ(card.exit_status(), 0);
}
INSTANTIATE_TEST_SUITE_P(
    All, Forms,
    ::testing::Values(
        FormCase{"generic", "iso7816", {8, 9, 255, 480}},
        FormCase{"generic", "spi", {8, 9, 10, 300, 477}},
        FormCase{"generic", "ext", {8, 255, 477}},
        // n + 4 = 256 is one part with length field 0x0100; 253/254/508 and
        // the largest 4092 cross part boundaries.
        FormCase{"generic", "multirw", {8, 252, 253, 254, 255, 508, 509, 2035, 2048}},
        // every n mod 4 and the 480-byte sector boundaries
        FormCase{"sg2280", "multirw", {8, 9, 10, 11, 476, 477, 478, 956, 957, 2048}},
        // pad counts 1 to 4
        FormCase{"wxt", "multirw", {8, 9, 10, 11, 12, 2047, 2048}}));

// A whole APDU exchange at packet level: the answer pieces are fetched with
// AB 00 and joined.
Bytes exchange(Channel& ch, Form f, const Bytes& apdu, unsigned* pieces = nullptr) {
  // Returns an empty result when any transfer fails or the last packet is not 0xAA. pieces counts
  // the 0xAB pieces.
  auto a = ch.transfer(f, apdu_packet(apdu));
  EXPECT_EQ(a.status, 0) << a.error;
  Bytes all;
  while (a.status == 0 && !a.data.empty() && a.data[0] == 0xAB) {
    Bytes p = payload(a.data);
    all.insert(all.end(), p.begin(), p.end());
    if (pieces) ++*pieces;
    a = ch.transfer(f, {0xAB, 0x00});
    EXPECT_EQ(a.status, 0) << a.error;
  }
  if (a.status != 0 || a.data.empty() || a.data[0] != 0xAA) return {};
  Bytes p = payload(a.data);
  all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(Forms, LongAnswersInPiecesSizedByTheForm) {
  // Multi-sector forms carry 2048-byte packets: a 3000-byte answer comes as
  // one 0xAB piece and the final packet.
  for (const char* variant : {"generic", "sg2280", "wxt"}) {
    SdCardFixture card(opts(variant, "multirw", 128));
    prepare_command_file(card.command_file());
    Channel ch(card.command_file());
    unsigned pieces = 0;
    // The APDU asks for 0x0BB8 = 3000 answer bytes. Byte i is (i * 7 + i / 256) & 0xFF, and 90 00
    // follows, giving 3002 in all.
    Bytes all = exchange(ch, form_of(card.options()), {0x80, 0x02, 0x0B, 0xB8}, &pieces);
    ASSERT_EQ(all.size(), 3002u) << variant;
    for (std::size_t i = 0; i < 3000; ++i)
      ASSERT_EQ(all[i], static_cast<std::uint8_t>((i * 7 + (i >> 8)) & 0xFF)) << i;
    EXPECT_EQ(all[3000], 0x90);
    EXPECT_EQ(pieces, 1u) << variant;
  }
  // Single-sector forms carry at most 480 (extended: 477) bytes: the first
  // piece fills the sector; the two-byte request for the next piece is
  // below the 4-byte minimum of these forms and refused.
  struct Case {
    const char* iface;
    std::size_t packet;
  } cases[] = {{"iso7816", 480}, {"spi", 480}, {"ext", 477}};
  for (const auto& c : cases) {
    SdCardFixture card(opts("generic", c.iface));
    prepare_command_file(card.command_file());
    Channel ch(card.command_file());
    const Form f = form_of(card.options());
    auto a = ch.transfer(f, apdu_packet({0x80, 0x02, 0x0B, 0xB8}));
    ASSERT_EQ(a.status, 0) << a.error;
    ASSERT_EQ(a.data.size(), c.packet) << c.iface;
    EXPECT_EQ(a.data[0], 0xAB);
    EXPECT_EQ(a.data[1], 0x00);
    // Bytes 1 and 2 are answer bytes 0 and 1 of the pattern: 0 and 7.
    EXPECT_EQ(a.data[2], 0x07);
    // The card answers the two-byte AB 00 with state 0xE3, which transfer reports as 0x1E3.
    EXPECT_EQ(ch.transfer(f, {0xAB, 0x00}).status, 0x1E3) << c.iface;
    // Answers that fit come whole.
    EXPECT_EQ(exchange(ch, f, {0x80, 0x02, 0x01, 0x00}).size(), 258u) << c.iface;
  }
}

TEST(Forms, LongestRequestsEachFormCarries) {
  // Raw packets at the forms' limits, answered with a short framing error
  // status (the packet is not a valid command) rather than refused.
  struct Case {
    const char* variant;
    const char* iface;
    std::size_t n;
  } cases[] = {{"generic", "multirw", 4092}, {"sg2280", "multirw", 4092}, {"wxt", "multirw", 8208},
               {"generic", "iso7816", 480},  {"generic", "ext", 477}};
  for (const auto& c : cases) {
    SdCardFixture card(opts(c.variant, c.iface, 128));
    prepare_command_file(card.command_file());
    Channel ch(card.command_file());
    Bytes big(c.n, 0x11);
    big[0] = 0xAA;
    big.back() = 0x00;  // LRC of 0x11 repeated an even number of times is 0
    auto a = ch.transfer(form_of(card.options()), big);
    ASSERT_EQ(a.status, 0) << c.variant << "/" << c.iface << ": " << a.error;
    // The answer is still an 0xAA packet, and the malformed counter stays 0.
    EXPECT_EQ(a.data[0], 0xAA);
    EXPECT_EQ(card.stats()["malformed"], 0u) << c.variant << "/" << c.iface;
  }
}

TEST(Forms, MalformedRequestsAreRefusedWithE3) {
  SdCardFixture card(opts("generic", "multirw"));
  prepare_command_file(card.command_file());
  Channel ch(card.command_file());
  // A generic request whose second part has a wrong length field.
  Bytes pkt(600, 0x22);
  Bytes stream{0x9F, static_cast<std::uint8_t>((pkt.size() + 1) >> 8), static_cast<std::uint8_t>(pkt.size() + 1)};
  stream.insert(stream.end(), pkt.begin(), pkt.end());
  Bytes image(3 * 512, 0);
  for (int k = 0; k < 3; ++k) {
    std::uint8_t* s = &image[k * 512];
    std::memcpy(s, "IO*WRITE*HEADER*", 16);
    s[16] = 0x01;
    s[17] = 0xC0;
    host::put_be16(s + 20, 0x0100);  // the last part should say 0x5C
    host::put_be16(s + 22, 77);
    host::put_le32(s + 24, ch.pid);
    std::memcpy(s + 256, stream.data() + 256 * k, std::min<std::size_t>(256, stream.size() - 256 * k));
  }
  ch.write_at(0, image);
  Bytes s = ch.read_at(0, 1);
  // The answer sector is read once, with no polling, and must already carry state 0xE3.
  EXPECT_EQ(s[19], 0xE3);
  EXPECT_NE(card.log_text().find("part length field wrong"), std::string::npos);
  // An ISO 7816 request on a card of another interface: unknown command.
  auto a = ch.transfer(Form::Iso, apdu_packet(echo_apdu(2)));
  EXPECT_EQ(a.status, 0x100 + 0xE1);
}

TEST(Faults, BusyPollsComeFirstAndAreCounted) {
  for (unsigned polls : {1u, 5u}) {
    SimOptions o = opts("generic", "iso7816");
    // With count=1, only the first exchange meets exactly `polls` busy reads, and the card's
    // busy_answers counter must match.
    o.faults = {"busy,polls=" + std::to_string(polls) + ",count=1"};
    SdCardFixture card(o);
    prepare_command_file(card.command_file());
    Channel ch(card.command_file());
    auto a = ch.transfer(Form::Iso, apdu_packet(echo_apdu(4)));
    ASSERT_EQ(a.status, 0) << a.error;
    EXPECT_EQ(a.polls, polls);
    EXPECT_EQ(card.stats()["busy_answers"], polls);
    // The count is used up: the next answer is there at once.
    a = ch.transfer(Form::Iso, apdu_packet(echo_apdu(4)));
    EXPECT_EQ(a.polls, 0u);
  }
  // Busy on the multi-sector forms too, and on control commands.
  SimOptions o = opts("sg2280", "multirw", 9);
  // busy = 3 applies to every answer, so both the transfer and the later control command see three
  // busy reads.
  o.busy = 3;
  SdCardFixture card(o);
  prepare_command_file(card.command_file());
  Channel ch(card.command_file());
  auto a = ch.transfer(Form::SG2280, apdu_packet(echo_apdu(600)));
  ASSERT_EQ(a.status, 0) << a.error;
  EXPECT_EQ(a.polls, 3u);
  unsigned busy = 0;
  ch.control(0x00, 0xFD, {}, 'C', &busy);
  EXPECT_EQ(busy, 3u);
}

struct FaultCase {
  const char* fault;
  int status;  // what the host sees first
};
class SingleSectorFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SingleSectorFaults, AnswerIsSpoiledOnceThenRight) {
  SimOptions o = opts("generic", "iso7816");
  o.faults = {GetParam().fault};
  SdCardFixture card(o);
  prepare_command_file(card.command_file());
  Channel ch(card.command_file());
  // Control commands are out of the fault's scope.
  EXPECT_EQ(ch.control(0x00, 0xFD, {}, 'C')[19], 0x00);
  // Three polls are enough to see each spoiled answer. never-start on this form ends as status 7,
  // like no-marker.
  auto a = ch.transfer(Form::Iso, apdu_packet(echo_apdu(4)), 3);
  EXPECT_EQ(a.status, GetParam().status) << a.error;
  a = ch.transfer(Form::Iso, apdu_packet(echo_apdu(4)));
  EXPECT_EQ(a.status, 0) << a.error;
  EXPECT_EQ(card.stats()["faults_applied"], 1u);
}
INSTANTIATE_TEST_SUITE_P(Kinds, SingleSectorFaults,
                         ::testing::Values(FaultCase{"error,state=0xC1", 0x1C1}, FaultCase{"error,state=0x6A", 0x16A},
                                           FaultCase{"wrong-frame", 8}, FaultCase{"wrong-pid", 8},
                                           FaultCase{"not-from-se", 6}, FaultCase{"no-marker", 7},
                                           FaultCase{"never-start", 7}));

TEST(Faults, SkipAndControlScope) {
  SimOptions o = opts("generic", "iso7816");
  // scope=control skips the first control command and spoils the next two with 0xE9. The transfer
  // in between is untouched, and the fourth control command is clean again.
  o.faults = {"error,state=0xE9,scope=control,skip=1,count=2"};
  SdCardFixture card(o);
  prepare_command_file(card.command_file());
  Channel ch(card.command_file());
  EXPECT_EQ(ch.control(0x00, 0xFD, {}, 'C')[19], 0x00);
  EXPECT_EQ(ch.control(0x00, 0xFD, {}, 'C')[19], 0xE9);
  EXPECT_EQ(ch.transfer(Form::Iso, apdu_packet(echo_apdu(1))).status, 0);
  EXPECT_EQ(ch.control(0x00, 0xFE)[19], 0xE9);
  EXPECT_EQ(ch.control(0x00, 0xFE)[19], 0x00);
}

TEST(Faults, NeverStartingAnswerIsDeliveredByReRead) {
  for (const char* variant : {"generic", "sg2280"}) {
    SimOptions o = opts(variant, "multirw", 9);
    o.faults = {"never-start,count=2"};
    SdCardFixture card(o);
    prepare_command_file(card.command_file());
    Channel ch(card.command_file());
    const Form f = form_of(card.options());
    // With count=2, the 700-byte echo and the first re-read both never start within 3 polls. The
    // single byte 0x37 is the re-read request, and the third attempt brings the 702-byte answer.
    auto a = ch.transfer(f, apdu_packet(echo_apdu(700)), 3);
    EXPECT_EQ(a.status, 0xFFF1) << variant;
    // The first re-read still never starts, the second brings the answer.
    a = ch.transfer(f, {0x37}, 3);
    EXPECT_EQ(a.status, 0xFFF1) << variant;
    a = ch.transfer(f, {0x37}, 3);
    ASSERT_EQ(a.status, 0) << variant << " " << a.error;
    ASSERT_EQ(a.data[0], 0xAA);
    Bytes p = payload(a.data);
    ASSERT_EQ(p.size(), 702u);
    // Echoed byte 0 is 0 * 31 + 7 = 7.
    EXPECT_EQ(p[0], 7);
    EXPECT_EQ(card.stats()["rereads"], 2u);
    // The element ran the command once, though the answer was fetched three times.
    EXPECT_EQ(card.stats()["se_commands"], 1u);
    card.stop();
    EXPECT_EQ(card.exit_status(), 0);
  }
}

TEST(Faults, ReReadAfterAnErrorNeverBringsAnOlderAnswer) {
  SdCardFixture card(opts("generic", "multirw"));
  prepare_command_file(card.command_file());
  Channel ch(card.command_file());
  ASSERT_EQ(ch.transfer(Form::Generic, apdu_packet(echo_apdu(10))).status, 0);
  card.control("fault error,state=0x6B,count=1");
  // The command meets an error state; the element never saw it.
  auto a = ch.transfer(Form::Generic, apdu_packet(echo_apdu(20)), 3);
  EXPECT_EQ(a.status, 0x16B);
  // A re-read now has nothing to repeat: refused, not the echo of 10 bytes.
  a = ch.transfer(Form::Generic, {0x37}, 3);
  EXPECT_EQ(a.status, 0x1E3);
  EXPECT_EQ(card.stats()["se_commands"], 1u);
}

TEST(Faults, RuntimeControlLines) {
  SdCardFixture card;
  prepare_command_file(card.command_file());
  Channel ch(card.command_file());
  card.control("fault error,state=0xC7,count=1");
  EXPECT_EQ(ch.transfer(Form::Iso, apdu_packet(echo_apdu(2))).status, 0x1C7);
  card.control("busy 2");
  EXPECT_EQ(ch.transfer(Form::Iso, apdu_packet(echo_apdu(2))).polls, 2u);
  card.control("clear-faults");
  EXPECT_EQ(ch.transfer(Form::Iso, apdu_packet(echo_apdu(2))).polls, 0u);
  // An unknown fault kind makes the control call throw.
  EXPECT_THROW(card.control("fault explode"), std::runtime_error);
  card.reset_stats();
  EXPECT_EQ(card.stats()["apdus"], 0u);
}

TEST(KeyStore, ElementRequestsTravelThroughTheForms) {
  SdCardFixture card(opts("wxt", "multirw", 9));
  prepare_command_file(card.command_file());
  Channel ch(card.command_file());
  Bytes store = {0x80, 0x11, 0x00, 0x00, 12, 0, 0, 0, 0, 0, 0, 0x03, 0xC0, 1, 2, 3, 4};
  auto a = ch.transfer(Form::WXT, apdu_packet(store));
  ASSERT_EQ(a.status, 0) << a.error;
  // 1 + 17 + 4 + 1 = 23 bytes: a 0x55 packet with its marker and checksum around a 21-byte
  // payload.
  ASSERT_EQ(a.data.size(), 1u + 17 + 4 + 1);
  EXPECT_EQ(a.data[0], 0x55);
  EXPECT_EQ(a.data[2], 0xDB);
  // The host's 0x55 packet carries 90 00 and its checksum 0x90. The card then ends the exchange
  // with the 0xAA packet AA 90 00 90.
  a = ch.transfer(Form::WXT, {0x55, 0x90, 0x00, 0x90});
  ASSERT_EQ(a.status, 0) << a.error;
  EXPECT_EQ(a.data, host::packet(0xAA, {0x90, 0x00}));
  EXPECT_EQ(card.stats()["keystore_requests"], 1u);
}

TEST(Binding, SectorsLearnedFromBindRequests) {
  // SG2280: nine one-sector steps; WXT: nine at 1 KiB steps. Answers at the
  // command address; the state answer then counts them.
  struct Case {
    const char* variant;
    std::size_t step;
  } cases[] = {{"sg2280", 512}, {"wxt", 1024}};
  for (const auto& c : cases) {
    SdCardFixture card(opts(c.variant, "multirw", 0));
    prepare_command_file(card.command_file());
    Channel ch(card.command_file());
    Bytes s = ch.control(0x00, 0xFD, {}, 'C');
    // Bytes 29..30 hold the count of bound sectors, which is 0 before any bind request.
    EXPECT_EQ(s[29], 0);
    EXPECT_EQ(s[30], 0);
    // Unbound, APDUs are refused.
    const Form f = form_of(card.options());
    // Unbound, sg2280 refuses with state 0xE5 and wxt never starts its answer, which gives 0xFFF1.
    EXPECT_EQ(ch.transfer(f, apdu_packet(echo_apdu(3)), 3).status, c.step == 512 ? 0x1E5 : 0xFFF1)
        << c.variant;
    // A sub 'B' request written at each step, 512 or 1024 bytes apart, is answered at offset 0.
    Bytes req = ch.request_sector(0x00, 0xFD, {}, 'B');
    for (int i = 0; i < 9; ++i) {
      ch.write_at(i * c.step, req);
      Bytes r = ch.read_at(0, 1);
      EXPECT_TRUE(host::has_response_marker(r.data()));
      EXPECT_EQ(r[19], 0x00);
    }
    s = ch.control(0x00, 0xFD, {}, 'C');
    // Nine bind requests give a count of 9, and APDUs are then accepted.
    EXPECT_EQ(host::be16(&s[29]), 9) << c.variant;
    EXPECT_EQ(ch.transfer(f, apdu_packet(echo_apdu(3))).status, 0) << c.variant;
  }
}

// Hidden-area requests, built from their sector layout.
Bytes ha_sector(std::uint8_t count, std::uint8_t index, std::uint8_t code, std::uint32_t block) {
  // The count is at 16 (256 is stored as 0), the index at 17, the code at 19, the tag at 22..27,
  // and the little-endian block at 28..31. Data goes at 32..511, so each block holds 480 bytes.
  Bytes s(512, 0);
  std::memcpy(s.data(), "IO*WRITE*HEADER*", 16);
  s[16] = count;
  s[17] = index;
  s[19] = code;
  std::memcpy(&s[22], host::kTag, 6);
  host::put_le32(&s[28], block);
  return s;
}

// Byte i of a block is (block * 3 + i) mod 256; block 355, byte 0 gives 1065 & 0xFF = 41.
std::uint8_t ha_byte(std::uint32_t block, std::size_t i) { return static_cast<std::uint8_t>(block * 3 + i); }

// All n data sectors go out in one write_big. Each poll reads n sectors back, and the first sector
// with the marker and tag decides: 0x60 counts as busy and polls again; anything else must be
// state 0 with count n & 0xFF. It gives up after 100 polls.
void ha_write(Channel& ch, std::uint32_t first, std::size_t n, unsigned* busy = nullptr) {
  Bytes all;
  for (std::size_t i = 0; i < n; ++i) {
    Bytes s = ha_sector(static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(i), 0xD2,
                        static_cast<std::uint32_t>(first + i));
    for (std::size_t j = 0; j < 480; ++j) s[32 + j] = ha_byte(static_cast<std::uint32_t>(first + i), j);
    all.insert(all.end(), s.begin(), s.end());
  }
  ch.write_big(0, all);
  for (int poll = 0; poll < 100; ++poll) {
    Bytes r = ch.read_big(0, 512 * n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint8_t* s = &r[512 * k];
      if (!host::has_response_marker(s) || std::memcmp(s + 22, host::kTag, 6) != 0) continue;
      if (s[19] == 0x60) {
        if (busy) ++*busy;
        break;
      }
      ASSERT_EQ(s[19], 0x00);
      ASSERT_EQ(s[16], n & 0xFF);
      return;
    }
  }
  FAIL() << "hidden-area write never completed";
}

// Returns the state byte of a status answer, or 0 with `out` filled.
int ha_read(Channel& ch, std::uint32_t first, std::size_t n, Bytes& out) {
  // The request is one D1 sector. The blocks come back in place as D2 sectors, each of which must
  // carry the tag, count, index j and block first + j. The result is -1 when fewer than n arrive
  // in 100 polls.
  ch.write_at(0, ha_sector(static_cast<std::uint8_t>(n & 0xFF), 0, 0xD1, first));
  out.clear();
  std::size_t j = 0;
  for (int poll = 0; poll < 100 && j < n; ++poll) {
    Bytes r = ch.read_big(0, 512 * n);
    for (std::size_t k = 0; k < n && j < n; ++k) {
      const std::uint8_t* s = &r[512 * k];
      // Any sector with the response marker ends the read at once and returns its state byte.
      if (host::has_response_marker(s)) return s[19];
      if (std::memcmp(s, "IO*WRITE*HEADER*", 16) != 0 || std::memcmp(s + 22, host::kTag, 6) != 0 ||
          s[19] != 0xD2 || s[16] != (n & 0xFF) || s[17] != (j & 0xFF) || host::le32(s + 28) != first + j)
        continue;
      out.insert(out.end(), s + 32, s + 512);
      ++j;
    }
  }
  return j == n ? 0 : -1;
}

TEST(HiddenArea, WriteReadSizeAndLimits) {
  SimOptions o;
  o.ha_blocks = 600;
  SdCardFixture card(o);
  prepare_command_file(card.command_file());
  Channel ch(card.command_file());
  // Size: 600 blocks of 480 bytes, in bytes 32-35.
  ch.write_at(0, ha_sector(1, 0, 0xD3, 0));
  Bytes s = ch.read_at(0, 1);
  ASSERT_TRUE(host::has_response_marker(s.data()));
  EXPECT_EQ(std::memcmp(&s[22], host::kTag, 6), 0);
  // 600 blocks of 480 bytes each make 288000 bytes.
  EXPECT_EQ(host::le32(&s[32]), 600u * 480u);

  // A 256-block transfer carries count 0.
  ha_write(ch, 100, 256);
  Bytes out;
  ASSERT_EQ(ha_read(ch, 100, 256, out), 0);
  ASSERT_EQ(out.size(), 256u * 480u);
  for (std::size_t b = 0; b < 256; ++b)
    for (std::size_t j = 0; j < 480; j += 97)
      ASSERT_EQ(out[b * 480 + j], ha_byte(static_cast<std::uint32_t>(100 + b), j)) << b;
  // Single blocks; a block never written reads as zeros.
  ASSERT_EQ(ha_read(ch, 355, 1, out), 0);
  EXPECT_EQ(out[0], ha_byte(355, 0));
  ASSERT_EQ(ha_read(ch, 599, 1, out), 0);
  EXPECT_EQ(out, Bytes(480, 0));
  // Beyond the end: a status answer with 0xE4.
  EXPECT_EQ(ha_read(ch, 599, 2, out), 0xE4);
  EXPECT_EQ(card.stats()["ha_blocks_written"], 256u);
  card.stop();
  EXPECT_EQ(card.exit_status(), 0);
}

TEST(HiddenArea, BusyWriteAndReadAndErrorFault) {
  SimOptions o;
  // The busy fault covers the first two hidden-area operations, 4 polls each. The error fault
  // skips two and spoils the third with 0x71.
  o.faults = {"busy,polls=4,scope=ha,count=2", "error,state=0x71,scope=ha,skip=2,count=1"};
  SdCardFixture card(o);
  prepare_command_file(card.command_file());
  Channel ch(card.command_file());
  unsigned busy = 0;
  ha_write(ch, 0, 3, &busy);
  EXPECT_EQ(busy, 4u);
  Bytes out;
  ASSERT_EQ(ha_read(ch, 0, 3, out), 0);  // the request stays in place while busy
  EXPECT_EQ(out[480], ha_byte(1, 0));
  EXPECT_EQ(ha_read(ch, 0, 1, out), 0x71);
}

TEST(HiddenArea, BindingStateAndBindingInPlace) {
  SdCardFixture card(opts("sg2280", "multirw", 5));
  prepare_command_file(card.command_file());
  Channel ch(card.command_file());
  ch.write_at(0, ha_sector(0, 0, 0xFD, 0));
  Bytes s = ch.read_at(0, 1);
  EXPECT_EQ(s[18] & 0x70, 0x10);
  // The bound count of 5 given at start is reported in bytes 29..30.
  EXPECT_EQ(host::be16(&s[29]), 5);
  // Each sector from 5 to 127 is bound by a 'B' request answered at its own offset, so the count
  // reaches 128.
  for (std::uint32_t i = 5; i < 128; ++i) {
    Bytes b = ha_sector(0, 0, 0xFD, 0);
    b[28] = 'B';
    ch.write_at(512 * i, b);
    Bytes r = ch.read_at(512 * i, 1);
    ASSERT_TRUE(host::has_response_marker(r.data())) << i;
    ASSERT_EQ(r[19], 0x00);
  }
  ch.write_at(0, ha_sector(0, 0, 0xFD, 0));
  EXPECT_EQ(host::be16(&ch.read_at(0, 1)[29]), 128);
}

TEST(HiddenArea, SurvivesRestartInTheStateDirectory) {
  SdCardFixture card;
  prepare_command_file(card.command_file());
  {
    Channel ch(card.command_file());
    ha_write(ch, 40, 2);
  }
  // The restart keeps the state directory, but the command file is prepared again before the
  // blocks are read.
  card.restart();
  prepare_command_file(card.command_file());
  Channel ch(card.command_file());
  Bytes out;
  ASSERT_EQ(ha_read(ch, 40, 2, out), 0);
  EXPECT_EQ(out[0], ha_byte(40, 0));
  EXPECT_EQ(out[480 + 7], ha_byte(41, 7));
  std::ifstream in(card.state_dir() + "/stats.txt");
  EXPECT_TRUE(in.good());
}

TEST(Processes, AnswersReachTheProcessThatAsked) {
  // Two processes of one card, interleaving a multi-package command of one
  // with whole commands of the other.
  SdCardFixture card(opts("generic", "multirw"));
  prepare_command_file(card.command_file());
  Channel a(card.command_file()), b(card.command_file());
  // A different pid makes the card treat the second channel as another process and send it only
  // its own answers.
  b.pid = a.pid + 1;
  Bytes big = echo_apdu(3000);
  // The first part, the 7-byte header and 2016 data bytes, goes as a 0xAB packet and is
  // acknowledged with AB 00. The rest goes as the final 0xAA packet after the other process's
  // whole command.
  Bytes first(big.begin(), big.begin() + 7 + 2016), last(big.begin() + 7 + 2016, big.end());
  auto r = a.transfer(Form::Generic, host::packet(0xAB, first));
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(r.data, (Bytes{0xAB, 0x00}));
  r = b.transfer(Form::Generic, apdu_packet(echo_apdu(5)));
  ASSERT_EQ(r.status, 0) << r.error;
  // The other process gets its 5 echoed bytes and 90 00, untouched by the pending command.
  EXPECT_EQ(payload(r.data).size(), 7u);
  r = a.transfer(Form::Generic, host::packet(0xAA, last));
  ASSERT_EQ(r.status, 0) << r.error;
  Bytes got = payload(r.data);
  while (r.data[0] == 0xAB) {
    r = a.transfer(Form::Generic, {0xAB, 0x00});
    ASSERT_EQ(r.status, 0) << r.error;
    Bytes p = payload(r.data);
    got.insert(got.end(), p.begin(), p.end());
  }
  ASSERT_EQ(got.size(), 3002u);
  EXPECT_TRUE(std::equal(big.begin() + 7, big.end(), got.begin()));
}

TEST(Lifecycle, StopUnmountsAndFailingScopeStillCleansUp) {
  std::string mnt;
  try {
    SdCardFixture card;
    mnt = card.mount_point();
    // The throw leaves the scope early, and the card's destructor must still unmount.
    throw std::runtime_error("test body failed");
  } catch (const std::runtime_error&) {
  }
  // grep -c prints the count of matching mount lines; its first character must be "0".
  EXPECT_EQ(run("grep -c ' " + mnt + " ' /proc/self/mounts").substr(0, 1), "0");
  SdCardFixture card;
  card.stop();
  EXPECT_FALSE(card.running());
  EXPECT_EQ(run("grep -c ' " + card.mount_point() + " ' /proc/self/mounts").substr(0, 1), "0");
}

TEST(Lifecycle, StartAndStopCommands) {
  char dir[] = "/tmp/sdstart.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string mnt = std::string(dir) + "/m";
  // SDCARD_SIM_EXE and SDSIM_SCRIPTS are string literals, joined here by literal concatenation.
  const std::string env = "SDCARD_SIM=" SDCARD_SIM_EXE " ";
  ASSERT_EQ(std::system((env + SDSIM_SCRIPTS "/sdcard-start " + mnt + " --variant wxt --state " + dir + "/st").c_str()), 0);
  // Returns only once mounted.
  EXPECT_NE(run("grep ' " + mnt + " fuse.vfat ' /proc/self/mounts"), "");
  // Starting on a point that is already mounted fails, as does stopping one that is not.
  EXPECT_NE(std::system((env + SDSIM_SCRIPTS "/sdcard-start " + mnt + " 2>/dev/null").c_str()), 0);
  EXPECT_EQ(std::system((SDSIM_SCRIPTS "/sdcard-stop " + mnt).c_str()), 0);
  EXPECT_EQ(run("grep ' " + mnt + " fuse.vfat ' /proc/self/mounts"), "");
  EXPECT_NE(std::system((SDSIM_SCRIPTS "/sdcard-stop " + mnt + " 2>/dev/null").c_str()), 0);
  // A bad option: the start command fails and nothing stays mounted.
  EXPECT_NE(std::system((env + SDSIM_SCRIPTS "/sdcard-start " + mnt + " --variant nope 2>/dev/null").c_str()), 0);
  EXPECT_EQ(run("grep ' " + mnt + " fuse.vfat ' /proc/self/mounts"), "");
  std::system((std::string("rm -rf ") + dir).c_str());
}

TEST(Stats, SectorCountsPerExchange) {
  SdCardFixture card(opts("generic", "multirw"));
  prepare_command_file(card.command_file());
  Channel ch(card.command_file());
  card.reset_stats();
  ASSERT_EQ(ch.transfer(Form::Generic, apdu_packet(echo_apdu(600))).status, 0);
  auto st = card.stats();
  // 600 + 5 header + 2 framing = 607-byte packet: 3 request sectors, one
  // 16-sector read.
  EXPECT_EQ(st["sector_writes"], 3u);
  EXPECT_EQ(st["sector_reads"], 16u);
  EXPECT_EQ(st["write_calls"], 1u);
  EXPECT_EQ(st["read_calls"], 1u);
  EXPECT_EQ(st["apdus"], 1u);
}

// Raw-device mode over images from make-disk-image.sh.
struct RawCase {
  const char* args;
  bool partition;
};
class RawMode : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawMode, CommandSectorsOfTheImageAreIntercepted) {
  const auto& c = GetParam();
  char dir[] = "/tmp/sdraw.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string img = std::string(dir) + "/card.img";
  ASSERT_EQ(std::system((std::string(SDSIM_SCRIPTS "/make-disk-image.sh ") + c.args + " " + img).c_str()), 0);
  const std::string chain = run("mshowfat -i " + img + (c.partition ? "@@1M" : "") + " ::MERIDIAN.CRD");
  // The first cluster is the number that follows the first '<' in mshowfat's output.
  const unsigned long cluster = std::strtoul(chain.c_str() + chain.find('<') + 1, nullptr, 10);
  std::uint64_t address = 0;
  {
    std::ifstream in(img, std::ios::binary);
    Bytes b(512);
    in.seekg(c.partition ? 2048 * 512 : 0);
    in.read(reinterpret_cast<char*>(b.data()), 512);
    // Boot-sector fields: sectors per cluster at 13, reserved sectors at 14..15, FAT count at 16,
    // and root entries at 17..18. The FAT size is at 22..23, or at 36..38 when that is 0. For
    // example, 1 reserved, 2 FATs of 32, 512 root entries, cluster 3 and 4 sectors per cluster
    // give (1 + 64 + 32 + 4) * 512.
    const unsigned spc = b[13], reserved = b[14] | (b[15] << 8), fats = b[16], roots = b[17] | (b[18] << 8);
    const unsigned long fatsz = (b[22] | (b[23] << 8)) ? (b[22] | (b[23] << 8)) : (b[36] | (b[37] << 8) | (b[38] << 16));
    address = (c.partition ? 2048 * 512 : 0) +
              (reserved + fats * fatsz + (roots * 32 + 511) / 512 + (cluster - 2) * spc) * 512ull;
  }
  {
    SimOptions o = opts("sg2280", "multirw", 9);
    o.raw_image = img;
    SdCardFixture card(o);
    EXPECT_EQ(card.device_name(), card.raw_device());
    // The mount root's own command file is a plain file in raw mode.
    prepare_command_file(card.command_file());
    {
      Channel plain(card.command_file());
      Bytes s = plain.request_sector(0x00, 0xFD, {}, 0);
      plain.write_at(0, s);
      // In raw mode, the mount root's command file keeps a written sector unchanged.
      EXPECT_EQ(plain.read_at(0, 1), s);
    }
    // Base is the command file's address in the image, so offset 0 of this channel is its first
    // sector.
    Channel ch(card.raw_device(), address);
    Bytes s = ch.control(0x00, 0xFD, {}, 0x00);
    ASSERT_TRUE(host::has_response_marker(s.data())) << card.log_text();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&s[40]), 12), "MERIDIAN.CRD");
    auto a = ch.transfer(Form::SG2280, apdu_packet(echo_apdu(900)));
    ASSERT_EQ(a.status, 0) << a.error;
    EXPECT_EQ(payload(a.data).size(), 902u);
    // Outside the command sectors the image is plain storage.
    Channel boot(card.raw_device(), 0);
    Bytes b0 = boot.read_at(0, 1);
    EXPECT_EQ(b0[510], 0x55);
    EXPECT_EQ(b0[511], 0xAA);
    card.stop();
    EXPECT_EQ(card.exit_status(), 0);
  }
  // fsck still accepts the volume after the simulator wrote its sectors back.
  const std::string check = c.partition ? "dd if=" + img + " of=" + dir + "/vol bs=512 skip=2048 status=none && fsck.fat -n " + dir + "/vol"
                                        : "fsck.fat -n " + img;
  EXPECT_EQ(std::system((check + " >/dev/null").c_str()), 0);
  std::system((std::string("rm -rf ") + dir).c_str());
}
INSTANTIATE_TEST_SUITE_P(Images, RawMode,
                         ::testing::Values(RawCase{"--fat 16", false}, RawCase{"--fat 32", false},
                                           RawCase{"--fat 16 --partition --long-name", true},
                                           RawCase{"--fat 32 --partition", true},
                                           RawCase{"--fat 32 --long-name", false}));

}  // namespace
