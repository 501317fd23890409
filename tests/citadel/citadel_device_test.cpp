// The device layer of libCitadel against the simulated card. The simulator
// checks every request against the layouts of the interface file and counts
// what breaks them ("bad_requests"); the tests check what the card did.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sd_device.h"
#include "tfcard_fixture.h"

using tfsim::TfCardFixture;

namespace {

// Closes the device on scope exit, so a test that fails an ASSERT partway still releases its
// descriptor.
struct Handle {
  int fd = -1;
  ~Handle() {
    if (fd > 0) sd_CloseDevice(fd);
  }
};

// Passes the fixture's mount directory through data(), because sd_OpenDevice takes a mutable char
// pointer.
int open_card(TfCardFixture& card, Handle& h) {
  std::string dir = card.mount_point();
  return sd_OpenDevice(dir.data(), &h.fd);
}

// Reads count sectors of 512 bytes starting at byte lba * 512. If the image is shorter, the
// missing bytes stay zero from the vector's initialisation.
std::vector<BYTE> image_sectors(const std::string& image, unsigned lba, unsigned count) {
  std::vector<BYTE> out(count * 512u);
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(lba) * 512);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

// Returns -1 for a file that does not exist. The first sizing case uses this for its absent
// interface file.
off_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Opens the hidden area with the card's user PIN.
void open_hidden_area(int fd, const char* pin = "583906") {
  // 99 is a marker: an unchanged value shows that the call did not write the count.
  unsigned retries = 99;
  // ASSERT_EQ needs a void function. On failure it returns from this helper only, and the calling
  // test goes on.
  ASSERT_EQ(Device_ValidatePin_pri(fd, pin, &retries), 1);
}

}  // namespace

