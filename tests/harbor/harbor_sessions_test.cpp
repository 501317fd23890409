// libHarbor's connection life cycle and file writes as a hostile caller
// meets them, with the soft key as the vendor's token: failing connects and
// the usual cleanup, a second key, another process's session, wrong PINs in
// the settings file, writes that cannot succeed, injected transport faults
// and what lands in a sector's slack.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "adaptor.h"
#include "fat_volume.h"
#include "harbor_api.h"
#include "harbor_env.h"

using namespace harbor_test;

namespace {

constexpr ULONG kOk = SAR_OK;
// Byte offset of the secure unit in an image made by make_key (header, then
// the 2048-sector other unit), and of the volume's boot record inside it.
constexpr long kSecureUnit = 4096 + 2048 * 512;
constexpr long kBootRecord = kSecureUnit + 63 * 512;

struct SoftKey {
  void* h = nullptr;
  ULONG (*SetUKeyPath)(const char*) = nullptr;
  pSKF_ConnectDev Connect = nullptr;
  pSKF_DisConnectDev Disconnect = nullptr;
  pSKF_CreateApplication CreateApplication = nullptr;
  pSKF_CloseApplication CloseApplication = nullptr;

  bool open() {
    h = dlopen("libSKF_kx_x86_64.so", RTLD_NOW);
    if (h == nullptr) return false;
    SetUKeyPath = reinterpret_cast<ULONG (*)(const char*)>(dlsym(h, "SKF_SetUKeyPath"));
    Connect = reinterpret_cast<pSKF_ConnectDev>(dlsym(h, "SKF_ConnectDev"));
    Disconnect = reinterpret_cast<pSKF_DisConnectDev>(dlsym(h, "SKF_DisConnectDev"));
    CreateApplication = reinterpret_cast<pSKF_CreateApplication>(dlsym(h, "SKF_CreateApplication"));
    CloseApplication = reinterpret_cast<pSKF_CloseApplication>(dlsym(h, "SKF_CloseApplication"));
    return SetUKeyPath && Connect && Disconnect && CreateApplication && CloseApplication;
  }
  // Gives the token `device` an application `app` with user PIN "123456".
  bool provision(const std::string& device, const std::string& app) {
    std::string d = device, a = app;
    char admin[] = "88888888", user[] = "123456";
    DEVHANDLE dev = nullptr;
    HAPPLICATION ha = nullptr;
    if (Connect(d.data(), &dev) != SAR_OK) return false;
    bool ok = CreateApplication(dev, a.data(), admin, 10, user, 10, 0xFF, &ha) == SAR_OK;
    if (ok) CloseApplication(ha);
    Disconnect(dev);
    return ok;
  }
};

std::vector<BYTE> pattern(size_t n, unsigned seed) {
  std::vector<BYTE> v(n);
  uint32_t x = seed * 2654435761u + 7;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<BYTE>(x);
  }
  return v;
}

ULONG create(const std::string& name) {
  std::string n = name;
  return SKF_CreateFile(nullptr, n.data(), 0, 0xFF, 0xFF);
}
ULONG write(const std::string& name, ULONG offset, const std::vector<BYTE>& data) {
  std::string n = name;
  std::vector<BYTE> d = data;
  return SKF_WriteFile(nullptr, n.data(), offset, d.data(), static_cast<ULONG>(d.size()));
}
std::vector<BYTE> read(const std::string& name, ULONG max, ULONG* rv) {
  std::string n = name;
  std::vector<BYTE> out(max);
  ULONG len = 0;
  *rv = SKF_ReadFile(nullptr, n.data(), 0, max, out.data(), &len);
  out.resize(*rv == SAR_OK ? len : 0);
  return out;
}
ULONG file_size(const std::string& name) {
  std::string n = name;
  FILEATTRIBUTE fi{};
  return SKF_GetFileInfo(nullptr, n.data(), &fi) == SAR_OK ? fi.FileSize : 0xFFFFFFFFu;
}
DWORD free_clusters() {
  DWORD n = 0;
  FATFS* fs = nullptr;
  return f_getfree("0:", &n, &fs) == FR_OK ? n : 0xFFFFFFFFu;
}

std::string key_info(const std::string& image) {
  std::string out;
  run(std::string(HARBOR_USBKEY_SIM) + " info " + image, &out);
  return out;
}

