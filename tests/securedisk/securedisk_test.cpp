// libvaultdisk_x86_64 against the simulated USB key.
#include <fcntl.h>
#include <openssl/evp.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "image.h"
#include "private_dev.h"
#include "vaultdisk.h"

// Counts every request the simulator has answered in this process. Tests compare the values before
// and after a call to count the commands that call sent.
extern "C" unsigned long long usbkey_sim_commands(void);

namespace {

using usbkey::Header;
using usbkey::ImageSpec;
using usbkey::UnitSpec;

constexpr const char* kPin = "583906";
constexpr const char* kOtherPin = "27049153";
constexpr unsigned kLocked = VAULTDISK_ELOCKED;

// Set by main before any test runs. Base skips every test while it is false.
bool g_private_dev = false;
std::string g_private_dev_why;

// A simulated key in the private /dev.
class SimKey {
 public:
  // Creates the image at the path. A failure is recorded as a test failure, but construction goes
  // on. The destructor unlinks the file either way.
  SimKey(std::string path, const ImageSpec& spec) : path_(std::move(path)) {
    std::string error;
    created_ = usbkey::create_image(path_, spec, error);
    EXPECT_TRUE(created_) << error;
  }
  ~SimKey() { unlink(path_.c_str()); }
  SimKey(const SimKey&) = delete;
  SimKey& operator=(const SimKey&) = delete;

  const char* path() const { return path_.c_str(); }

  // Reads the header straight from the image file, without the library, so tests can see the state
  // on the device side.
  Header header() const {
    Header h{};
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(usbkey::read_header(fd, h));
    close(fd);
    return h;
  }
  // Read, change, write back the header. An ASSERT failing here only returns from edit, not from
  // the calling test.
  void edit(const std::function<void(Header&)>& change) const {
    Header h = header();
    change(h);
    int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(usbkey::write_header(fd, h));
    close(fd);
  }
  // Requests the simulator answered (in this process, for any key).
  std::uint64_t commands() const { return usbkey_sim_commands(); }

  // Reads sectors straight from the image at unit_offset + first * 512, to check what a transfer
  // left on the device.
  std::vector<unsigned char> unit_sectors(unsigned unit, std::uint32_t first, unsigned count) const {
    std::vector<unsigned char> out(count * 512u);
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    off_t at = static_cast<off_t>(usbkey::unit_offset(header(), unit) + std::uint64_t{first} * 512);
    EXPECT_EQ(pread(fd, out.data(), out.size(), at), static_cast<ssize_t>(out.size()));
    close(fd);
    return out;
  }

 private:
  std::string path_;
  bool created_ = false;
};

// A deterministic byte stream per seed: an LCG whose bits 16-23 become each byte. Different seeds
// give different data, so tests can tell writes apart.
std::vector<unsigned char> pattern(unsigned sectors, unsigned seed) {
  std::vector<unsigned char> v(sectors * 512u);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<unsigned char>(x >> 16);
  }
  return v;
}

ImageSpec spec_with(std::vector<UnitSpec> units) {
  ImageSpec s;
  s.units = std::move(units);
  return s;
}

class Base : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_private_dev) GTEST_SKIP() << "no private /dev: " << g_private_dev_why;
  }
};

// A key with a 1 MiB other unit and a 4096-sector secure unit, opened.
class Opened : public Base {
 protected:
  // Unit 0 is an other unit of 2048 sectors, unit 1 a secure unit of 4096. The tests below rely on
  // 3 PIN retries, 2 unlock retries and the answer "rex".
  static ImageSpec default_spec() {
    ImageSpec s = spec_with({{usbkey::kTypeOther, 2048}, {usbkey::kTypeSecure, 4096}});
    s.pin_retries = 3;
    s.unlock_retries = 2;
    s.question = "first pet";
    s.answer = "rex";
    return s;
  }
  void SetUp() override {
    Base::SetUp();
    // GTEST_SKIP inside Base::SetUp only returns from that function, so the skip is checked again
    // before the key is created.
    if (IsSkipped()) return;
    key_ = std::make_unique<SimKey>("/dev/usbkey0", default_spec());
    ASSERT_EQ(SK_Open(key_->path(), &h_), 0u);
  }
  // h_ stays null when the open failed, so close is skipped. The key is reset after close, so the
  // image outlives the handle.
  void TearDown() override {
    if (h_ != nullptr) {
      EXPECT_EQ(SK_Close(h_), 0u);
    }
    key_.reset();
  }
  void login() {
    int retries = -1;
    ASSERT_EQ(SK_Login(h_, kPin, &retries), 0u);
  }
  std::unique_ptr<SimKey> key_;
  void* h_ = nullptr;
};

// ---- open, probe, unit tables ------------------------------------------

TEST_F(Base, ProbeAsksTheDeviceOnceAndHandsOutNoHandle) {
  // With a null handle pointer, SK_Open only probes, and the probe must send exactly one command.
  SimKey key("/dev/usbkey0", ImageSpec{});
  std::uint64_t before = key.commands();
  EXPECT_EQ(SK_Open(key.path(), nullptr), 0u);
  EXPECT_EQ(key.commands(), before + 1);
}