// Hand-written request sectors, answered by the simulator: the layouts
// themselves, independent of the library.
TEST(CitadelDevice, SimulatorAnswersHandWrittenSectorRequests) {
  TfCardFixture card;
  // Opens the interface file directly rather than through the library, so the request layouts are
  // tested on their own.
  const int fd = ::open((card.mount_point() + "/RUVEV.SCT").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct Case {
    BYTE cmd;
    unsigned response_at_16;  // 4 bytes, big-endian
  } cases[] = {{3, 0x00400000u /* 4194304 sectors */}, {4, 0x00000000u /* state 0, then 3 zero bytes */}};
  for (const auto& c : cases) {
    BYTE req[512] = {0x50, 0x53, 0x57, 0x52, 0xA1, 0xB2, 0xC3, 0xD4};
    req[15] = c.cmd;
    // Request sectors go to byte offset 32768 (sector 64), and the answer is read back from the
    // same offset.
    ASSERT_EQ(::pwrite(fd, req, 512, 32768), 512);
    BYTE resp[512];
    ASSERT_EQ(::pread(fd, resp, 512, 32768), 512);
    const BYTE marker[8] = {0xAF, 0xAC, 0xA8, 0xAD, 0x5E, 0x4D, 0x3C, 0x2B};
    EXPECT_EQ(std::memcmp(resp, marker, 8), 0) << "command " << int{c.cmd};
    // Reads bytes 16..19 big-endian: 00 40 00 00 gives 0x00400000, the 4194304 sectors expected
    // for command 3.
    EXPECT_EQ((unsigned{resp[16]} << 24) | (unsigned{resp[17]} << 16) | (unsigned{resp[18]} << 8) | resp[19],
              c.response_at_16)
        << "command " << int{c.cmd};
  }
  // The serial-number APDU, frame written byte by byte.
  BYTE apdu[512] = {'D', 'E', 'M', 'O', 0, 0, 0, 20, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78,
                    0x80, 0xB9, 0, 0, 0, 0, 0, 12};
  // This frame goes to offset 0, not to the request sector at 32768.
  ASSERT_EQ(::pwrite(fd, apdu, 512, 0), 512);
  BYTE resp[512];
  ASSERT_EQ(::pread(fd, resp, 512, 0), 512);
  // The length field 14 covers the 12 serial characters plus the two bytes 0x90 0x00 that follow
  // them.
  const BYTE expect[32] = {'D', 'E', 'M', 'O', 0, 0, 0, 14, 0x80, 0xB9, 0, 0, 0x87, 0x65, 0x43, 0x21,
                           'T', 'F', 'S', 'I', 'M', '0', '0', '0', '0', '0', '0', '1', 0x90, 0x00, 0, 0};
  EXPECT_EQ(std::memcmp(resp, expect, sizeof expect), 0);
  // A request with a stray byte is refused, not served.
  BYTE bad[512] = {0x50, 0x53, 0x57, 0x52, 0xA1, 0xB2, 0xC3, 0xD4};
  bad[15] = 3;
  // One nonzero byte far past the header is enough for the simulator to refuse the whole request.
  bad[200] = 1;
  ASSERT_EQ(::pwrite(fd, bad, 512, 32768), 512);
  ASSERT_EQ(::pread(fd, resp, 512, 32768), 512);
  // A refused request gets no answer marker at byte 0, and the simulator counts it once.
  EXPECT_NE(resp[0], 0xAF);
  EXPECT_EQ(card.stat("bad_requests"), 1u);
  ::close(fd);
}

TEST(CitadelDevice, OpeningSizesTheInterfaceFile) {
  struct Case {
    bool present;
    off_t size_before;
    off_t size_after;
    bool resized;
  } cases[] = {{false, -1, 98304, true}, {true, 98303, 98304, true}, {true, 98304, 98304, false},
               {true, 100000, 100000, false}};
  for (const auto& c : cases) {
    // Labels any failure with the starting size, so the four cases can be told apart.
    SCOPED_TRACE(c.size_before);
    tfsim::CardOptions o;
    o.interface_present = c.present;
    TfCardFixture card(o);
    const std::string path = card.mount_point() + "/RUVEV.SCT";
    if (c.present) {
      ASSERT_EQ(::truncate(path.c_str(), c.size_before), 0);
    }
    const auto resizes_before = card.stat("resizes");
    Handle h;
    ASSERT_EQ(open_card(card, h), 0);
    EXPECT_GT(h.fd, 0);
    EXPECT_EQ(file_size(path), c.size_after);
    // Compares against the count taken before opening, so resizes made while building the fixture
    // do not count.
    EXPECT_EQ(card.stat("resizes") > resizes_before, c.resized);
    EXPECT_EQ(sd_CheckDevice(h.fd), 0);
  }
}

TEST(CitadelDevice, RefusesMountDirectoriesTooLongForThePath) {
  // A 300-character absolute path; opening must fail and leave fd at its -1.
  std::string dir(300, 'd');
  dir[0] = '/';
  int fd = -1;
  EXPECT_NE(sd_OpenDevice(dir.data(), &fd), 0);
  EXPECT_EQ(fd, -1);
}

TEST(CitadelDevice, CapacityStateAndLogoutFollowThePin) {
  TfCardFixture card;
  Handle h;
  ASSERT_EQ(open_card(card, h), 0);
  unsigned sectors = 0;
  ASSERT_EQ(sd_GetCapcity(h.fd, &sectors), 0);
  // 4194304 sectors of 512 bytes is 2147483648 bytes.
  EXPECT_EQ(sectors, 4194304u);
  // Starts at 9 so that a call which wrote nothing could not pass as state 0.
  BYTE state = 9;
  ASSERT_EQ(sd_GetAccessState(h.fd, &state), 0);
  EXPECT_EQ(state, 0);
  open_hidden_area(h.fd);
  ASSERT_EQ(sd_GetAccessState(h.fd, &state), 0);
  // Validating the PIN moves the state from 0 to 2, and logging out returns it to 0.
  EXPECT_EQ(state, 2);
  ASSERT_EQ(sd_Logout(h.fd), 0);
  ASSERT_EQ(sd_GetAccessState(h.fd, &state), 0);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(card.stat("bad_requests"), 0u);
  EXPECT_EQ(card.stat("cmd_logout"), 1u);
}

TEST(CitadelDevice, SectorsReachTheHiddenAreaInChunksOf64) {
  TfCardFixture card;
  Handle h;
  ASSERT_EQ(open_card(card, h), 0);
  open_hidden_area(h.fd);
  // Unaligned caller buffers go through bounce buffers.
  std::vector<BYTE> data(40960 + 1), back(40960 + 1);
  // Mixing in i >> 9 changes the pattern from sector to sector, so a sector written to the wrong
  // place shows up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7 + (i >> 9));
  // 40960 bytes are 80 sectors. Offsetting the buffers by one byte makes them unaligned.
  ASSERT_EQ(sd_WriteData(h.fd, 5000, 40960, data.data() + 1), 0);
  EXPECT_EQ(image_sectors(card.image(), 5000, 80), std::vector<BYTE>(data.begin() + 1, data.end()));
  ASSERT_EQ(sd_ReadData(h.fd, 5000, 40960, back.data() + 1), 0);
  EXPECT_EQ(std::memcmp(back.data() + 1, data.data() + 1, 40960), 0);
  const std::string log = card.log_text();
  // 80 sectors go out as 64 at lba 5000 and then 16 at 5000 + 64 = 5064.
  EXPECT_NE(log.find("write lba 5000 x64\nwrite lba 5064 x16\n"), std::string::npos) << log;
  EXPECT_NE(log.find("read lba 5000 x64\nread lba 5064 x16\n"), std::string::npos) << log;
  EXPECT_EQ(card.stat("bad_requests"), 0u);
  // Byte counts that are not whole sectors are refused before anything moves.
  const auto requests = card.stat("sector_requests");
  // 1000 and 513 are not multiples of 512, and both calls return 3. The unchanged sector_requests
  // count shows that nothing reached the card.
  EXPECT_EQ(sd_ReadData(h.fd, 0, 1000, back.data()), 3);
  EXPECT_EQ(sd_WriteData(h.fd, 0, 513, data.data()), 3);
  EXPECT_EQ(card.stat("sector_requests"), requests);
}

TEST(CitadelDevice, WrongReceiveMarkersAreRetriedSixTimesInAll) {
  TfCardFixture card;
  Handle h;
  ASSERT_EQ(open_card(card, h), 0);
  unsigned sectors = 0;
  card.control("marker 5");
  // Five wrong markers still end in success and six end in error 4, so the library tries six times
  // in all.
  EXPECT_EQ(sd_GetCapcity(h.fd, &sectors), 0);
  EXPECT_EQ(sectors, 4194304u);
  card.control("marker 6");
  BYTE state = 0;
  EXPECT_EQ(sd_GetAccessState(h.fd, &state), 4);
  // The marker fault is armed again before the next call.
  card.control("marker 6");
  EXPECT_EQ(sd_GetCapcity(h.fd, &sectors), 4);
  // A closed hidden area does not answer reads at all.
  std::vector<BYTE> buf(512);
  EXPECT_EQ(sd_ReadData(h.fd, 0, 512, buf.data()), 4);
}

TEST(CitadelDevice, TransferErrorsReturnTheSystemError) {
  TfCardFixture card;
  Handle h;
  ASSERT_EQ(open_card(card, h), 0);
  card.control("ioerr 1");
  unsigned sectors = 0;
  // One injected I/O error makes sd_GetCapcity return EIO itself.
  EXPECT_EQ(sd_GetCapcity(h.fd, &sectors), EIO);
  card.control("ioerr 1");
  BYTE serial[12];
  // errno is cleared first so that a value left over from earlier cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(Device_GetSerialNum(h.fd, serial, sizeof serial), 0);
  // Device_GetSerialNum reports through a 0 return and errno, not through its return value.
  EXPECT_EQ(static_cast<unsigned>(errno), SD_ERR_COMM);
}

TEST(CitadelDevice, SerialNumberAndRandomBytes) {
  TfCardFixture card;
  Handle h;
  ASSERT_EQ(open_card(card, h), 0);
  BYTE serial[12] = {};
  ASSERT_EQ(Device_GetSerialNum(h.fd, serial, sizeof serial), 1);
  EXPECT_EQ(std::memcmp(serial, "TFSIM0000001", 12), 0);
  struct Fail {
    int fd;
    unsigned len;
    unsigned err;
  } fails[] = {{h.fd, 11, SD_ERR_BUFFER_TOO_SMALL}, {0, 12, SD_ERR_INVALID_HANDLE}, {-1, 12, SD_ERR_INVALID_HANDLE}};
  for (const auto& f : fails) {
    errno = 0;
    EXPECT_EQ(Device_GetSerialNum(f.fd, serial, f.len), 0);
    EXPECT_EQ(static_cast<unsigned>(errno), f.err);
  }
  struct Chunks {
    unsigned n;
    const char* log;
  } chunks[] = {{976, "APDU random 488\nAPDU random 488\nAPDU serial"},
                {1000, "APDU random 488\nAPDU random 488\nAPDU random 24\nAPDU serial"}};
  for (const auto& c : chunks) {
    // The extra 16 bytes are filled with 0xEE so that a write past n changes out[n].
    std::vector<BYTE> out(c.n + 16, 0xEE);
    ASSERT_EQ(Device_GenRadom(h.fd, c.n, out.data()), 1);
    EXPECT_EQ(out[c.n], 0xEE) << "wrote past " << c.n;
    // Compares the start of the first chunk with the start of the second, so two identical chunks
    // would fail the test.
    EXPECT_NE(std::memcmp(out.data(), out.data() + 488, 16), 0);
    ASSERT_EQ(Device_GetSerialNum(h.fd, serial, sizeof serial), 1);  // marks the end in the log
    EXPECT_NE(card.log_text().find(c.log), std::string::npos) << c.n;
  }
  EXPECT_EQ(card.stat("bad_requests"), 0u);
}

TEST(CitadelDevice, PinVerificationOutcomes) {
  tfsim::CardOptions o;
  o.retries = 3;
  TfCardFixture card(o);
  Handle h;
  ASSERT_EQ(open_card(card, h), 0);
  unsigned retries = 99;
  errno = 0;
  EXPECT_EQ(Device_ValidatePin_pri(h.fd, "111111", &retries), 0);
  EXPECT_EQ(static_cast<unsigned>(errno), SD_ERR_PIN_WRONG);
  // The wrong PIN takes the card from 3 tries to 2.
  EXPECT_EQ(retries, 2u);
  // Stale session keys (6F 0A) make the library start over with a fresh one.
  card.control("stale-key 3");
  EXPECT_EQ(Device_ValidatePin_pri(h.fd, "583906", &retries), 1);
  EXPECT_EQ(card.stat("state"), 2u);
  // After the correct PIN, the card's count is back at the 3 it started with.
  EXPECT_EQ(card.stat("retries"), 3u);
  // A card that never stops answering 6F 0A ends in an error, not a loop.
  card.control("stale-key 1000");
  errno = 0;
  EXPECT_EQ(Device_ValidatePin_pri(h.fd, "583906", &retries), 0);
  // With the stale-key answer never stopping, the library gives up with SD_ERR_COMM.
  EXPECT_EQ(static_cast<unsigned>(errno), SD_ERR_COMM);
  card.control("clear-faults");
  card.control("block-pin");
  errno = 0;
  EXPECT_EQ(Device_ValidatePin_pri(h.fd, "583906", &retries), 0);
  EXPECT_EQ(static_cast<unsigned>(errno), SD_ERR_PIN_BLOCKED);
  // A blocked PIN reports 0 tries left.
  EXPECT_EQ(retries, 0u);
  // No PIN text set for the user-PIN shortcut.
  g_szPwd = nullptr;
  errno = 0;
  EXPECT_EQ(ValidateUserPin_pri(h.fd), 0);
  EXPECT_EQ(static_cast<unsigned>(errno), SD_ERR_NO_PIN);
  EXPECT_EQ(card.stat("bad_requests"), 0u);
}

TEST(CitadelDevice, BusyAnswersArePolledButNotForever) {
  TfCardFixture card;
  Handle h;
  ASSERT_EQ(open_card(card, h), 0);
  card.control("busy 40");
  BYTE serial[12];
  EXPECT_EQ(Device_GetSerialNum(h.fd, serial, sizeof serial), 1);
  // Forty busy answers are waited out and the call still succeeds.
  EXPECT_GE(card.stat("busy_answers"), 40u);
  card.control("busy forever");
  const auto start = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(Device_GetSerialNum(h.fd, serial, sizeof serial), 0);
  EXPECT_EQ(static_cast<unsigned>(errno), SD_ERR_COMM);
  // Bounded: the exact limit is the library's choice, a hang is not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(CitadelDevice, EnumerationReadsTheMountTable) {
  tfsim::CardOptions o;
  o.dir_name = "my card";  // listed as my\040card
  // The mount point contains a space, which the mount table stores as the octal escape \040.
  TfCardFixture card(o, false);
  // A vfat mount that is no card, an entry of another type, directories
  // that do not exist.
  char tmpl[] = "/tmp/tfplain.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::vector<tfsim::MountEntry> entries = {{"/dev/sdz1", tmpl, "vfat"},
                                            {"tmpfs", card.mount_point(), "tmpfs"},
                                            card.mtab_entry()};
  // Twelve vfat entries whose 40-character directories do not exist.
  for (int i = 0; i < 12; ++i) entries.push_back({"/dev/x", "/nonexistent/" + std::string(40, 'a' + i), "vfat"});
  tfsim::write_mtab(entries);
  char* list = nullptr;
  unsigned len = 0;
  ASSERT_EQ(sd_EnumDevice(&list, &len), 0);
  ASSERT_NE(list, nullptr);
  // Only the card's directory is expected, followed by two NULs. The reported length is one byte
  // more than this string.
  const std::string expected = card.mount_point() + std::string(1, '\0') + std::string(1, '\0');
  EXPECT_EQ(std::string(list, expected.size()), expected);
  EXPECT_EQ(len, expected.size() + 1);
  EXPECT_LE(len, 256u);
  sd_Free(list);
  // Many long card directories: the list stays inside its 256 bytes.
  entries.clear();
  for (int i = 0; i < 12; ++i) entries.push_back(card.mtab_entry());
  tfsim::write_mtab(entries);
  ASSERT_EQ(sd_EnumDevice(&list, &len), 0);
  EXPECT_LE(len, 256u);
  const size_t one = card.mount_point().size() + 1;
  // With one = path length + 1, only whole entries fit under 256 bytes. For example, a
  // 40-character path gives one = 41, so 254 / 41 = 6 entries and len = 6 × 41 + 2 = 248.
  EXPECT_EQ(len, (256 - 2) / one * one + 2);
  sd_Free(list);
  tfsim::write_mtab({});
  // An empty mount table returns 5 with a null list and a zero length.
  EXPECT_EQ(sd_EnumDevice(&list, &len), 5);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(len, 0u);
  ::unlink((std::string(tmpl) + "/RUVEV.SCT").c_str());
  ::rmdir(tmpl);
}

