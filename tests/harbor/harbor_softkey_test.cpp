// libHarbor end to end: the soft key as the vendor's token, a simulated USB
// key's secure area as the file store.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "adaptor.h"
#include "diskio.h"
#include "harbor_api.h"
#include "harbor_env.h"

using namespace harbor_test;

namespace {

// Copied into a writable array in SetUp, because the SKF calls take non-const char*; sizeof
// includes the terminator, so the copy carries it.
constexpr char kAdminPin[] = "88888888";
// Copied into a writable array in SetUp the same way as the admin PIN.
constexpr char kUserPin[] = "123456";  // libHarbor's default user PIN setting

// The soft key's own entry points, reached on the loaded stand-in itself (not
// through libHarbor) to provision the token.
struct SoftKey {
  // Handle from dlopen; every function pointer below is looked up in it.
  void* h = nullptr;
  ULONG (*SetUKeyPath)(const char*) = nullptr;
  pSKF_ConnectDev Connect = nullptr;
  pSKF_DisConnectDev Disconnect = nullptr;
  pSKF_CreateApplication CreateApplication = nullptr;
  pSKF_CloseApplication CloseApplication = nullptr;

  // Returns true only when the library loads and all five symbols resolve. If some symbols are
  // missing, the ones found stay set but the result is false.
  bool open() {
    // RTLD_NOW binds every undefined symbol at load time, so a missing dependency fails here
    // rather than on a later call.
    h = dlopen("libSKF_kx_x86_64.so", RTLD_NOW);
    if (h == nullptr) return false;
    SetUKeyPath = reinterpret_cast<ULONG (*)(const char*)>(dlsym(h, "SKF_SetUKeyPath"));
    Connect = reinterpret_cast<pSKF_ConnectDev>(dlsym(h, "SKF_ConnectDev"));
    Disconnect = reinterpret_cast<pSKF_DisConnectDev>(dlsym(h, "SKF_DisConnectDev"));
    CreateApplication = reinterpret_cast<pSKF_CreateApplication>(dlsym(h, "SKF_CreateApplication"));
    CloseApplication = reinterpret_cast<pSKF_CloseApplication>(dlsym(h, "SKF_CloseApplication"));
    return SetUKeyPath && Connect && Disconnect && CreateApplication && CloseApplication;
  }
};

// Each test gets a fresh scratch directory, a key image from make_key, a soft token provisioned
// with device "sdh" and application "DEFAULT", and a libHarbor connection held in dev_.
class HarborSoftKey : public testing::Test {
 protected:
  void SetUp() override {
    work_ = enter_scratch_dir();
    ASSERT_FALSE(work_.empty());
    std::string why;
    // A default KeySpec; on failure the result is empty and why holds the reason shown by the
    // assertion.
    image_ = make_key(KeySpec{}, why);
    ASSERT_FALSE(image_.empty()) << why;
    // Provision the token: device "sdh" with the "DEFAULT" application.
    ASSERT_TRUE(soft_.open()) << dlerror();
    // The soft key keeps its token state under this test's scratch directory, so tests share no
    // token.
    ASSERT_EQ(soft_.SetUKeyPath((work_ + "/ukey").c_str()), static_cast<ULONG>(SAR_OK));
    // The SKF entry points take non-const char*, so names and PINs live in local arrays rather
    // than string literals.
    char dev_name[] = "sdh", app_name[] = "DEFAULT", admin[sizeof kAdminPin], user[sizeof kUserPin];
    std::memcpy(admin, kAdminPin, sizeof admin);
    std::memcpy(user, kUserPin, sizeof user);
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    ASSERT_EQ(soft_.Connect(dev_name, &dev), static_cast<ULONG>(SAR_OK));
    // The admin and user PINs each get a retry count of 10, and the file-creation rights are 0xFF.
    ASSERT_EQ(soft_.CreateApplication(dev, app_name, admin, 10, user, 10, 0xFF, &app), static_cast<ULONG>(SAR_OK));
    // Only the soft key's own handles are released here; libHarbor then connects to the
    // provisioned device by itself.
    soft_.CloseApplication(app);
    soft_.Disconnect(dev);

    // Enumerate and connect through libHarbor.
    char list[256] = {0};
    ULONG size = sizeof list;
    // The list is a multi-string, so STREQ checks only the first name; size is the buffer length
    // in and the used length out.
    ASSERT_EQ(SKF_EnumDev(1, list, &size), static_cast<ULONG>(SAR_OK));
    EXPECT_STREQ(list, "sdh");
    // This is the connection that TearDown releases.
    ASSERT_EQ(SKF_ConnectDev(dev_name, &dev_), static_cast<ULONG>(SAR_OK));
  }
  void TearDown() override {
    // A null dev_ means disconnect() already released it, which avoids a second disconnect.
    if (dev_ != nullptr) {
      EXPECT_EQ(SKF_DisConnectDev(dev_), static_cast<ULONG>(SAR_OK));
    }
  }

