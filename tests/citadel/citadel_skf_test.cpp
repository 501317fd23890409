// libCitadel with the working token over the simulated card: the six file
// functions behind the access-state gate, the default PINs, the repair path,
// unloading and reloading across disconnects.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "citadel_env.h"
#include "tfcard_fixture.h"

using namespace citadel_test;
using tfsim::CardOptions;
using tfsim::TfCardFixture;

namespace {

// Typed as ULONG so that EXPECT_EQ compares it with the ULONG results without a sign or width
// mismatch.
constexpr ULONG kOk = SAR_OK;

std::vector<BYTE> pattern(size_t n, unsigned seed) {
  std::vector<BYTE> v(n);
  // Byte i is (i*131 + seed*17 + i/256) mod 256. For seed 1, byte 0 is 17, byte 1 is 148 and byte
  // 256 is 18. The i/256 term changes the bytes from one 256-byte stretch to the next, so data
  // read back from a shifted offset does not match by chance. Different seeds give different
  // contents.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
  return v;
}

class CitadelSkf : public ::testing::Test {
 protected:
  // Each test runs in a fresh scratch directory, so log and settings files from one test do not
  // reach the next.
  void SetUp() override { enter_scratch_dir(); }

  // Each test builds its own simulated card from the options. The unique_ptr tears it down when
  // the fixture is destroyed.
  void start(CardOptions o = {}) { card = std::make_unique<TfCardFixture>(o); }

  // Enumerates (loading the vendor library) and checks the card is listed.
  void enumerate() {
    // The first argument asks for present devices only. std::string(list) keeps just the first
    // name of the returned list, and that name must be the card's mount point.
    char list[512] = {};
    ULONG size = sizeof list;
    ASSERT_EQ(SKF_EnumDev(1, list, &size), kOk);
    EXPECT_EQ(std::string(list), card->mount_point());
  }

  void connect() {
    // ASSERT inside a helper only leaves the helper, so the caller has to stop on the helper's
    // fatal failure.
    ASSERT_NO_FATAL_FAILURE(enumerate());
    std::string name = card->mount_point();
    ASSERT_EQ(SKF_ConnectDev(name.data(), &dev), kOk);
    ASSERT_NE(dev, nullptr);
  }

  ULONG write(const char* name, ULONG offset, std::vector<BYTE> data) {
    // Every file call in these tests passes a null first argument and relies on the single open
    // connection.
    return SKF_WriteFile(nullptr, const_cast<char*>(name), offset, data.data(), static_cast<ULONG>(data.size()));
  }
  ULONG read(const char* name, ULONG offset, ULONG size, std::vector<BYTE>& out) {
    out.assign(size, 0);
    // The 0xFFFF seed shows up if the call leaves the length unset.
    ULONG got = 0xFFFF;
    ULONG rv = SKF_ReadFile(nullptr, const_cast<char*>(name), offset, size, out.data(), &got);
    // A failed read leaves out empty, so a stale buffer is never compared as data.
    out.resize(rv == SAR_OK ? got : 0);
    return rv;
  }
  ULONG create(const char* name) { return SKF_CreateFile(nullptr, const_cast<char*>(name), 0, 0, 0); }

  std::unique_ptr<TfCardFixture> card;
  DEVHANDLE dev = nullptr;
};

}  // namespace