TEST_F(Base, OpenFailuresNameTheirCause) {
  // The 0x1 sentinel shows that a failed open leaves the caller's pointer untouched.
  void* h = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(SK_Open("/dev/no-such-disk", &h), static_cast<unsigned>(ENOENT));
  EXPECT_EQ(h, reinterpret_cast<void*>(0x1));
  // A node that does not speak SG_IO: the capacity query fails.
  EXPECT_EQ(SK_Open("/dev/null", &h), VAULTDISK_EOPEN_CAPACITY);
  EXPECT_EQ(SK_Open(nullptr, &h), VAULTDISK_ENULL);
}

struct UnitCase {
  const char* name;
  std::vector<UnitSpec> units;
  unsigned open_result;
  unsigned capacity;
  // The unit index whose sectors must receive the write; -1 expects a range error.
  int secure_unit;  // where written sectors land, -1 for none
};

class UnitTables : public Base, public ::testing::WithParamInterface<UnitCase> {};

TEST_P(UnitTables, CapacityAndTheUnitThatIsWritten) {
  const UnitCase& c = GetParam();
  SimKey key("/dev/usbkey0", spec_with(c.units));
  // Probing only asks for the table, so even a bad table answers.
  EXPECT_EQ(SK_Open(key.path(), nullptr), 0u);
  void* h = nullptr;
  ASSERT_EQ(SK_Open(key.path(), &h), c.open_result);
  if (c.open_result != 0) {
    EXPECT_EQ(h, nullptr);
    return;
  }
  unsigned capacity = 0;
  EXPECT_EQ(SK_GetCapacity(h, &capacity), 0u);
  EXPECT_EQ(capacity, c.capacity);
  int retries = 0;
  ASSERT_EQ(SK_Login(h, kPin, &retries), 0u);
  auto data = pattern(2, 7);
  // Without a secure unit the capacity is 0, so any write is out of range.
  if (c.secure_unit < 0) {
    EXPECT_EQ(SK_Write(h, 0, data.data(), 2), VAULTDISK_ERANGE);
  } else {
    ASSERT_EQ(SK_Write(h, 3, data.data(), 2), 0u);
    EXPECT_EQ(key.unit_sectors(static_cast<unsigned>(c.secure_unit), 3, 2), data);
  }
  EXPECT_EQ(SK_Close(h), 0u);
}

// With two secure units, the later one (index 2) holds the capacity and the written sectors. Four
// units fail the open with VAULTDISK_EUNITS and a null handle.
INSTANTIATE_TEST_SUITE_P(
    Tables, UnitTables,
    ::testing::Values(
        UnitCase{"SecureOnly", {{1, 1000}}, 0, 1000, 0},
        UnitCase{"OtherThenSecure", {{2, 2048}, {1, 4096}}, 0, 4096, 1},
        UnitCase{"LaterSecureUnitWins", {{1, 100}, {2, 50}, {1, 300}}, 0, 300, 2},
        UnitCase{"NoSecureUnit", {{2, 64}}, 0, 0, -1},
        UnitCase{"FourUnitsRefused", {{2, 8}, {1, 64}, {2, 8}, {2, 8}}, VAULTDISK_EUNITS, 0, -1}),
    [](const auto& info) { return info.param.name; });

// ---- login, PIN digest, retries, lock ----------------------------------

TEST_F(Opened, LoginRightWrongAndLocked) {
  int retries = -1;
  // Everything printed is captured so the test can check that neither PIN appears in it.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // One wrong PIN takes the counter from 3 to 2.
  EXPECT_EQ(SK_Login(h_, kOtherPin, &retries), VAULTDISK_EPIN);
  EXPECT_EQ(retries, 2);
  EXPECT_EQ(SK_Login(h_, kPin, &retries), 0u);
  // Success restores the counter.
  EXPECT_EQ(key_->header().pin_retries_left, 3);
  // From the restored 3, three wrong PINs report 2, 1, 0, and the counter is then exhausted.
  for (int left = 2; left >= 0; --left) {
    EXPECT_EQ(SK_Login(h_, "000000", &retries), VAULTDISK_EPIN);
    EXPECT_EQ(retries, left);
  }
  // Locked: even the right PIN is refused, and the area stays closed.
  EXPECT_EQ(SK_Login(h_, kPin, &retries), VAULTDISK_EPIN);
  EXPECT_EQ(retries, 0);
  std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find(kPin), std::string::npos);
  EXPECT_EQ(out.find("000000"), std::string::npos);
  unsigned char buf[512];
  // The lock-out refuses transfers too, because no login took place.
  EXPECT_EQ(SK_Read(h_, 0, buf, 1), kLocked);
  // A null retry counter is allowed.
  EXPECT_EQ(SK_Login(h_, kPin, nullptr), VAULTDISK_EPIN);
}