// fsck.fat's verdict on the key's volume (the partition at sector 63).
std::string fsck(const std::string& image, const std::string& work, int* status) {
  std::string unit = work + "/unit.img", part = work + "/part.img", out;
  if (!export_secure_unit(image, unit)) return *status = -1, "export failed";
  run("dd if=" + unit + " of=" + part + " bs=512 skip=63 status=none");
  *status = run("fsck.fat -n " + part + " 2>&1", &out);
  return out;
}

void patch_image(const std::string& image, long offset, const std::string& bytes) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(offset);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class HarborSessions : public testing::Test {
 protected:
  void SetUp() override {
    work_ = enter_scratch_dir();
    ASSERT_FALSE(work_.empty());
    std::string why;
    image_ = make_key(KeySpec{}, why);
    ASSERT_FALSE(image_.empty()) << why;
    ASSERT_TRUE(soft_.open()) << dlerror();
    ASSERT_EQ(soft_.SetUKeyPath((work_ + "/ukey").c_str()), kOk);
    ASSERT_TRUE(soft_.provision("sdh", "DEFAULT"));
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(1, nullptr, &size), kOk);
  }

  DEVHANDLE connect(const char* name, ULONG* rv) {
    std::string n = name;
    DEVHANDLE dev = reinterpret_cast<DEVHANDLE>(0x5A5A);
    *rv = SKF_ConnectDev(n.data(), &dev);
    return dev;
  }

  std::string work_, image_;
  SoftKey soft_;
};

}  // namespace