TEST_F(CitadelSkf, FilesRoundTripBehindTheSecondDefaultPin) {
  CardOptions o;
  o.pin = "27049153";
  start(o);
  // Nothing is loaded before the first enumeration.
  ULONG state = 0;
  char name0[] = "x";
  // Before any enumeration, nothing is loaded. Device calls answer not-initialised and file calls
  // fail.
  EXPECT_EQ(SKF_GetDevState(name0, &state), SAR_NOTINITIALIZEERR);
  std::vector<BYTE> out;
  EXPECT_EQ(read("x", 0, 4, out), SAR_FAIL);
  ASSERT_NO_FATAL_FAILURE(connect());
  // The card's PIN is the second default, so the gate's first attempt is refused and its second
  // accepted.
  EXPECT_EQ(card->stat("verify_failed"), 1u) << "first default PIN refused";
  EXPECT_EQ(card->stat("verify_ok"), 1u) << "second default PIN accepted";

  ASSERT_EQ(create("notes.bin"), kOk);
  const auto a = pattern(3000, 1), b = pattern(2000, 2);
  ASSERT_EQ(write("notes.bin", 0, a), kOk);
  ASSERT_EQ(write("notes.bin", 5000, b), kOk);  // beyond the end: the file grows
  ASSERT_EQ(read("notes.bin", 0, 10000, out), kOk);
  // The file ends at 5000 + 2000 = 7000. The gap from 3000 to 5000 is part of the size, but its
  // contents are not checked.
  ASSERT_EQ(out.size(), 7000u);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), out.begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), out.begin() + 5000));
  ASSERT_EQ(read("notes.bin", 9000, 10, out), kOk);
  // A read starting past the end succeeds with zero bytes rather than failing.
  EXPECT_TRUE(out.empty());

  char long_name[] = "a_name_of_forty_characters_for_info.bin";
  ASSERT_EQ(create(long_name), kOk);
  FILEATTRIBUTE info{};
  ASSERT_EQ(SKF_GetFileInfo(nullptr, long_name, &info), kOk);
  EXPECT_EQ(info.FileSize, 0u);
  // The long name is 39 characters. FileName holds only its first 31.
  EXPECT_EQ(std::string(info.FileName), std::string(long_name, 31));
  char notes[] = "notes.bin";
  ASSERT_EQ(SKF_GetFileInfo(nullptr, notes, &info), kOk);
  EXPECT_EQ(info.FileSize, 7000u);

  // The braced list evaluates its initialisers in order, so every call below runs once, in the
  // listed order, before any result is checked.
  struct Case {
    const char* what;
    ULONG got;
    ULONG want;
  } cases[] = {
      {"write of a name never created", write("never.bin", 0, a), SAR_FILE_NOT_EXIST},
      {"read of a missing name", read("never.bin", 0, 4, out), SAR_FILE_NOT_EXIST},
      {"info of a missing name", SKF_GetFileInfo(nullptr, const_cast<char*>("never.bin"), &info), SAR_FILE_NOT_EXIST},
      {"delete of a missing name", SKF_DeleteFile(nullptr, const_cast<char*>("never.bin")), SAR_FAIL},
      {"create with a null name", SKF_CreateFile(nullptr, nullptr, 0, 0, 0), SAR_INVALIDPARAMERR},
      {"info into null", SKF_GetFileInfo(nullptr, notes, nullptr), SAR_INVALIDPARAMERR},
      {"read into null", SKF_ReadFile(nullptr, notes, 0, 4, nullptr, nullptr), SAR_INVALIDPARAMERR},
      {"write from null", SKF_WriteFile(nullptr, notes, 0, nullptr, 4), SAR_INVALIDPARAMERR},
      {"enumerate files", SKF_EnumFiles(nullptr, nullptr, nullptr), SAR_NOTSUPPORTYETERR},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // The count of sector requests is taken here, so the two argument errors after it can be shown
  // to send nothing to the card.
  const auto requests = card->stat("sector_requests");
  char empty[] = "";
  EXPECT_EQ(SKF_DeleteFile(nullptr, empty), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DeleteFile(nullptr, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(card->stat("sector_requests"), requests) << "argument errors must not touch the card";

  ASSERT_EQ(SKF_DeleteFile(nullptr, notes), kOk);
  EXPECT_EQ(read("notes.bin", 0, 4, out), SAR_FILE_NOT_EXIST);
  // No request sent during the whole sequence was malformed for the simulated card.
  EXPECT_EQ(card->stat("bad_requests"), 0u);
  EXPECT_EQ(SKF_DisConnectDev(dev), kOk);
}

TEST_F(CitadelSkf, GateVerifiesTheDefaultPinAgainWhenTheAreaCloses) {
  start();
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_EQ(create("g.bin"), kOk);
  ASSERT_EQ(write("g.bin", 0, pattern(600, 3)), kOk);
  const auto verified = card->stat("verify_ok");
  // Closing the hidden area behind the connection's back forces the gate to verify again on the
  // next file call.
  card->control("lock");  // another program logged the card out
  std::vector<BYTE> out;
  ASSERT_EQ(read("g.bin", 0, 600, out), kOk);
  EXPECT_EQ(out, pattern(600, 3));
  // The closed area cost exactly one extra successful verification.
  EXPECT_EQ(card->stat("verify_ok"), verified + 1);
  EXPECT_EQ(card->stat("state"), 2u);
  // Both default PINs refused: the file functions give the vendor's PIN
  // result and nothing reaches the hidden area.
  card->control("block-pin");
  card->control("lock");
  // After both PINs are blocked, no sector may be written by the refused calls.
  const auto written = card->stat("sectors_written");
  EXPECT_EQ(write("g.bin", 0, pattern(600, 4)), SAR_PIN_LOCKED);
  EXPECT_EQ(read("g.bin", 0, 600, out), SAR_PIN_LOCKED);
  EXPECT_EQ(create("h.bin"), SAR_PIN_LOCKED);
  EXPECT_EQ(card->stat("sectors_written"), written);
  // refused_locked counts card-side refusals. It stays 0 because the gate answers before the
  // locked volume is touched.
  EXPECT_EQ(card->stat("refused_locked"), 0u) << "the gate must stop before the volume is touched";
  EXPECT_EQ(SKF_DisConnectDev(dev), kOk);
}

TEST_F(CitadelSkf, ACardRefusingBothDefaultPinsDoesNotConnect) {
  CardOptions o;
  o.pin = "000000";
  start(o);
  ASSERT_NO_FATAL_FAILURE(enumerate());
  std::string name = card->mount_point();
  // dev is preset to a non-null value, so the check below proves that a failed connect clears the
  // handle.
  dev = reinterpret_cast<DEVHANDLE>(0x1);
  EXPECT_EQ(SKF_ConnectDev(name.data(), &dev), SAR_PIN_INCORRECT);
  EXPECT_EQ(dev, nullptr) << "a failed connect hands out no handle";
  // Both default PINs were tried and refused, and the secure state stayed cleared.
  EXPECT_EQ(card->stat("verify_failed"), 2u);
  EXPECT_EQ(card->stat("state"), 0u);
  EXPECT_EQ(SKF_ConnectDev(nullptr, &dev), SAR_INVALIDPARAMERR);
  std::vector<BYTE> out;
  // With no connection, no volume is mounted, so a file call fails outright.
  EXPECT_EQ(read("fillkey.bin", 0, 16, out), SAR_FAIL) << "no volume is mounted";
}

TEST_F(CitadelSkf, DisconnectUnloadsTheVendorAndEnumerationLoadsItAgain) {
  start();
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_EQ(create("keep.bin"), kOk);
  ASSERT_EQ(write("keep.bin", 0, pattern(1500, 5)), kOk);
  // A second connect is refused and leaves the first intact.
  std::string name = card->mount_point();
  // The preset value shows that the refused connect overwrote the handle with null.
  DEVHANDLE second = reinterpret_cast<DEVHANDLE>(0x1);
  EXPECT_EQ(SKF_ConnectDev(name.data(), &second), SAR_FAIL);
  EXPECT_EQ(second, nullptr);
  // An unknown handle is rejected, and the real connection stays usable, as the read below shows.
  EXPECT_EQ(SKF_DisConnectDev(reinterpret_cast<DEVHANDLE>(0x1234)), SAR_INVALIDHANDLEERR);
  std::vector<BYTE> out;
  ASSERT_EQ(read("keep.bin", 0, 1500, out), kOk);
  // An entry point the token lacks is answered, not called through null.
  HCONTAINER container = nullptr;
  char cname[] = "c";
  EXPECT_EQ(SKF_CreateContainer(nullptr, cname, &container), SAR_NOTSUPPORTYETERR);

  ASSERT_EQ(SKF_DisConnectDev(dev), kOk);
  EXPECT_FALSE(vendor_loaded());
  EXPECT_EQ(card->stat("state"), 0u) << "disconnect clears the secure state";
  ULONG state = 0;
  // After disconnect the vendor library is unloaded, so device calls report not-initialised and
  // file calls fail.
  EXPECT_EQ(SKF_GetDevState(name.data(), &state), SAR_NOTINITIALIZEERR);
  EXPECT_EQ(SKF_DisConnectDev(dev), SAR_NOTINITIALIZEERR);
  EXPECT_EQ(read("keep.bin", 0, 1500, out), SAR_FAIL);

  // Connecting enumerates again, which reloads the vendor library. The file written before the
  // unload is still on the card.
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_TRUE(vendor_loaded());
  ASSERT_EQ(read("keep.bin", 0, 1500, out), kOk);
  EXPECT_EQ(out, pattern(1500, 5));
  ASSERT_EQ(SKF_DisConnectDev(dev), kOk);
  const std::string log = log_text();
  size_t versions = 0;
  // Each search restarts one past the last hit, so every occurrence of the version line is counted
  // once.
  for (size_t at = log.find("libCitadel library Version:1.0.3_C"); at != std::string::npos;
       at = log.find("libCitadel library Version:1.0.3_C", at + 1))
    ++versions;
  EXPECT_EQ(versions, 2u) << "each load logs the version line";
}

// The two factory volumes: where the system sector lies, and the FSINFO
// fields of their templates, written out by hand (little-endian).
struct Variant {
  // Size option passed to the simulated card, also used as the test-name suffix.
  const char* size;
  // LBA of the root directory sector that the test zeroes and expects restored.
  unsigned system_lba;
  unsigned cluster_sectors;
  // FSINFO bytes 488 to 495: the free-cluster count, then the next-free hint, each four bytes
  // little-endian.
  BYTE free_and_hint[8];
};
// Runs the repair test once for each Variant, with the CitadelSkf helpers available.
class CitadelRepair : public CitadelSkf, public ::testing::WithParamInterface<Variant> {};

TEST_P(CitadelRepair, RestoresTheDamagedSystemSectorsAndReadsTheFile) {
  const Variant v = GetParam();
  CardOptions o;
  o.size = v.size;
  start(o);
  const auto original_root = image_sectors(card->image(), v.system_lba, 1);
  // In the factory image the root sector opens with the 11-byte short name of the key-fill file.
  ASSERT_EQ(std::memcmp(original_root.data(), "FILLKEY BIN", 11), 0);
  // Zeroing sector 64 (FSINFO) and the root sector simulates the damage the repair path must undo
  // during connect.
  card->control("zero 64");
  card->control("zero " + std::to_string(v.system_lba));
  ASSERT_NO_FATAL_FAILURE(connect());
  std::vector<BYTE> out;
  const ULONG end = 10486272;
  // A request for 8192 bytes returns only 4096, which shows that the file ends exactly at end.
  ASSERT_EQ(read("fillkey.bin", end - 4096, 8192, out), kOk);
  ASSERT_EQ(out.size(), 4096u);
  // The file's data start at cluster 4, two clusters past the system sector.
  const auto data = image_sectors(card->image(), v.system_lba + 2 * v.cluster_sectors + (end - 4096) / 512, 8);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
  // The repair restores the root sector byte for byte, not just enough of it to find the file.
  EXPECT_EQ(image_sectors(card->image(), v.system_lba, 1), original_root);
  std::vector<BYTE> fsinfo(512, 0);
  // The FSINFO lead signature at offset 0, the structure signature at 484 and 0x55 0xAA at 510
  // follow the FAT32 FSINFO layout. Every other byte is zero.
  const BYTE head[4] = {'R', 'R', 'a', 'A'};
  const BYTE sig[4] = {'r', 'r', 'A', 'a'};
  std::memcpy(fsinfo.data(), head, 4);
  std::memcpy(fsinfo.data() + 484, sig, 4);
  std::memcpy(fsinfo.data() + 488, v.free_and_hint, 8);
  fsinfo[510] = 0x55;
  fsinfo[511] = 0xAA;
  EXPECT_EQ(image_sectors(card->image(), 64, 1), fsinfo);
  // With the root directory whole, a missing name is only missing.
  const auto written = card->stat("sectors_written");
  // A missing name must not be taken as damage: no repair write follows.
  EXPECT_EQ(read("nothere.bin", 0, 16, out), SAR_FILE_NOT_EXIST);
  EXPECT_EQ(card->stat("sectors_written"), written);
  EXPECT_EQ(SKF_DisConnectDev(dev), kOk);
}

INSTANTIATE_TEST_SUITE_P(
    FactoryVolumes, CitadelRepair,
    ::testing::Values(Variant{"2g", 1119, 32, {0x1F, 0x7C, 0x01, 0x00, 0xDD, 0xFF, 0x01, 0x00}},
                      Variant{"4g", 1120, 64, {0xAB, 0xFE, 0x01, 0x00, 0x44, 0x01, 0x00, 0x00}}),
    [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.size); });

TEST_F(CitadelSkf, VolumesOfOtherSizesAreNotRepaired) {
  CardOptions o;
  o.size = "81920";  // one-sector clusters, FAT of 640 sectors: root at LBA 735
  start(o);
  ASSERT_EQ(std::memcmp(image_sectors(card->image(), 735, 1).data(), "FILLKEY BIN", 11), 0);
  card->control("zero 735");
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto written = card->stat("sectors_written");
  std::vector<BYTE> out;
  EXPECT_EQ(read("fillkey.bin", 0, 16, out), SAR_FILE_NOT_EXIST);
  // The root stays zeroed, so the key-fill file is not found, and not a single sector is written.
  EXPECT_EQ(card->stat("sectors_written"), written) << "no template fits this volume";
  EXPECT_EQ(SKF_DisConnectDev(dev), kOk);
}

TEST_F(CitadelSkf, PinsComeFromTheSettingsFileAndNeitherPinsNorDataAreLogged) {
  CardOptions o;
  o.pin = "771234";
  start(o);
  // With a settings file present, its PIN is tried first, so no verification fails before the
  // accepted one.
  write_file("citadel.conf", "# installation PINs\nuser_pin1 = 771234\n");
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(card->stat("verify_failed"), 0u);
  ASSERT_EQ(create("secret.bin"), kOk);
  std::vector<BYTE> secret = {0xDE, 0xAD, 0xBE, 0xEF, 0x13, 0x57, 0x9B, 0xDF, 0x24, 0x68};
  ASSERT_EQ(write("secret.bin", 0, secret), kOk);
  // The re-verification after the lock also has to use the configured PIN.
  card->control("lock");
  std::vector<BYTE> out;
  ASSERT_EQ(read("secret.bin", 0, 10, out), kOk);
  EXPECT_EQ(out, secret);
  ASSERT_EQ(SKF_DisConnectDev(dev), kOk);
  const std::string log = log_text();
  // The log exists, so the absence checks below are real and not vacuous.
  ASSERT_NE(log.find("skf write file start"), std::string::npos) << "the log was written";
  // No PIN string, no rendering of the secret bytes and no content dump may appear anywhere in the
  // log.
  for (const char* s : {"771234", "583906", "27049153", "de ad be ef", "DE AD BE EF", "dead", "write content"})
    EXPECT_EQ(log.find(s), std::string::npos) << s;
}

TEST_F(CitadelSkf, FilesPassFsckAndReadBackWithMtools) {
  CardOptions o;
  o.size = "81920";  // a 40 MiB hidden area keeps the check quick
  start(o);
  // The factory volume carries its label only in the root directory, which
  // fsck reports; libCitadel's writes must add nothing to that report.
  const auto fsck = [&](const std::string& out) {
    // The partition starts at sector 63, so dd cuts it out for fsck.fat. The summary line with
    // file counts is dropped, because those counts change with the files written.
    const std::string cmd = "dd if=" + card->image() + " of=part.img bs=512 skip=63 conv=sparse status=none && " +
                            "fsck.fat -n part.img | grep -v ' files, ' > " + out;
    return std::system(cmd.c_str());
  };
  // The factory report is the baseline. Anything libCitadel's writes add to it would show up as a
  // difference.
  ASSERT_EQ(fsck("factory.out"), 0);
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto big = pattern(100000, 7), small = pattern(10, 8);
  ASSERT_EQ(create("big.bin"), kOk);
  // 100000 bytes spans many clusters, so the FAT chain is exercised. The long name needs long-name
  // directory entries.
  ASSERT_EQ(write("big.bin", 0, big), kOk);
  ASSERT_EQ(create("A long file name.txt"), kOk);
  ASSERT_EQ(write("A long file name.txt", 0, small), kOk);
  ASSERT_EQ(create("gone.bin"), kOk);
  ASSERT_EQ(write("gone.bin", 0, big), kOk);
  // The deleted file must leave no lost clusters or stray entries for fsck to report.
  ASSERT_EQ(SKF_DeleteFile(nullptr, const_cast<char*>("gone.bin")), kOk);
  ASSERT_EQ(SKF_DisConnectDev(dev), kOk);
  // The card is stopped before fsck and mtools read the image.
  card->stop();
  const std::string image = card->image();
  ASSERT_EQ(fsck("after.out"), 0);
  EXPECT_EQ(read_file("after.out"), read_file("factory.out"));
  EXPECT_NE(read_file("factory.out").find("Leaving filesystem unchanged"), std::string::npos);
  // @@32256 is the byte offset of the partition, 63 * 512, the same start dd uses.
  const std::string m = "MTOOLS_SKIP_CHECK=1 mcopy -n -i " + image + "@@32256 ";
  ASSERT_EQ(std::system((m + "::/big.bin big.out").c_str()), 0);
  ASSERT_EQ(std::system((m + "'::/A long file name.txt' small.out").c_str()), 0);
  const std::string got_big = read_file("big.out"), got_small = read_file("small.out");
  EXPECT_EQ(std::vector<BYTE>(got_big.begin(), got_big.end()), big);
  EXPECT_EQ(std::vector<BYTE>(got_small.begin(), got_small.end()), small);
}

TEST_F(CitadelSkf, ThreadsSharingTheConnectionKeepTheirFilesApart) {
  start();
  ASSERT_NO_FATAL_FAILURE(connect());
  std::atomic<int> failures{0};
  // Each thread owns one file. It rewrites the file twelve times with sizes from 700 to 1767 bytes
  // and reads each version back at once.
  auto worker = [&](const char* name, unsigned seed) {
    if (create(name) != kOk) ++failures;
    for (unsigned round = 0; round < 12; ++round) {
      const auto data = pattern(700 + round * 97, seed + round);
      std::vector<BYTE> out;
      if (write(name, 0, data) != kOk) ++failures;
      if (read(name, 0, static_cast<ULONG>(data.size()), out) != kOk || out != data) ++failures;
    }
  };
  // Both threads share the one connection opened above, so the gate and the volume are used
  // concurrently.
  std::thread a(worker, "one.bin", 10), b(worker, "two.bin", 50);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  // Neither a locked-area refusal nor a malformed request occurred while the threads interleaved.
  EXPECT_EQ(card->stat("refused_locked"), 0u);
  EXPECT_EQ(card->stat("bad_requests"), 0u);
  EXPECT_EQ(SKF_DisConnectDev(dev), kOk);
}

TEST_F(CitadelSkf, TheFactorySystemSectorIsGuardedAgainstLosingItsFirstEntry) {
  start();
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto root = image_sectors(card->image(), 1119, 1);
  // Deleting the key-fill file would overwrite the start of the system
  // sector: the write is refused and reported, nothing changes.
  EXPECT_EQ(SKF_DeleteFile(nullptr, const_cast<char*>("fillkey.bin")), SAR_FAIL);
  EXPECT_EQ(image_sectors(card->image(), 1119, 1), root);
  // New entries behind it leave the start as it is and are allowed.
  ASSERT_EQ(create("beside.bin"), kOk);
  ASSERT_EQ(write("beside.bin", 0, pattern(100, 9)), kOk);
  const auto after = image_sectors(card->image(), 1119, 1);
  // The first 64 bytes of the root sector are untouched, though the sector as a whole changed to
  // hold the new entry.
  EXPECT_EQ(std::memcmp(after.data(), root.data(), 64), 0);
  EXPECT_NE(after, root);
  EXPECT_EQ(SKF_DisConnectDev(dev), kOk);
}

// A transfer failing anywhere inside a file call is reported as a failure:
// never success with wrong data, never a silent loss.
TEST_F(CitadelSkf, AnInterfaceErrorAtAnyPointOfAFileCallIsNeverReportedAsSuccess) {
  start();
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto first = pattern(40000, 11);
  ASSERT_EQ(create("io.bin"), kOk);
  ASSERT_EQ(write("io.bin", 0, first), kOk);
  std::vector<BYTE> out;
  // Each round places one injected interface error at a different point of a 40000-byte read.
  for (unsigned after = 0; after < 24; ++after) {
    SCOPED_TRACE(after);
    card->control("ioerr 1 after " + std::to_string(after));
    const ULONG rv = read("io.bin", 0, 40000, out);
    // A failed read is acceptable. A successful one must return exactly the stored data.
    if (rv == kOk) {
      EXPECT_EQ(out, first);
    }
    card->control("clear-faults");
  }
  // More than 10 of the 24 rounds must have hit an injected error, so the loop really exercised
  // failures.
  EXPECT_GT(card->stat("io_errors"), 10u) << "the faults must have hit";
  // Writes: whatever a failed call left, a call reporting success stored its data.
  for (unsigned after = 0; after < 24; ++after) {
    SCOPED_TRACE(after);
    const auto data = pattern(40000, 20 + after);
    card->control("ioerr 1 after " + std::to_string(after));
    const ULONG rv = write("io.bin", 0, data);
    card->control("clear-faults");
    // Only a write that reports success is checked. What a failed write leaves in the file is not
    // constrained.
    if (rv == kOk) {
      ASSERT_EQ(read("io.bin", 0, 40000, out), kOk);
      EXPECT_EQ(out, data);
    }
  }
  EXPECT_EQ(SKF_DisConnectDev(dev), kOk);
}

// The card drops writes while its hidden area is closed and does not say so:
// an area closing at any point of a write call must not leave a call that
// reports success without its data on the card.
TEST_F(CitadelSkf, AnAreaClosingDuringAWriteIsNeverReportedAsSuccess) {
  start();
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_EQ(create("w.bin"), kOk);
  ASSERT_EQ(write("w.bin", 0, pattern(40000, 1)), kOk);
  std::vector<BYTE> out;
  unsigned failed = 0;
  // Each round appends, so that a lost directory or FAT update shows too.
  std::vector<BYTE> expected = pattern(40000, 1);
  // In each of the 40 rounds the area closes at a different point of a 3000-byte append at the
  // current end.
  for (unsigned after = 0; after < 40; ++after) {
    SCOPED_TRACE(after);
    const auto data = pattern(3000, 100 + after);
    card->control("lock-after " + std::to_string(after));
    const ULONG rv = write("w.bin", static_cast<ULONG>(expected.size()), data);
    card->control("clear-faults");
    if (rv != kOk) {
      ++failed;
      // A 1 MiB request covers the whole file, which holds at most 40000 + 40 * 3000 = 160000
      // bytes.
      ASSERT_EQ(read("w.bin", 0, 1u << 20, out), kOk);
      // After a failed call, whatever the card now holds becomes the expectation for the following
      // rounds.
      expected.resize(out.size());  // what the failed call left stands
      std::copy(out.begin(), out.end(), expected.begin());
      continue;
    }
    // After a successful call, the file must be exactly the old contents plus the new bytes.
    expected.insert(expected.end(), data.begin(), data.end());
    ASSERT_EQ(read("w.bin", 0, 1u << 20, out), kOk);
    ASSERT_EQ(out, expected);
  }
  // More than 5 of the 40 rounds must have been interrupted, so the failure path was exercised.
  EXPECT_GT(failed, 5u) << "the area must have closed inside some calls";
  EXPECT_EQ(SKF_DisConnectDev(dev), kOk);
}