TEST(CitadelDevice, MutexFunctions) {
  pthread_mutex_t* m = nullptr;
  ASSERT_EQ(Create_Mutex(&m, nullptr), 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Lock_Mutex(m), 0);
  // A second lock by the same thread succeeds, so the mutex is recursive.
  EXPECT_EQ(Lock_Mutex(m), 0) << "recursive";
  EXPECT_EQ(Unlock_Mutex(m), 0);
  EXPECT_EQ(Unlock_Mutex(m), 0);
  // A third unlock, with the mutex no longer held, returns -2.
  EXPECT_EQ(Unlock_Mutex(m), -2) << "not held";
  EXPECT_EQ(Destroy_Mutex(m), 0);
  // A null mutex returns -2.
  EXPECT_EQ(Lock_Mutex(nullptr), -2);
}

TEST(CitadelDevice, BigEndianHelpers) {
  BYTE b[4];
  dw2uc_pri(0x12345678u, b);
  EXPECT_EQ(std::memcmp(b, "\x12\x34\x56\x78", 4), 0);
  EXPECT_EQ(uc2dw_pri(b), 0x12345678u);
  w2uc_pri(0xABCD, b);
  EXPECT_EQ(std::memcmp(b, "\xAB\xCD", 2), 0);
  EXPECT_EQ(uc2w_pri(b), 0xABCD);
  BYTE r[5] = {1, 2, 3, 4, 5};
  // Reverses the bytes in place; with 5 bytes the middle one stays where it is.
  ReverseData_pri(r, 5);
  EXPECT_EQ(std::memcmp(r, "\x05\x04\x03\x02\x01", 5), 0);
}