// A failed connect leaves a NULL handle; the usual cleanup on it, and a
// second disconnect of a good handle, are answered with an error code (a
// freed vendor handle would be freed again: a crash under ASan).
TEST_F(HarborSessions, FailedConnectLeavesNoHandleAndCleanupIsHarmless) {
  std::string why;
  KeySpec other;
  other.name = "sdj";
  std::string other_image = make_key(other, why);
  ASSERT_FALSE(other_image.empty()) << why;
  ASSERT_TRUE(soft_.provision("sdj", "NOTDEFAULT"));
  struct Case {
    const char* what;
    const char* name;
    std::function<void()> arrange, undo;
  } cases[] = {
      {"wrong user_pin in harbor.conf", "sdh", [] { write_file("harbor.conf", "user_pin = 654321\n"); },
       [] { unlink("harbor.conf"); }},
      {"no DEFAULT application", "sdj", [] {}, [] {}},
      {"zeroed boot sector", "sdh",
       [&] { patch_image(image_, kBootRecord, std::string(512, '\0')); }, [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    ULONG rv = 0;
    DEVHANDLE dev = connect(c.name, &rv);
    EXPECT_NE(rv, kOk);
    EXPECT_EQ(dev, nullptr);
    EXPECT_EQ(SKF_DisConnectDev(dev), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    c.undo();
  }
  // A good key after all that: one disconnect, then errors.
  std::string why2;
  KeySpec good;
  good.name = "sdg";
  ASSERT_FALSE(make_key(good, why2).empty()) << why2;
  ASSERT_TRUE(soft_.provision("sdg", "DEFAULT"));
  ULONG rv = 0;
  DEVHANDLE dev = connect("sdg", &rv);
  ASSERT_EQ(rv, kOk);
  EXPECT_EQ(SKF_DisConnectDev(dev), kOk);
  EXPECT_EQ(SKF_DisConnectDev(dev), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
  EXPECT_EQ(SKF_DisConnectDev(reinterpret_cast<DEVHANDLE>(0x1234)), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
}

// While one key is connected another is refused, a bad name as well, and the
// first key's session and volume stay intact; the same key again shares the
// connection.
TEST_F(HarborSessions, SecondKeyIsRefusedAndTheFirstStaysIntact) {
  std::string why;
  KeySpec b;
  b.name = "sdi";
  std::string image_b = make_key(b, why);
  ASSERT_FALSE(image_b.empty()) << why;
  ASSERT_TRUE(soft_.provision("sdi", "DEFAULT"));

  ULONG rv = 0;
  DEVHANDLE a = connect("sdh", &rv);
  ASSERT_EQ(rv, kOk);
  ASSERT_EQ(create("a.bin"), kOk);
  ASSERT_EQ(write("a.bin", 0, pattern(70000, 1)), kOk);
  for (const char* other : {"sdi", "sdz"}) {
    SCOPED_TRACE(other);
    DEVHANDLE d = connect(other, &rv);
    EXPECT_EQ(rv, static_cast<ULONG>(SAR_NOTSUPPORTYETERR));
    EXPECT_EQ(d, nullptr);
  }
  EXPECT_NE(key_info(image_).find("secure area: open"), std::string::npos);
  DEVHANDLE again = connect("sdh", &rv);
  ASSERT_EQ(rv, kOk);
  EXPECT_EQ(again, a);
  ASSERT_EQ(write("a.bin", 70000, pattern(5000, 2)), kOk);
  EXPECT_EQ(SKF_DisConnectDev(again), kOk);
  // Still connected through the first connect.
  EXPECT_EQ(read("a.bin", 80000, &rv).size(), 75000u);
  EXPECT_EQ(SKF_DisConnectDev(a), kOk);
  EXPECT_EQ(SKF_DisConnectDev(a), static_cast<ULONG>(SAR_INVALIDHANDLEERR));

  DEVHANDLE hb = connect("sdi", &rv);
  ASSERT_EQ(rv, kOk);
  ASSERT_EQ(create("b.bin"), kOk);
  ASSERT_EQ(write("b.bin", 0, pattern(3000, 3)), kOk);
  EXPECT_EQ(read("a.bin", 10, &rv).size(), 0u);
  EXPECT_EQ(rv, static_cast<ULONG>(SAR_FILE_NOT_EXIST));
  EXPECT_EQ(SKF_DisConnectDev(hb), kOk);

  for (const std::string& img : {image_, image_b}) {
    int status = 0;
    std::string out = fsck(img, work_, &status);
    EXPECT_EQ(status, 0) << img << "\n" << out;
  }
}

// A connect that fails in this process never ends the session another
// process holds on the same key, and spends none of its PIN tries.
TEST_F(HarborSessions, FailedConnectHereLeavesAnotherProcessSessionIntact) {
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ULONG rv = 0;
    DEVHANDLE dev = connect("sdh", &rv);
    char c = rv == SAR_OK ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1 || rv != SAR_OK) _exit(2);
    if (::read(go[0], &c, 1) != 1) _exit(3);
    std::vector<BYTE> data = pattern(9000, 4);
    if (create("child.bin") != SAR_OK || write("child.bin", 0, data) != SAR_OK) _exit(4);
    if (read("child.bin", 10000, &rv) != data) _exit(5);
    _exit(SKF_DisConnectDev(dev) == SAR_OK ? 0 : 6);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // Wrong secure-disk PINs and a wrong user PIN: this connect must fail.
  write_file("harbor.conf", "securedisk_pin1 = 111111\nsecuredisk_pin2 = 222222\nuser_pin = 333333\n");
  ULONG rv = 0;
  DEVHANDLE dev = connect("sdh", &rv);
  EXPECT_NE(rv, kOk);
  EXPECT_EQ(dev, nullptr);
  unlink("harbor.conf");
  std::string info = key_info(image_);
  EXPECT_NE(info.find("secure area: open"), std::string::npos) << info;
  EXPECT_NE(info.find("pin retries left: 6 of 6"), std::string::npos) << info;
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// Wrong secure-disk PINs spend two tries per connect only while the key
// keeps two more; the log tells the tries left and never a PIN.
TEST_F(HarborSessions, WrongSecureDiskPinsNeverSpendTheLastTwoTriesOnTheSecondPin) {
  std::string why;
  KeySpec locked;
  locked.name = "sdl";
  locked.pin = "909090";
  std::string image = make_key(locked, why);
  ASSERT_FALSE(image.empty()) << why;
  ASSERT_TRUE(soft_.provision("sdl", "DEFAULT"));
  // Two tries per connect while six and four are left; then PINs already
  // refused are not tried again while the settings file stays as it is.
  for (const char* left : {"4 of 6", "2 of 6", "2 of 6", "2 of 6"}) {
    SCOPED_TRACE(left);
    ULONG rv = 0;
    DEVHANDLE dev = connect("sdl", &rv);
    EXPECT_EQ(rv, static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(dev, nullptr);
    std::string info = key_info(image);
    EXPECT_NE(info.find(std::string("pin retries left: ") + left), std::string::npos) << info;
  }
  std::string log = read_file(start_dir() + "/log/elog_file.log");
  EXPECT_NE(log.find("2 tries left and harbor.conf unchanged"), std::string::npos);
  // Another wrong first PIN is tried once, and the second is then spared.
  write_file("harbor.conf", "securedisk_pin1 = 121212\n");
  ULONG rv = 0;
  EXPECT_EQ(connect("sdl", &rv), nullptr);
  EXPECT_NE(key_info(image).find("pin retries left: 1 of 6"), std::string::npos);
  log = read_file(start_dir() + "/log/elog_file.log");
  EXPECT_NE(log.find("1 tries left, the second PIN is not tried"), std::string::npos);
  // The right one, once configured, opens the key and restores its tries.
  write_file("harbor.conf", "securedisk_pin1 = \"909090\"  # corrected\n");
  DEVHANDLE dev = connect("sdl", &rv);
  ASSERT_EQ(rv, kOk);
  EXPECT_NE(key_info(image).find("pin retries left: 6 of 6"), std::string::npos);
  EXPECT_EQ(SKF_DisConnectDev(dev), kOk);
  log = read_file(start_dir() + "/log/elog_file.log");
  for (const char* pin : {"583906", "27049153", "909090", "121212"})
    EXPECT_EQ(log.find(pin), std::string::npos) << "PIN " << pin << " in the log";
}

// A write that cannot succeed is refused before any cluster is taken; the
// file and the volume stay as they were and fsck finds nothing.
TEST_F(HarborSessions, FailedWriteLeavesFileAndVolumeAsTheyWere) {
  ULONG rv = 0;
  DEVHANDLE dev = connect("sdh", &rv);
  ASSERT_EQ(rv, kOk);
  ASSERT_EQ(create("f.bin"), kOk);
  ASSERT_EQ(write("f.bin", 0, pattern(100, 5)), kOk);
  const DWORD free_before = free_clusters();
  struct Case {
    ULONG offset;
    size_t size;
    ULONG result;
  } cases[] = {
      {0xFFFFFFF0u, 32, SAR_INVALIDPARAMERR},  // beyond the largest FAT file
      {0xFFFFFFFFu, 1, SAR_INVALIDPARAMERR},
      {0xFFFFFFF0u, 8, SAR_FAIL},              // storable, but not on this volume
      {0x02000000u, 16, SAR_FAIL},             // past the 32 MiB key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(write("f.bin", c.offset, pattern(c.size, 6)), c.result);
    EXPECT_EQ(file_size("f.bin"), 100u);
    EXPECT_EQ(free_clusters(), free_before);
  }
  EXPECT_EQ(read("f.bin", 200, &rv), pattern(100, 5));
  ASSERT_EQ(SKF_DisConnectDev(dev), kOk);
  int status = 0;
  std::string out = fsck(image_, work_, &status);
  EXPECT_EQ(status, 0) << out;
}

// When the volume does not know its free space yet (just mounted), a write
// that runs out of room on the way gives back every cluster it took.
TEST_F(HarborSessions, WriteThatRunsOutOfRoomIsRolledBack) {
  std::string why;
  KeySpec small;
  small.name = "sds";
  small.secure_sectors = 8192;  // 4 MiB
  std::string image = make_key(small, why);
  ASSERT_FALSE(image.empty()) << why;
  ASSERT_TRUE(soft_.provision("sds", "DEFAULT"));
  // Most of the volume is taken by a file put there beforehand.
  const std::string fat = std::string(HARBOR_FATTOOL), unit = work_ + "/small.img";
  const std::string fill = work_ + "/fill.bin", g = work_ + "/g.bin";
  write_file(fill, std::string(2500 * 1024, 'f'));
  write_file(g, "0123456789");
  ASSERT_TRUE(export_secure_unit(image, unit));
  ASSERT_EQ(run(fat + " put " + unit + " " + fill + " fill.bin >/dev/null"), 0);
  ASSERT_EQ(run(fat + " put " + unit + " " + g + " g.bin >/dev/null"), 0);
  ASSERT_EQ(run(std::string(HARBOR_USBKEY_SIM) + " import " + image + " 1 " + unit), 0);
  std::string df_before, df_after;
  ASSERT_EQ(run(fat + " df " + unit, &df_before), 0);

  ULONG rv = 0;
  DEVHANDLE dev = connect("sds", &rv);  // just mounted: free space not counted yet
  ASSERT_EQ(rv, kOk);
  EXPECT_EQ(write("g.bin", 3 * 1024 * 1024, pattern(16, 10)), static_cast<ULONG>(SAR_FAIL));
  EXPECT_EQ(file_size("g.bin"), 10u);
  ASSERT_EQ(SKF_DisConnectDev(dev), kOk);

  ASSERT_TRUE(export_secure_unit(image, unit));
  ASSERT_EQ(run(fat + " df " + unit, &df_after), 0);
  EXPECT_EQ(df_after, df_before);
  int status = 0;
  std::string out = fsck(image, work_, &status);
  EXPECT_EQ(status, 0) << out;
}

// A transport error or short transfer under a good SCSI status is a failed
// file call, and the next call works again.
TEST_F(HarborSessions, InjectedTransportFaultsFailTheFileCall) {
  ULONG rv = 0;
  DEVHANDLE dev = connect("sdh", &rv);
  ASSERT_EQ(rv, kOk);
  std::vector<BYTE> data = pattern(20000, 7);
  ASSERT_EQ(create("t.bin"), kOk);
  ASSERT_EQ(write("t.bin", 0, data), kOk);
  struct Case {
    const char* kind;
    const char* on;
    bool writing;
  } cases[] = {{"host", "write", true}, {"driver", "write", true}, {"short", "write", true},
               {"host", "read", false}, {"driver", "read", false}, {"short", "read", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " on " + c.on);
    ASSERT_EQ(run(std::string(HARBOR_USBKEY_SIM) + " fault " + image_ + " " + c.kind + " --on " + c.on), 0);
    if (c.writing) {
      EXPECT_EQ(write("t.bin", 0, data), static_cast<ULONG>(SAR_FAIL));
    } else {
      EXPECT_EQ(read("t.bin", 30000, &rv).size(), 0u);
      EXPECT_EQ(rv, static_cast<ULONG>(SAR_FAIL));
    }
    // The fault is spent: the file reads back whole.
    ASSERT_EQ(write("t.bin", 0, data), kOk);
    EXPECT_EQ(read("t.bin", 30000, &rv), data);
  }
  EXPECT_EQ(SKF_DisConnectDev(dev), kOk);
}

// The slack behind a short file's last byte holds zeros, not this process's
// memory (an earlier, larger file's contents).
TEST_F(HarborSessions, ShortFileSectorSlackIsZero) {
  ULONG rv = 0;
  DEVHANDLE dev = connect("sdh", &rv);
  ASSERT_EQ(rv, kOk);
  ASSERT_EQ(create("large.bin"), kOk);
  std::vector<BYTE> large(64 * 1024, 0xA7);
  ASSERT_EQ(write("large.bin", 0, large), kOk);
  const std::vector<BYTE> marker = {0x11, 0x3C, 0x5E, 0x7F, 0x90, 0xB2, 0xD4, 0xF6};
  ASSERT_EQ(create("short.bin"), kOk);
  ASSERT_EQ(write("short.bin", 0, marker), kOk);
  ASSERT_EQ(SKF_DisConnectDev(dev), kOk);

  std::string unit = work_ + "/unit.img";
  ASSERT_TRUE(export_secure_unit(image_, unit));
  std::string bytes = read_file(unit);
  std::string m(marker.begin(), marker.end());
  size_t at = std::string::npos;
  for (size_t s = 0; s + 512 <= bytes.size(); s += 512) {
    if (bytes.compare(s, m.size(), m) == 0) {
      at = s;
      break;
    }
  }
  ASSERT_NE(at, std::string::npos) << "short file's sector not found";
  EXPECT_EQ(bytes.substr(at + 8, 504), std::string(504, '\0'));
}

// The volume layer may move a run of clusters in one call: the adaptor
// carries any count in pieces the secure disk takes, and refuses a range
// that runs past the secure area before writing any of it.
TEST_F(HarborSessions, TransfersLongerThanOneSecureDiskCommandAreCarriedWhole) {
  ULONG rv = 0;
  DEVHANDLE dev = connect("sdh", &rv);
  ASSERT_EQ(rv, kOk);
  const unsigned capacity = hal_get_capacity();
  ASSERT_EQ(capacity, 65536u);
  struct Case {
    unsigned first, count;
    bool fits;
  } cases[] = {{20000, 300, true}, {30000, 129, true}, {40000, 128 * 3, true}, {capacity - 100, 300, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.count));
    std::vector<BYTE> data = pattern(c.count * 512u, c.first), back(c.count * 512u, 0);
    const unsigned inside = c.fits ? c.count : capacity - c.first;
    std::vector<BYTE> before(inside * 512u);
    ASSERT_EQ(adaptor_device_read(before.data(), c.first, inside), 0);
    int wrc = adaptor_device_write(data.data(), c.first, c.count);
    if (c.fits) {
      ASSERT_EQ(wrc, 0);
      ASSERT_EQ(adaptor_device_read(back.data(), c.first, c.count), 0);
      EXPECT_EQ(back, data);
    } else {
      EXPECT_NE(wrc, 0);
      EXPECT_NE(adaptor_device_read(back.data(), c.first, c.count), 0);
      std::vector<BYTE> now(inside * 512u);
      ASSERT_EQ(adaptor_device_read(now.data(), c.first, inside), 0);
      EXPECT_EQ(now, before) << "a refused write changed the sectors it reached";
    }
  }
  EXPECT_EQ(SKF_DisConnectDev(dev), kOk);
}

// Device names are nodes directly under /dev: nothing else is opened.
TEST_F(HarborSessions, DeviceNamesThatLeaveDevAreRefused) {
  // The key's image itself, reached through a short path out of /dev.
  const std::string link = "/tmp/hk" + std::to_string(getpid());
  ASSERT_EQ(symlink(image_.c_str(), link.c_str()), 0);
  for (const std::string& name : {".." + link, std::string("x/../sdh"), std::string("")}) {
    SCOPED_TRACE(name);
    std::string n = name;
    DEVHANDLE dev = reinterpret_cast<DEVHANDLE>(0x77);
    EXPECT_EQ(SKF_ConnectDev(n.data(), &dev), static_cast<ULONG>(SAR_INVALIDPARAMERR));
    EXPECT_EQ(dev, nullptr);
  }
  unlink(link.c_str());
  // The key was never asked for anything: no random was handed out (the
  // first step of any PIN command).
  EXPECT_EQ(read_file(image_).at(25), '\0');
}

// Argument checks and outputs of the file calls.
TEST_F(HarborSessions, NullBuffersAreRefusedAndAFailedReadReportsNothingRead) {
  ULONG rv = 0;
  DEVHANDLE dev = connect("sdh", &rv);
  ASSERT_EQ(rv, kOk);
  ASSERT_EQ(create("n.bin"), kOk);
  char name[] = "n.bin", missing[] = "missing.bin";
  ULONG len = 0;
  EXPECT_EQ(SKF_WriteFile(nullptr, name, 0, nullptr, 0), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(SKF_ReadFile(nullptr, name, 0, 0, nullptr, &len), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  BYTE buf[8];
  len = 0xFFFFFFFFu;
  EXPECT_EQ(SKF_ReadFile(nullptr, missing, 0, sizeof buf, buf, &len), static_cast<ULONG>(SAR_FILE_NOT_EXIST));
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(SKF_DisConnectDev(dev), kOk);
}

// usbkey-sim refuses to import a volume larger than the unit it goes into.
TEST(UsbkeySimTool, ImportLargerThanTheUnitIsRefused) {
  std::string dir = enter_scratch_dir();
  ASSERT_FALSE(dir.empty());
  std::string image = dir + "/k.img", fits = dir + "/fits.bin", big = dir + "/big.bin";
  ASSERT_EQ(run(std::string(HARBOR_USBKEY_SIM) + " create " + image + " --unit secure:64 --unit other:64"), 0);
  write_file(fits, std::string(64 * 512, 'F'));
  write_file(big, std::string(64 * 512 + 1, 'B'));
  EXPECT_NE(run(std::string(HARBOR_USBKEY_SIM) + " import " + image + " 0 " + big + " 2>/dev/null"), 0);
  // Nothing of it was written, into this unit or the next.
  std::string img = read_file(image);
  EXPECT_EQ(img.substr(4096), std::string(2 * 64 * 512, '\0'));
  EXPECT_EQ(run(std::string(HARBOR_USBKEY_SIM) + " import " + image + " 0 " + fits), 0);
  img = read_file(image);
  EXPECT_EQ(img.substr(4096, 64 * 512), std::string(64 * 512, 'F'));
  EXPECT_EQ(img.substr(4096 + 64 * 512, 64 * 512), std::string(64 * 512, '\0'));
}