  // Clears dev_ so that TearDown skips the device, unless a test reconnects into dev_.
  void disconnect() {
    ASSERT_EQ(SKF_DisConnectDev(dev_), static_cast<ULONG>(SAR_OK));
    dev_ = nullptr;
  }

  // image_ is the simulated key image, which export_secure_unit reads later.
  std::string work_, image_;
  SoftKey soft_;
  DEVHANDLE dev_ = nullptr;
};

// Gives deterministic bytes from an xorshift state, so writer and checker regenerate the same data
// from (n, seed). Seed 0 starts the state at 1. Each byte is the low 8 bits of the state after one
// 13/17/5 round.
std::vector<BYTE> pattern(size_t n, unsigned seed) {
  std::vector<BYTE> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<BYTE>(x);
  }
  return v;
}

// On failure returns empty with the code in *rv. On success returns the first len bytes the
// library reported.
std::vector<BYTE> read_all(HAPPLICATION app, const std::string& name, ULONG offset, ULONG max, ULONG* rv) {
  std::vector<BYTE> out(max + 1);
  ULONG len = 0xFFFFFFFF;
  // The copy gives SKF_ReadFile the writable name it needs.
  std::string n = name;
  *rv = SKF_ReadFile(app, n.data(), offset, max, out.data(), &len);
  if (*rv != SAR_OK) return {};
  out.resize(len);
  return out;
}

// data is taken by value, so callers can pass a brace list.
ULONG write(HAPPLICATION app, const std::string& name, ULONG offset, std::vector<BYTE> data) {
  std::string n = name;
  return SKF_WriteFile(app, n.data(), offset, data.data(), static_cast<ULONG>(data.size()));
}

ULONG create(HAPPLICATION app, const std::string& name) {
  std::string n = name;
  // Asks for 4096 bytes with read rights 0xFF and write rights 0x11; the size is not kept (see
  // WritesOverlayExtendAndNeverShrink).
  return SKF_CreateFile(app, n.data(), 4096, 0xFF, 0x11);
}

// The 0xCC fill makes any field the call leaves unset visible instead of keeping an earlier call's
// value. The application handle is passed as null.
ULONG info(const std::string& name, FILEATTRIBUTE* fi) {
  std::string n = name;
  std::memset(fi, 0xCC, sizeof *fi);
  return SKF_GetFileInfo(nullptr, n.data(), fi);
}

}  // namespace

TEST_F(HarborSoftKey, AbsentFilesAreReportedAsNotExisting) {
  FILEATTRIBUTE fi;
  ULONG rv = 0;
  EXPECT_EQ(info("never.bin", &fi), static_cast<ULONG>(SAR_FILE_NOT_EXIST));
  EXPECT_EQ(write(nullptr, "never.bin", 0, {1, 2, 3}), static_cast<ULONG>(SAR_FILE_NOT_EXIST));
  // Only rv is checked; the returned bytes are ignored.
  read_all(nullptr, "never.bin", 0, 8, &rv);
  EXPECT_EQ(rv, static_cast<ULONG>(SAR_FILE_NOT_EXIST));
  std::string n = "never.bin";
  EXPECT_EQ(SKF_DeleteFile(nullptr, n.data()), static_cast<ULONG>(SAR_FILE_NOT_EXIST));
  // A directory that does not exist is a failure, not a missing file.
  EXPECT_EQ(create(nullptr, "nodir/x.bin"), static_cast<ULONG>(SAR_FAIL));
}