TEST_F(Opened, DigestOnTheWireIsStandardSm3OfThePin) {
  // The device compares with a digest computed by an independent SM3.
  unsigned char digest[32];
  unsigned len = 0;
  // A PIN with non-ASCII UTF-8 bytes. The device's stored digest is replaced by OpenSSL's SM3 of
  // exactly these bytes, so only a library that hashes the raw bytes with standard SM3 can log in.
  const char* pin = "ab\xC3\xA9-123456";
  ASSERT_EQ(EVP_Digest(pin, std::strlen(pin), digest, &len, EVP_sm3(), nullptr), 1);
  key_->edit([&](Header& h) { std::memcpy(h.pin_digest, digest, 32); });
  int retries = 0;
  EXPECT_EQ(SK_Login(h_, kPin, &retries), VAULTDISK_EPIN);
  EXPECT_EQ(SK_Login(h_, pin, &retries), 0u);
}

TEST_F(Opened, MaskIsMadeOnceFromDeviceRandomAndNeverClear) {
  // A fresh handle's first PIN call fetches the random; later calls reuse
  // the mask, so the device must keep agreeing with it.
  int retries = 0;
  ASSERT_EQ(SK_Login(h_, kPin, &retries), 0u);
  Header after_first = key_->header();
  ASSERT_TRUE(after_first.mask_valid);
  ASSERT_EQ(SK_Logout(h_), 0u);
  ASSERT_EQ(SK_Login(h_, kPin, &retries), 0u);
  Header after_second = key_->header();
  // An equal mask after logout and login shows that the handle kept its mask and fetched no new
  // random.
  EXPECT_EQ(std::memcmp(after_first.mask, after_second.mask, 32), 0);
  // Another handle asking for a random changes the device's mask: the first
  // handle's digests no longer match, which proves they are masked.
  void* other = nullptr;
  ASSERT_EQ(SK_Open(key_->path(), &other), 0u);
  ASSERT_EQ(SK_Login(other, kPin, &retries), 0u);
  // The other handle's login replaced the device's mask, so this handle's masked digest is
  // refused.
  EXPECT_EQ(SK_Login(h_, kPin, &retries), VAULTDISK_EPIN);
  EXPECT_EQ(SK_Close(other), 0u);
}

TEST_F(Opened, RefusedLoginCommandIsNotJudgedByAnEarlierStatus) {
  login();
  // The device loses its mask (so it refuses the next login command) while
  // its status still shows the earlier success.
  key_->edit([](Header& h) { h.mask_valid = 0; });
  ASSERT_TRUE(key_->header().last_pin_ok);
  int retries = -1;
  unsigned rc = SK_Login(h_, "000000", &retries);
  EXPECT_NE(rc, 0u);
  // The library must return 2 - 1000, the value the power-cycle test gets from the device, instead
  // of reading success from the stale status.
  EXPECT_EQ(rc, static_cast<unsigned>(2 - 1000));
}

// ---- transfers around login and logout --------------------------------

TEST_F(Opened, TransfersFollowTheLoginState) {
  auto data = pattern(4, 1);
  std::vector<unsigned char> buf(4 * 512);
  // The sectors are taken straight from the image first, so the refused write can be shown to
  // change nothing.
  auto before = key_->unit_sectors(1, 10, 4);
  EXPECT_EQ(SK_Read(h_, 10, buf.data(), 4), kLocked);
  EXPECT_EQ(SK_Write(h_, 10, data.data(), 4), kLocked);
  EXPECT_EQ(key_->unit_sectors(1, 10, 4), before);

  login();
  ASSERT_EQ(SK_Write(h_, 10, data.data(), 4), 0u);
  EXPECT_EQ(key_->unit_sectors(1, 10, 4), data);
  ASSERT_EQ(SK_Read(h_, 10, buf.data(), 4), 0u);
  EXPECT_EQ(buf, data);
  // The other unit is untouched and nothing stays selected.
  EXPECT_EQ(key_->unit_sectors(0, 10, 4), std::vector<unsigned char>(4 * 512, 0));
  // kNoUnit after a transfer shows that the library deselected the unit again.
  EXPECT_EQ(key_->header().selected, usbkey::kNoUnit);

  ASSERT_EQ(SK_Logout(h_), 0u);
  EXPECT_FALSE(key_->header().open);
  EXPECT_EQ(SK_Read(h_, 10, buf.data(), 4), kLocked);
  EXPECT_EQ(SK_Write(h_, 10, pattern(4, 2).data(), 4), kLocked);
  EXPECT_EQ(key_->unit_sectors(1, 10, 4), data);
}

TEST_F(Opened, LoginStateIsConfirmedOnceThenReadAgainAfterLogout) {
  login();
  unsigned char buf[512];
  // First transfer: status, select, read, deselect.
  std::uint64_t c0 = key_->commands();
  ASSERT_EQ(SK_Read(h_, 0, buf, 1), 0u);
  std::uint64_t c1 = key_->commands();
  // The first read after login costs four commands: status, select, read, deselect.
  EXPECT_EQ(c1 - c0, 4u);
  // Confirmed: no status query any more.
  ASSERT_EQ(SK_Read(h_, 0, buf, 1), 0u);
  // Once the login is confirmed, the status query is dropped, leaving three.
  EXPECT_EQ(key_->commands() - c1, 3u);
  ASSERT_EQ(SK_Logout(h_), 0u);
  std::uint64_t c2 = key_->commands();
  EXPECT_EQ(SK_Read(h_, 0, buf, 1), kLocked);
  // Logout clears the confirmation, so the next read queries the status and stops there.
  EXPECT_EQ(key_->commands() - c2, 1u);  // asked the status again, nothing else
}