TEST_F(HarborSoftKey, WritesOverlayExtendAndNeverShrink) {
  const std::string f = "data.bin";
  ASSERT_EQ(create(nullptr, f), static_cast<ULONG>(SAR_OK));
  FILEATTRIBUTE fi;
  ASSERT_EQ(info(f, &fi), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(fi.FileSize, 0u);  // the size given at creation is not stored
  EXPECT_STREQ(fi.FileName, "data.bin");

  // The 5-byte patch at offset 3 replaces bytes 3..7, so expect is base[0..2], the patch, then
  // base[8..9]; the size stays 10.
  std::vector<BYTE> base = pattern(10, 1), patch = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  ASSERT_EQ(write(nullptr, f, 0, base), static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(write(nullptr, f, 3, patch), static_cast<ULONG>(SAR_OK));
  std::vector<BYTE> expect = base;
  std::copy(patch.begin(), patch.end(), expect.begin() + 3);

  struct ReadCase {
    ULONG offset, size;
    size_t from, to;  // expected slice of `expect`
  } reads[] = {{0, 100, 0, 10}, {8, 100, 8, 10}, {2, 4, 2, 6}, {10, 5, 10, 10}, {50, 10, 10, 10}};
  for (const ReadCase& r : reads) {
    SCOPED_TRACE("offset " + std::to_string(r.offset) + " size " + std::to_string(r.size));
    ULONG rv = 0;
    auto got = read_all(nullptr, f, r.offset, r.size, &rv);
    EXPECT_EQ(rv, static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(got, std::vector<BYTE>(expect.begin() + r.from, expect.begin() + r.to));
  }

  // A write beyond the end extends the file; the data lands at the offset.
  std::vector<BYTE> tail = pattern(4, 2);
  // Four bytes at offset 20 make the size 20 + 4 = 24; the gap 10..19 is not checked.
  ASSERT_EQ(write(nullptr, f, 20, tail), static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(info(f, &fi), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(fi.FileSize, 24u);
  ULONG rv = 0;
  EXPECT_EQ(read_all(nullptr, f, 20, 10, &rv), tail);
  // The first 10 bytes are still the overlaid data, so extending left them alone.
  EXPECT_EQ(std::vector<BYTE>(read_all(nullptr, f, 0, 10, &rv)), expect);

  // Creating again empties it.
  ASSERT_EQ(create(nullptr, f), static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(info(f, &fi), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(fi.FileSize, 0u);

  std::string n = f;
  EXPECT_EQ(SKF_DeleteFile(nullptr, n.data()), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(info(f, &fi), static_cast<ULONG>(SAR_FILE_NOT_EXIST));
}

TEST_F(HarborSoftKey, NamesLongAndDoubleByteAndSharedBetweenApplications) {
  const std::string long_name(40, 'L');
  ASSERT_EQ(create(nullptr, long_name), static_cast<ULONG>(SAR_OK));
  FILEATTRIBUTE fi;
  ASSERT_EQ(info(long_name, &fi), static_cast<ULONG>(SAR_OK));
  // 40 'L's come back as 31, the most the FileName field holds with its terminator.
  EXPECT_EQ(std::string(fi.FileName), std::string(31, 'L'));

  // "文件.txt" in code page 936.
  const std::string gbk = "\xCE\xC4\xBC\xFE.txt";
  // The two double-byte characters are 4 bytes of the name. Reading with max 1000 must return
  // exactly the 700 bytes written.
  ASSERT_EQ(create(nullptr, gbk), static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(write(nullptr, gbk, 0, pattern(700, 3)), static_cast<ULONG>(SAR_OK));
  ULONG rv = 0;
  EXPECT_EQ(read_all(nullptr, gbk, 0, 1000, &rv), pattern(700, 3));

  // Two application handles address one file namespace.
  HAPPLICATION a = reinterpret_cast<HAPPLICATION>(0x1), b = reinterpret_cast<HAPPLICATION>(0x2);
  // a and b are arbitrary values; a file made through one is seen through the other.
  ASSERT_EQ(create(a, "shared.bin"), static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(write(b, "shared.bin", 0, {9, 8, 7}), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(read_all(a, "shared.bin", 0, 10, &rv), (std::vector<BYTE>{9, 8, 7}));
}

TEST_F(HarborSoftKey, FilesSurviveDisconnectAndFailWhileDisconnected) {
  ASSERT_EQ(create(nullptr, "keep.bin"), static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(write(nullptr, "keep.bin", 0, pattern(5000, 4)), static_cast<ULONG>(SAR_OK));
  // While disconnected, file calls fail with SAR_FAIL, not SAR_FILE_NOT_EXIST.
  disconnect();
  FILEATTRIBUTE fi;
  EXPECT_EQ(info("keep.bin", &fi), static_cast<ULONG>(SAR_FAIL));
  char name[] = "sdh";
  // Reconnects into dev_, so TearDown disconnects it again.
  ASSERT_EQ(SKF_ConnectDev(name, &dev_), static_cast<ULONG>(SAR_OK));
  ULONG rv = 0;
  // 5000 bytes come back from a 6000-byte read, so the size survived reconnecting.
  EXPECT_EQ(read_all(nullptr, "keep.bin", 0, 6000, &rv), pattern(5000, 4));
}

TEST_F(HarborSoftKey, VolumeWrittenThroughHarborPassesFsckAndReadsBackWithOtherTools) {
  struct F {
    std::string name;
    size_t size;
  } files[] = {{"small.txt", 13}, {"cluster.bin", 1024}, {"big.bin", 300 * 1024 + 7}};
  // The verify loop resets seed to 10, so each file regenerates its own pattern.
  unsigned seed = 10;
  for (const F& f : files) {
    ASSERT_EQ(create(nullptr, f.name), static_cast<ULONG>(SAR_OK));
    ASSERT_EQ(write(nullptr, f.name, 0, pattern(f.size, seed++)), static_cast<ULONG>(SAR_OK));
  }
  // Rewrite the middle of one file and delete a temporary one.
  ASSERT_EQ(create(nullptr, "tmp.bin"), static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(write(nullptr, "tmp.bin", 0, pattern(4000, 99)), static_cast<ULONG>(SAR_OK));
  std::string tmp = "tmp.bin";
  ASSERT_EQ(SKF_DeleteFile(nullptr, tmp.data()), static_cast<ULONG>(SAR_OK));
  disconnect();

  std::string unit = work_ + "/secure.img", part = work_ + "/part.img";
  // The secure area is written to unit, which fattool reads whole.
  ASSERT_TRUE(export_secure_unit(image_, unit));
  // The volume lies in the partition at sector 63.
  ASSERT_EQ(run("dd if=" + unit + " of=" + part + " bs=512 skip=63 status=none"), 0);
  std::string out;
  // -n makes no repairs; exit status 0 means no errors were found.
  EXPECT_EQ(run("fsck.fat -n " + part + " 2>&1", &out), 0) << out;

  seed = 10;
  for (const F& f : files) {
    SCOPED_TRACE(f.name);
    std::vector<BYTE> want = pattern(f.size, seed++);
    std::string local = work_ + "/got_" + f.name;
    ASSERT_EQ(run(std::string(HARBOR_FATTOOL) + " get " + unit + " " + f.name + " " + local + " 2>&1", &out), 0)
        << out;
    std::string got = read_file(local);
    EXPECT_EQ(got, std::string(want.begin(), want.end())) << "fattool";
    // MTOOLS_SKIP_CHECK=1 relaxes mtools' sanity checks; "::" names the root of the image given
    // with -i.
    ASSERT_EQ(run("MTOOLS_SKIP_CHECK=1 mtype -i " + part + " ::" + f.name + " > " + local + ".m 2>/dev/null"), 0);
    EXPECT_EQ(read_file(local + ".m"), std::string(want.begin(), want.end())) << "mtype";
  }
  ASSERT_EQ(run(std::string(HARBOR_FATTOOL) + " ls " + unit + " 2>&1", &out), 0);
  // tmp.bin was deleted before export, so it must not be listed.
  EXPECT_EQ(out.find("tmp.bin"), std::string::npos) << out;
}

TEST_F(HarborSoftKey, SectorZeroTakesOnlyAPartitionTable) {
  alignas(16) unsigned char mbr[512];
  ASSERT_EQ(adaptor_device_read(mbr, 0, 1), 0);
  // Bytes 510..511 hold the 0x55 0xAA boot signature.
  ASSERT_EQ(mbr[510], 0x55);
  ASSERT_EQ(mbr[511], 0xAA);
  // Unchanged partition table (first 446 bytes zero) goes through.
  EXPECT_EQ(adaptor_device_write(mbr, 0, 1), 0);
  // Each tested byte lies in the first 32 bytes. Every such change is refused by the adaptor with
  // -1 and by the disk layer with RES_ERROR, and sector 0 stays as it was.
  for (int pos : {0, 1, 17, 31}) {
    SCOPED_TRACE(pos);
    unsigned char bad[512];
    std::memcpy(bad, mbr, sizeof bad);
    bad[pos] = 0xEB;
    EXPECT_EQ(adaptor_device_write(bad, 0, 1), -1);
    EXPECT_EQ(disk_write(0, bad, 0, 1), RES_ERROR);
    unsigned char now[512];
    ASSERT_EQ(adaptor_device_read(now, 0, 1), 0);
    EXPECT_EQ(0, std::memcmp(now, mbr, sizeof now)) << "sector 0 was changed";
  }
  // Byte 32 onwards is the table's business, as is any other sector.
  unsigned char ok[512];
  std::memcpy(ok, mbr, sizeof ok);
  ok[32] = 0x77;
  EXPECT_EQ(adaptor_device_write(ok, 0, 1), 0);
  EXPECT_EQ(adaptor_device_write(mbr, 0, 1), 0);
}

TEST_F(HarborSoftKey, DiskFunctionsServeDriveZeroOnly) {
  alignas(16) unsigned char before[512], buf[512];
  // A snapshot of sector 100 proves later that the drive-1 write never reached the device.
  ASSERT_EQ(adaptor_device_read(before, 100, 1), 0);
  LBA_t count = 0;
  EXPECT_EQ(disk_status(1), STA_NODISK);
  EXPECT_EQ(disk_initialize(1), STA_NODISK);
  std::memset(buf, 0x33, sizeof buf);
  // Drive 1 is a parameter error, and the 0x33 fill shows that nothing was copied into buf.
  EXPECT_EQ(disk_read(1, buf, 100, 1), RES_PARERR);
  for (unsigned char b : buf) ASSERT_EQ(b, 0x33) << "drive 1 read into the buffer";
  std::memset(buf, 0x5A, sizeof buf);
  EXPECT_EQ(disk_write(1, buf, 100, 1), RES_PARERR);
  // count stays 0, so a failed ioctl writes nothing back.
  EXPECT_EQ(disk_ioctl(1, GET_SECTOR_COUNT, &count), RES_ERROR);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(adaptor_device_read(buf, 100, 1), 0);
  EXPECT_EQ(0, std::memcmp(buf, before, sizeof buf)) << "drive 1 wrote to the device";

  EXPECT_EQ(disk_status(0), 0);
  ASSERT_EQ(disk_ioctl(0, GET_SECTOR_COUNT, &count), RES_OK);
  // 65536 sectors × 512 bytes = 32 MiB of secure area.
  EXPECT_EQ(count, 65536u);
  WORD ss = 0;
  ASSERT_EQ(disk_ioctl(0, GET_SECTOR_SIZE, &ss), RES_OK);
  EXPECT_EQ(ss, 512);
  DWORD bs = 0;
  ASSERT_EQ(disk_ioctl(0, GET_BLOCK_SIZE, &bs), RES_OK);
  EXPECT_EQ(bs, 1u);
  EXPECT_EQ(disk_ioctl(0, CTRL_SYNC, nullptr), RES_OK);
  // 77 is a command the layer does not know, so it reports RES_ERROR.
  EXPECT_EQ(disk_ioctl(0, 77, &bs), RES_ERROR);
  // Beyond the secure area the device refuses and the disk layer says so.
  EXPECT_EQ(disk_read(0, buf, 65536, 1), RES_ERROR);

  // Any run is taken in one call: the adaptor cuts it into the pieces one
  // secure-disk command carries.
  DWORD most = 0;
  ASSERT_EQ(disk_ioctl(0, GET_MAX_RUN, &most), RES_OK);
  // 0xFFFFFFFF means the disk layer accepts a run of any length.
  EXPECT_EQ(most, 0xFFFFFFFFu);
  std::vector<unsigned char> run(300 * 512), back(run.size());
  // i >> 9 adds the sector index, so sectors repeating the i*7 cycle still differ.
  for (size_t i = 0; i < run.size(); i++) run[i] = static_cast<unsigned char>(i * 7 + (i >> 9));
  // Sectors 65000..65299 lie just below the 65536 limit.
  ASSERT_EQ(disk_write(0, run.data(), 65000, 300), RES_OK);
  ASSERT_EQ(disk_read(0, back.data(), 65000, 300), RES_OK);
  EXPECT_TRUE(back == run);
  // Nine spot checks (s = 0, 37, …, 296) read through the adaptor directly, bypassing the disk
  // layer.
  for (unsigned s = 0; s < 300; s += 37) {
    ASSERT_EQ(adaptor_device_read(buf, 65000 + s, 1), 0);
    EXPECT_EQ(0, std::memcmp(buf, run.data() + s * 512, sizeof buf)) << "sector " << 65000 + s;
  }
}

TEST_F(HarborSoftKey, DeviceLookupFindsTheSimulatedKey) {
  char name[64];
  // The 'X' fill makes a missing terminator fail the string comparison.
  std::memset(name, 'X', sizeof name);
  ASSERT_EQ(hal_get_device(name), 0);
  EXPECT_STREQ(name, "/dev/sdh");
  // A null buffer is refused with -1.
  EXPECT_EQ(hal_get_device(nullptr), -1);
}

TEST_F(HarborSoftKey, SignatureThroughForwardedCallsVerifies) {
  HAPPLICATION app = nullptr;
  char app_name[] = "DEFAULT", cont_name[] = "sign";
  // DEFAULT is the application provisioned in SetUp.
  ASSERT_EQ(SKF_OpenApplication(dev_, app_name, &app), static_cast<ULONG>(SAR_OK));
  HCONTAINER cont = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app, cont_name, &cont), static_cast<ULONG>(SAR_OK));
  ECCPUBLICKEYBLOB pub;
  ASSERT_EQ(SKF_GenECCKeyPair(cont, SGD_SM2_1, &pub), static_cast<ULONG>(SAR_OK));
  BYTE digest[32];
  // The fixed digest is 1, 6, 11, …, so every run signs the same 32 bytes.
  for (int i = 0; i < 32; i++) digest[i] = static_cast<BYTE>(i * 5 + 1);
  ECCSIGNATUREBLOB sig;
  ASSERT_EQ(SKF_ECCSignData(cont, digest, sizeof digest, &sig), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(SKF_ECCVerify(dev_, &pub, digest, sizeof digest, &sig), static_cast<ULONG>(SAR_OK));
  // Flipping one bit of the digest must make the same signature fail.
  digest[0] ^= 1;
  EXPECT_NE(SKF_ECCVerify(dev_, &pub, digest, sizeof digest, &sig), static_cast<ULONG>(SAR_OK));
  SKF_CloseContainer(cont);
}

// File and forwarded calls from several threads at once stay correct.
TEST_F(HarborSoftKey, ConcurrentFileAndForwardedCalls) {
  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Each file thread uses its own file name, so results cannot mix. Round sizes grow from 3000 +
  // 517t; for example t=2, r=14 writes 4048 bytes with seed 214.
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([&, t] {
      std::string name = "thread" + std::to_string(t) + ".bin";
      for (int r = 0; r < kRounds; r++) {
        std::vector<BYTE> data = pattern(3000 + 517 * t + r, 100 * t + r);
        ULONG rv = 0;
        // Any failing step, or a read differing from what was written, counts once for that round.
        if (create(nullptr, name) != SAR_OK || write(nullptr, name, 0, data) != SAR_OK ||
            read_all(nullptr, name, 0, 10000, &rv) != data)
          failures++;
      }
    });
  }
  for (int t = 0; t < 2; t++) {
    threads.emplace_back([&] {
      // Each of these two threads runs 60 rounds, four times kRounds.
      for (int r = 0; r < kRounds * 4; r++) {
        BYTE random[32] = {0};
        if (SKF_GenRandom(dev_, random, sizeof random) != SAR_OK) failures++;
        ULONG size = 0;
        // With a null list, only the needed size comes back; "sdh" plus two terminators is 5
        // bytes.
        if (SKF_EnumDev(1, nullptr, &size) != SAR_OK || size < 5) failures++;
      }
    });
  }
  // Every thread is joined before failures is read, so all counts are in.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}