TEST_F(Opened, FailedLoginAfterASuccessfulOneLocksTransfersAgain) {
  login();
  unsigned char buf[512];
  ASSERT_EQ(SK_Read(h_, 0, buf, 1), 0u);
  int retries = -1;
  ASSERT_EQ(SK_Login(h_, "000000", &retries), VAULTDISK_EPIN);
  // The failed login cancels the confirmed state from the earlier success, so transfers are
  // refused until the next good login.
  EXPECT_EQ(SK_Read(h_, 0, buf, 1), kLocked);
  login();
  EXPECT_EQ(SK_Read(h_, 0, buf, 1), 0u);
}

TEST_F(Opened, DeviceClosedBehindTheHandleRefusesTransfers) {
  login();
  unsigned char buf[512];
  ASSERT_EQ(SK_Read(h_, 0, buf, 1), 0u);
  // Power cycle: the device forgets the login though the handle saw it open.
  key_->edit([](Header& h) { usbkey::power_cycle(h); });
  unsigned rc = SK_Read(h_, 0, buf, 1);
  EXPECT_NE(rc, 0u);
  EXPECT_EQ(rc, static_cast<unsigned>(2 - 1000));  // CHECK CONDITION from the device
}

// ---- transport faults under a good SCSI status ---------------------------

struct FaultCase {
  const char* name;
  // Which failure the simulator injects, on which request (read, write or any), and the result the
  // library must return.
  std::uint8_t kind;
  std::uint8_t on;
  bool write;
  unsigned result;
};

class TransportFaults : public Opened, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(TransportFaults, AreFailuresAndTheNextTransferWorks) {
  const FaultCase& c = GetParam();
  login();
  auto data = pattern(4, 11), other = pattern(4, 12);
  ASSERT_EQ(SK_Write(h_, 20, data.data(), 4), 0u);
  key_->edit([&](Header& h) {
    h.fault_kind = c.kind;
    h.fault_on = c.on;
    // One fault only, so the transfers after it must succeed.
    h.fault_times = 1;
  });
  std::vector<unsigned char> buf(4 * 512, 0);
  // The write uses other data, so a read-back equal to data proves the repeat write reached the
  // device.
  unsigned rc = c.write ? SK_Write(h_, 20, other.data(), 4) : SK_Read(h_, 20, buf.data(), 4);
  EXPECT_EQ(rc, c.result);
  // The fault is spent: the next transfers work and see the device's truth.
  ASSERT_EQ(SK_Write(h_, 20, data.data(), 4), 0u);
  ASSERT_EQ(SK_Read(h_, 20, buf.data(), 4), 0u);
  EXPECT_EQ(buf, data);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransportFaults,
    ::testing::Values(FaultCase{"HostErrorOnRead", usbkey::kFaultHost, usbkey::kFaultOnRead, false, VAULTDISK_ETRANSPORT},
                      FaultCase{"HostErrorOnWrite", usbkey::kFaultHost, usbkey::kFaultOnWrite, true, VAULTDISK_ETRANSPORT},
                      FaultCase{"DriverTimeoutOnRead", usbkey::kFaultDriver, usbkey::kFaultOnRead, false, VAULTDISK_ETRANSPORT},
                      FaultCase{"DriverTimeoutOnWrite", usbkey::kFaultDriver, usbkey::kFaultOnWrite, true, VAULTDISK_ETRANSPORT},
                      FaultCase{"ShortRead", usbkey::kFaultShort, usbkey::kFaultOnRead, false, VAULTDISK_ESHORT},
                      FaultCase{"ShortWrite", usbkey::kFaultShort, usbkey::kFaultOnWrite, true, VAULTDISK_ESHORT},
                      // The unit selection before the transfer is lost.
                      FaultCase{"HostErrorOnSelect", usbkey::kFaultHost, usbkey::kFaultOnAny, false, VAULTDISK_ETRANSPORT}),
    [](const auto& info) { return info.param.name; });

TEST_F(Opened, InjectedShortWriteLeavesTheLastSectorUnwritten) {
  login();
  auto before = pattern(2, 21), after = pattern(2, 22);
  ASSERT_EQ(SK_Write(h_, 40, before.data(), 2), 0u);
  key_->edit([](Header& h) {
    h.fault_kind = usbkey::kFaultShort;
    h.fault_on = usbkey::kFaultOnWrite;
    h.fault_times = 1;
  });
  EXPECT_EQ(SK_Write(h_, 40, after.data(), 2), VAULTDISK_ESHORT);
  auto now = key_->unit_sectors(1, 40, 2);
  // The first sector holds the new data and the second still holds the old, so a short write
  // leaves partial data.
  EXPECT_TRUE(std::equal(now.begin(), now.begin() + 512, after.begin()));
  EXPECT_TRUE(std::equal(now.begin() + 512, now.end(), before.begin() + 512));
}

// ---- bounds that need no device ----------------------------------------

struct RangeCase {
  const char* name;
  // For example, -128 gives 3968, and 3968 + 128 ends exactly at 4096. -127 gives 3969, which runs
  // one sector past the end.
  std::int64_t first;  // negative: counted back from the capacity
  int count;
  unsigned result;
};

class Bounds : public Opened, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(Bounds, RangeIsJudgedBeforeTheDevice) {
  const RangeCase& c = GetParam();
  login();
  unsigned capacity = 0;
  ASSERT_EQ(SK_GetCapacity(h_, &capacity), 0u);
  ASSERT_EQ(capacity, 4096u);
  // A negative first is added to the capacity: -1 gives 4095, the last sector.
  unsigned first = static_cast<unsigned>(c.first < 0 ? capacity + c.first : c.first);
  std::vector<unsigned char> buf(129 * 512);
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    std::uint64_t before = key_->commands();
    unsigned rc = write ? SK_Write(h_, first, buf.data(), c.count) : SK_Read(h_, first, buf.data(), c.count);
    EXPECT_EQ(rc, c.result);
    // A refused call or a zero count must send no command at all.
    if (c.result != 0 || c.count == 0) {
      EXPECT_EQ(key_->commands(), before);
    }
  }
}

// Count 129 is one over the 128 allowed. 0xFFFFFFFF + 2 wraps to 1 in 32 bits, and that must still
// be refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Bounds,
    ::testing::Values(RangeCase{"Full128EndingAtCapacity", -128, 128, 0},
                      RangeCase{"LastSector", -1, 1, 0},
                      RangeCase{"OnePastCapacity", -127, 128, VAULTDISK_ERANGE},
                      RangeCase{"FirstSector", 0, 1, 0},
                      RangeCase{"FirstIsCapacity", 4096, 1, VAULTDISK_ERANGE},
                      RangeCase{"Count129", 0, 129, VAULTDISK_ERANGE},
                      RangeCase{"NegativeCount", 0, -1, VAULTDISK_ERANGE},
                      RangeCase{"WrapsAround32Bits", 0xFFFFFFFF, 2, VAULTDISK_ERANGE},
                      RangeCase{"ZeroCount", 0, 0, 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(Opened, NullBufferAndBadHandlesAreRefused) {
  login();
  std::uint64_t before = key_->commands();
  EXPECT_EQ(SK_Read(h_, 0, nullptr, 1), VAULTDISK_ENULL);
  EXPECT_EQ(SK_Write(h_, 0, nullptr, 1), VAULTDISK_ENULL);
  // Null buffers are refused before any command.
  EXPECT_EQ(key_->commands(), before);

  // A record without the magic is refused by every entry point.
  alignas(8) unsigned char fake[72] = {};
  unsigned char buf[512];
  unsigned cap = 0;
  int r = 0;
  char q[32];
  // Both null and a zeroed 72-byte record must give VAULTDISK_EHANDLE from every entry point, and
  // the counter check after the loop shows none sent a command.
  for (void* bad : {static_cast<void*>(nullptr), static_cast<void*>(fake)}) {
    EXPECT_EQ(SK_GetCapacity(bad, &cap), VAULTDISK_EHANDLE);
    EXPECT_EQ(SK_Read(bad, 0, buf, 1), VAULTDISK_EHANDLE);
    EXPECT_EQ(SK_Write(bad, 0, buf, 1), VAULTDISK_EHANDLE);
    EXPECT_EQ(SK_Login(bad, kPin, &r), VAULTDISK_EHANDLE);
    EXPECT_EQ(SK_Logout(bad), VAULTDISK_EHANDLE);
    EXPECT_EQ(SK_ChangePIN(bad, kPin, kPin, &r), VAULTDISK_EHANDLE);
    EXPECT_EQ(SK_SetQuestion(bad, kPin, "q", "a", &r), VAULTDISK_EHANDLE);
    EXPECT_EQ(SK_GetQuestion(bad, q), VAULTDISK_EHANDLE);
    EXPECT_EQ(SK_UnlockPIN(bad, "a", kPin, &r), VAULTDISK_EHANDLE);
    EXPECT_EQ(SK_Close(bad), VAULTDISK_EHANDLE);
  }
  EXPECT_EQ(key_->commands(), before);
}

// ---- PIN change, question, unlock --------------------------------------

TEST_F(Opened, ChangePin) {
  int retries = -1;
  // A wrong old PIN costs a retry, like a wrong login.
  EXPECT_EQ(SK_ChangePIN(h_, "111111", kOtherPin, &retries), VAULTDISK_EPIN);
  EXPECT_EQ(retries, 2);
  ASSERT_EQ(SK_ChangePIN(h_, kPin, kOtherPin, &retries), 0u);
  EXPECT_EQ(SK_Login(h_, kPin, &retries), VAULTDISK_EPIN);
  EXPECT_EQ(SK_Login(h_, kOtherPin, &retries), 0u);
}

TEST_F(Opened, QuestionOf31IsKeptAnd32Refused) {
  const std::string q31(31, 'q');
  const std::string q32(32, 'q');
  int retries = -1;
  std::uint64_t before = key_->commands();
  // A 32-character question is refused before any command is sent.
  EXPECT_EQ(SK_SetQuestion(h_, kPin, q32.c_str(), "answer", &retries), VAULTDISK_EQUESTION);
  EXPECT_EQ(key_->commands(), before);
  EXPECT_EQ(SK_SetQuestion(h_, "999999", q31.c_str(), "answer", &retries), VAULTDISK_EPIN);
  EXPECT_EQ(retries, 2);
  ASSERT_EQ(SK_SetQuestion(h_, kPin, q31.c_str(), "answer", &retries), 0u);
  // 31 characters plus the terminating NUL make 32.
  EXPECT_EQ(key_->header().question_length, 32);  // sent with its NUL
  char got[VAULTDISK_QUESTION_MAX + 8];
  std::memset(got, 'x', sizeof got);
  ASSERT_EQ(SK_GetQuestion(h_, got), 0u);
  EXPECT_EQ(std::string(got), q31);
  // The new answer unlocks; the old one no longer does.
  EXPECT_EQ(SK_UnlockPIN(h_, "rex", kOtherPin, &retries), VAULTDISK_EUNLOCK);
  EXPECT_EQ(SK_UnlockPIN(h_, "answer", kOtherPin, &retries), 0u);
}

TEST_F(Opened, GetQuestionNeverCopiesMoreThanTheField) {
  // A device that sends an unterminated question longer than the field.
  key_->edit([](Header& h) {
    std::memset(h.question, 'Q', sizeof h.question);
    // 200 claims far more than the field holds, and nothing in it is terminated.
    h.question_length = 200;
  });
  struct {
    char text[VAULTDISK_QUESTION_MAX];
    char guard[16];
  } out;
  std::memset(&out, '#', sizeof out);
  ASSERT_EQ(SK_GetQuestion(h_, out.text), 0u);
  // The output stops at 31 Q's plus a terminator, and the guard bytes after the field stay '#'.
  EXPECT_EQ(std::string(out.text), std::string(31, 'Q'));
  EXPECT_EQ(std::string(out.guard, sizeof out.guard), std::string(16, '#'));
  EXPECT_EQ(SK_GetQuestion(h_, nullptr), VAULTDISK_ENULL);
}

TEST_F(Opened, UnlockAfterLockout) {
  int retries = -1;
  // Three wrong PINs use up the 3 retries.
  for (int i = 0; i < 3; ++i) SK_Login(h_, "123123", &retries);
  ASSERT_EQ(retries, 0);
  // Wrong answer: the unlock counter (third status byte) goes down.
  EXPECT_EQ(SK_UnlockPIN(h_, "fido", "424242", &retries), VAULTDISK_EUNLOCK);
  // A wrong answer takes the unlock counter from 2 to 1.
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(SK_Login(h_, kPin, &retries), VAULTDISK_EPIN);
  EXPECT_EQ(SK_UnlockPIN(h_, "rex", "424242", &retries), 0u);
  // After the unlock, 424242 is the PIN: kPin fails, and retries shows 2, the counter restored to
  // 3 and reduced once.
  EXPECT_EQ(SK_Login(h_, kPin, &retries), VAULTDISK_EPIN);
  EXPECT_EQ(retries, 2);
  EXPECT_EQ(SK_Login(h_, "424242", &retries), 0u);
  unsigned char buf[512];
  EXPECT_EQ(SK_Read(h_, 0, buf, 1), 0u);
}

TEST_F(Opened, UnlockCounterRunsOut) {
  int retries = -1;
  EXPECT_EQ(SK_UnlockPIN(h_, "a", "424242", &retries), VAULTDISK_EUNLOCK);
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(SK_UnlockPIN(h_, "b", "424242", &retries), VAULTDISK_EUNLOCK);
  EXPECT_EQ(retries, 0);
  // Two wrong answers used up both unlock tries, so even the right answer fails. The PIN counter
  // was never touched, so kPin still logs in.
  EXPECT_EQ(SK_UnlockPIN(h_, "rex", "424242", &retries), VAULTDISK_EUNLOCK);
  EXPECT_EQ(retries, 0);
  EXPECT_EQ(SK_Login(h_, kPin, &retries), 0u);
}

// ---- concurrency on one handle ------------------------------------------

TEST_F(Opened, ConcurrentReadersAndWritersOnOneHandle) {
  login();
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  // A shared region every thread reads while thread 0 rewrites it with
  // whole-block patterns; each thread also owns a region it writes and checks.
  auto shared_a = pattern(8, 100), shared_b = pattern(8, 200);
  ASSERT_EQ(SK_Write(h_, 0, shared_a.data(), 8), 0u);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<unsigned char> got(16 * 512);
      // Private regions of 16 sectors at 64, 128, 192 and 256 never overlap each other or the
      // shared sectors 0-7.
      unsigned base = 64 + 64u * static_cast<unsigned>(t);
      for (int i = 0; i < kRounds; ++i) {
        auto mine = pattern(16, static_cast<unsigned>(t * 1000 + i));
        if (SK_Write(h_, base, mine.data(), 16) != 0) ++failures;
        if (SK_Read(h_, base, got.data(), 16) != 0 || got != mine) ++failures;
        // Thread 0 alternates the shared patterns. Every read of sectors 0-7 must equal one whole
        // pattern, so a torn or interleaved transfer counts as a failure.
        if (t == 0 && SK_Write(h_, 0, (i % 2 ? shared_a : shared_b).data(), 8) != 0) ++failures;
        if (SK_Read(h_, 0, got.data(), 8) != 0) ++failures;
        // got is cut to 8 sectors for the comparison with the shared patterns, then grown back for
        // the next 16-sector read.
        got.resize(8 * 512);
        if (got != shared_a && got != shared_b) ++failures;
        got.resize(16 * 512);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---- device discovery ---------------------------------------------------

class Discovery : public Base {
 protected:
  void TearDown() override {
    // Removes every file a test made in the private /dev, keys and plain files alike.
    for (auto& p : made_) unlink(p.c_str());
  }
  void plain_file(const std::string& path) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 8192), 0);
    close(fd);
    made_.push_back(path);
  }
  void key(const std::string& path) {
    std::string error;
    ASSERT_TRUE(usbkey::create_image(path, ImageSpec{}, error)) << error;
    made_.push_back(path);
  }
  std::vector<std::string> made_;
};

TEST_F(Discovery, FindsTheAnsweringDiskOfTheKind) {
  // sda is tried but fails its probe, and usbkey9 answers but has no disk-like name, so the SD
  // kind must find sdc and the SG kind sg3.
  plain_file("/dev/sda");      // not a key: its probe fails
  key("/dev/usbkey9");         // a key, but not named like a disk
  key("/dev/sdc");
  key("/dev/sg3");
  char name[VAULTDISK_NAME_MAX];
  std::memset(name, 'x', sizeof name);
  ASSERT_EQ(SK_GetDevice(VAULTDISK_KIND_SD, name), 0u);
  EXPECT_STREQ(name, "/dev/sdc");
  ASSERT_EQ(SK_GetDevice(VAULTDISK_KIND_SG, name), 0u);
  EXPECT_STREQ(name, "/dev/sg3");
  // Kinds 0, 3, 4 and 6 find nothing even with keys present.
  for (int kind : {0, 3, 4, 6}) {
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(SK_GetDevice(kind, name), VAULTDISK_ENODEVICE) << kind;
  }
  EXPECT_EQ(SK_GetDevice(VAULTDISK_KIND_SD, nullptr), VAULTDISK_ENULL);
}

TEST_F(Discovery, NoAnsweringDiskLeavesAnEmptyName) {
  plain_file("/dev/sda");
  plain_file("/dev/sdb");
  char name[VAULTDISK_NAME_MAX];
  std::memset(name, 'x', sizeof name);
  EXPECT_EQ(SK_GetDevice(VAULTDISK_KIND_SD, name), VAULTDISK_ENODEVICE);
  // When nothing answers, the name is an empty string instead of the 'x' fill.
  EXPECT_STREQ(name, "");
}

TEST_F(Discovery, NamesTooLongForTheBufferAreSkipped) {
  // "/dev/sd" plus 80 characters is too long for the buffer, so that device is skipped, and the
  // guard shows nothing was written past it.
  key("/dev/sd" + std::string(80, 'z'));
  struct {
    char name[VAULTDISK_NAME_MAX];
    char guard[32];
  } out;
  std::memset(&out, '#', sizeof out);
  EXPECT_EQ(SK_GetDevice(VAULTDISK_KIND_SD, out.name), VAULTDISK_ENODEVICE);
  EXPECT_EQ(std::string(out.guard, sizeof out.guard), std::string(32, '#'));
  key("/dev/sdk");
  EXPECT_EQ(SK_GetDevice(VAULTDISK_KIND_SD, out.name), 0u);
  EXPECT_STREQ(out.name, "/dev/sdk");
}

// ---- the simulated device on its own ------------------------------------

struct Raw {
  unsigned char cdb[16] = {};
  int direction = SG_DXFER_NONE;
  std::vector<unsigned char> data;
};

// Fills a fresh sg_io_hdr with a 16-byte CDB, the sense buffer, the direction and the data. The
// ioctl's return covers only delivery; the SCSI status is in io.status.
int send_raw(int fd, Raw& r, sg_io_hdr_t& io, unsigned char (&sense)[32]) {
  std::memset(&io, 0, sizeof io);
  io.interface_id = 'S';
  io.cmd_len = 16;
  io.cmdp = r.cdb;
  io.mx_sb_len = sizeof sense;
  io.sbp = sense;
  io.dxfer_direction = r.direction;
  io.dxfer_len = static_cast<unsigned>(r.data.size());
  io.dxferp = r.data.empty() ? nullptr : r.data.data();
  return ioctl(fd, SG_IO, &io);
}

Raw select_unit(unsigned char unit) {
  Raw r;
  r.cdb[0] = 0xD1;
  r.cdb[1] = 0x06;
  // Byte 2 is 1 only when the unit is 0xFF.
  r.cdb[2] = unit == 0xFF ? 1 : 0;
  r.cdb[3] = unit;
  return r;
}

// CDB D3 with the first sector big-endian in bytes 2-5 and the count in bytes 7-8. The buffer size
// is separate so that a disagreement can be tested.
Raw read_sectors(std::uint32_t first, unsigned count, unsigned buffer_sectors) {
  Raw r;
  r.cdb[0] = 0xD3;
  r.cdb[2] = static_cast<unsigned char>(first >> 24);
  r.cdb[3] = static_cast<unsigned char>(first >> 16);
  r.cdb[4] = static_cast<unsigned char>(first >> 8);
  r.cdb[5] = static_cast<unsigned char>(first);
  r.cdb[7] = static_cast<unsigned char>(count >> 8);
  r.cdb[8] = static_cast<unsigned char>(count);
  r.direction = SG_DXFER_FROM_DEV;
  r.data.resize(buffer_sectors * 512u);
  return r;
}

struct RawCase {
  const char* name;
  bool logged_in;
  int select;  // -1: no selection
  std::uint32_t first;
  unsigned count;
  unsigned buffer_sectors;
  unsigned char status;     // expected SCSI status
  unsigned char sense_key;  // when refused
};

class SimDevice : public Base, public ::testing::WithParamInterface<RawCase> {};

TEST_P(SimDevice, RefusesWhatTheKeyWould) {
  const RawCase& c = GetParam();
  SimKey key("/dev/usbkey0", spec_with({{2, 100}, {1, 200}}));
  // The login is set in the header directly, so the device is tested without the library.
  if (c.logged_in) key.edit([](Header& h) { h.open = 1; });
  int fd = open(key.path(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  sg_io_hdr_t io;
  unsigned char sense[32];
  if (c.select >= 0) {
    Raw sel = select_unit(static_cast<unsigned char>(c.select));
    ASSERT_EQ(send_raw(fd, sel, io, sense), 0);
    ASSERT_EQ(io.status, 0);
  }
  Raw rd = read_sectors(c.first, c.count, c.buffer_sectors);
  ASSERT_EQ(send_raw(fd, rd, io, sense), 0);
  EXPECT_EQ(io.status, c.status);
  if (c.status != 0) {
    // At least 14 sense bytes are required. The sense key is the low nibble of byte 2.
    ASSERT_GE(io.sb_len_wr, 14);
    EXPECT_EQ(sense[2] & 0x0F, c.sense_key);
  }
  close(fd);
}

// Status 2 with sense key 0x07 only for the locked secure unit; every other refusal gives 0x05.
// The other unit needs no login but keeps its 100-sector bound.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimDevice,
    ::testing::Values(RawCase{"SecureOpen", true, 1, 199, 1, 1, 0, 0},
                      RawCase{"SecureLocked", false, 1, 0, 1, 1, 2, 0x07},
                      RawCase{"OtherUnitNeedsNoLogin", false, 0, 99, 1, 1, 0, 0},
                      RawCase{"NothingSelected", true, -1, 0, 1, 1, 2, 0x05},
                      RawCase{"BeyondTheUnit", true, 1, 199, 2, 2, 2, 0x05},
                      RawCase{"BeyondTheOtherUnit", false, 0, 100, 1, 1, 2, 0x05},
                      RawCase{"LengthDisagrees", true, 1, 0, 2, 1, 2, 0x05},
                      RawCase{"Over128Sectors", true, 1, 0, 129, 129, 2, 0x05}),
    [](const auto& info) { return info.param.name; });

TEST_F(Base, SimDeviceRefusesAMissingUnitAndPassesOtherIoctlsThrough) {
  SimKey key("/dev/usbkey0", spec_with({{2, 100}, {1, 200}}));
  int fd = open(key.path(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  sg_io_hdr_t io;
  unsigned char sense[32];
  Raw sel = select_unit(2);
  ASSERT_EQ(send_raw(fd, sel, io, sense), 0);
  // This key has units 0 and 1 only, so selecting unit 2 gets status 2.
  EXPECT_EQ(io.status, 2);
  // Other requests reach the C library: a regular file answers FIONREAD.
  int avail = -1;
  // FIONREAD on the image file reports the bytes left to read, so it must be above zero.
  EXPECT_EQ(ioctl(fd, FIONREAD, &avail), 0);
  EXPECT_GT(avail, 0);
  close(fd);
  // SG_IO on something that is not a key image is the kernel's to refuse.
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  Raw st;
  st.cdb[0] = 0xC2;
  st.cdb[13] = 0xA2;
  st.direction = SG_DXFER_FROM_DEV;
  st.data.resize(512);
  errno = 0;
  // /dev/null is not an image, so the SG_IO ioctl itself fails with -1 and sets errno.
  EXPECT_EQ(send_raw(null_fd, st, io, sense), -1);
  EXPECT_NE(errno, 0);
  close(null_fd);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The private /dev is set up only when tests will run, after gtest parses its flags and before
  // any test thread starts, and left once all tests finish.
  if (!::testing::GTEST_FLAG(list_tests)) g_private_dev = vaultdisk_test::enter_private_dev(g_private_dev_why);
  int rc = RUN_ALL_TESTS();
  vaultdisk_test::leave_private_dev();
  return rc;
}
