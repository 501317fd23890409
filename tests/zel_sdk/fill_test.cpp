// Filled keys on the soft key: filled from a real platform, then damaged on
// disk the way a failing medium would, and handed out, checked and reported
// through the exception handler as libzel documents.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform_fixture.h"
#include "zel.h"

namespace fs = std::filesystem;

namespace {

// Collects each (code, serial number) pair the library passes to its exception handler, in order.
std::vector<std::pair<int, unsigned>> g_events;
void record(int code, unsigned sn) { g_events.emplace_back(code, sn); }

// Searches the tree for the first regular file whose name ends with suffix; returns an empty path
// if none matches.
fs::path find_file(const fs::path& dir, const std::string& suffix) {
  for (auto& f : fs::recursive_directory_iterator(dir)) {
    std::string n = f.path().filename().string();
    if (f.is_regular_file() && n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
      return f.path();
  }
  return {};
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
void write_all(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

class FilledKeys : public ::testing::Test {
 protected:
  // Starts a platform, initialises libzel against it with the filler account, and registers a user
  // whose token fills user_. The handler is installed last and the event list is cleared, so setup
  // raises no recorded events.
  void SetUp() override {
    dir_ = fs::path(zeltest::temp_dir()).parent_path();
    platform_ = std::make_unique<zeltest::PlatformProcess>((dir_ / "state").string());
    ASSERT_EQ(ZEL_Custom("UkeyType", "6"), ZEL_OK);
    ASSERT_EQ(ZEL_SetKeyFilePath((dir_ / "key").c_str()), ZEL_OK);
    std::strcpy(csps_.IP, "127.0.0.1");
    csps_.Port = static_cast<uint16_t>(platform_->port());
    APP_INFO app{};
    app.appType = 60;
    std::strcpy(app.appAccount, "filler");
    AUTH_INFO auth{};
    std::strcpy(auth.authData, "Fill#Pin55");
    ASSERT_EQ(ZEL_Init(&csps_, &app, &auth), ZEL_OK);
    unsigned char pub[64];
    unsigned plen = sizeof pub, tlen = sizeof user_;
    ASSERT_EQ(ZEL_GetPlatformPublicKey(&csps_, pub, &plen), ZEL_OK);
    ASSERT_EQ(ZEL_UserRegister(&csps_, "username", "fill-user", "fill-pw", nullptr, pub, plen, user_, &tlen), ZEL_OK);
    g_events.clear();
    ZEL_SetExceptionHandler(record);
  }
  void TearDown() override {
    // The handler is removed before ZEL_Finish, and the platform is stopped before its directory
    // is deleted.
    ZEL_SetExceptionHandler(nullptr);
    ZEL_Finish();
    platform_.reset();
    fs::remove_all(dir_);
  }
  // Fills the soft key under the given flag, key length and admin PIN for user_; got receives the
  // amount filled and the ZEL code is returned.
  unsigned fill(int flag, int keyLen, const char* adminPin, int* got) {
    FILLKEY_ITEM item{};
    std::strcpy(item.appName, "HalcyonApp");
    std::strcpy(item.softkeyPath, "softkey");
    std::strcpy(item.adminPin, adminPin);
    item.keyLen = keyLen;
    return ZEL_FillKey(user_, flag, &item, &csps_, got);
  }
  fs::path dir_;
  std::unique_ptr<zeltest::PlatformProcess> platform_;
  CSPS_INFO csps_{};
  char user_[256];
};

TEST_F(FilledKeys, DamagedRecordsAreSkippedAndReportedThroughTheHandler) {
  int got = 0;
  // A wrong admin PIN is refused with ZEL_ERR_MEDIUM.
  EXPECT_EQ(fill(2, 1024, "not-the-pin", &got), ZEL_ERR_MEDIUM) << "the administrator PIN guards filling";
  ASSERT_EQ(fill(2, 1024, "Fill#Pin55", &got), ZEL_OK);
  EXPECT_EQ(got, 1024);
  fs::path recs = find_file(dir_ / "key", "_ZELFILL");
  ASSERT_FALSE(recs.empty());
  std::string all = read_all(recs);
  // The record file holds 64 records of 20 bytes; 64 × 16 key bytes is the 1024 filled. Record i's
  // key is bytes i·20 to i·20+15, as the substr below shows.
  ASSERT_EQ(all.size(), 64u * 20);
  // Keys 0 and 1 go bad: one bit in the key, one in the check value.
  std::string bad = all;
  // Byte 3 lies in record 0's 16 key bytes; byte 37 is offset 17 of record 1, past its key bytes.
  bad[3] ^= 0x01;
  bad[20 + 17] ^= 0x80;
  write_all(recs, bad);

  KEY_ID id{};
  ZEL_KEY_HANDLE h = nullptr;
  // Records 0 and 1 fail their checks, so the first key handed out is serial 2.
  ASSERT_EQ(ZEL_GetAvailableSPMKey(0, &id, &h), ZEL_OK);
  EXPECT_EQ(id.keySN, 2u);
  EXPECT_EQ(g_events, (std::vector<std::pair<int, unsigned>>{{1, 0}, {2, 2}}));
  unsigned char key[16];
  unsigned klen = sizeof key;
  ASSERT_EQ(ZEL_ExportKey(h, key, &klen), ZEL_OK);
  // The exported key equals the 16 stored bytes of record 2, from offset 40.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 16), all.substr(2 * 20, 16));
  // SM4 under the handle is SM4 under those bytes.
  unsigned char plain[16] = "filled-key-test", c1[32], c2[32];
  unsigned n1 = sizeof c1, n2 = sizeof c2;
  // Encrypting once through the handle and once with the raw key must give the same ciphertext.
  ASSERT_EQ(ZEL_EncryptUpdate(nullptr, h, 0, 0, plain, 16, c1, &n1), ZEL_OK);
  ASSERT_EQ(ZEL_EncryptUpdate(key, nullptr, 0, 0, plain, 16, c2, &n2), ZEL_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(c1), n1), std::string(reinterpret_cast<char*>(c2), n2));

  unsigned sn = 99;
  // These record the observed results: FILL_BAD with sn 1 for a second argument of 2, then ZEL_OK
  // with sn 2 for -1, and a parameter error when the first argument is 64.
  EXPECT_EQ(ZELN_CheckSPMKey(0, 2, &sn), ZEL_ERR_FILL_BAD);
  EXPECT_EQ(sn, 1u);
  EXPECT_EQ(ZELN_CheckSPMKey(0, -1, &sn), ZEL_OK);
  EXPECT_EQ(sn, 2u);
  EXPECT_EQ(ZELN_CheckSPMKey(64, -1, &sn), ZEL_ERR_PARAM);
  SPM_KEY_INFO info{};
  ASSERT_EQ(ZEL_GetSPMKeyInfo(&info), ZEL_OK);
  EXPECT_EQ(info.totalKeySize, 1024u);
  // 48 bytes used is three 16-byte records: the two skipped damaged ones and the one handed out.
  EXPECT_EQ(info.usedKeySize, 48u);

  // A cut record file: no key at all, and the handler hears of it.
  g_events.clear();
  // The file is cut to 100 bytes, five whole records; the call fails and the handler receives a
  // single event with serial 0.
  write_all(recs, all.substr(0, 100));
  EXPECT_EQ(ZEL_GetAvailableSPMKey(0, &id, &h), ZEL_ERR_FILL_BAD);
  EXPECT_EQ(g_events, (std::vector<std::pair<int, unsigned>>{{3, 0}}));
  // A malformed position record is refused the same way.
  write_all(recs, all);
  fs::path meta = find_file(dir_ / "key", "_ZELFILLSN");
  ASSERT_FALSE(meta.empty());
  std::string m = read_all(meta);
  // The record file is restored first, so only the halved position file can cause the failure;
  // both key retrieval and key info then report FILL_BAD.
  write_all(meta, m.substr(0, m.size() / 2));
  EXPECT_EQ(ZEL_GetAvailableSPMKey(0, &id, &h), ZEL_ERR_FILL_BAD);
  EXPECT_EQ(ZEL_GetSPMKeyInfo(&info), ZEL_ERR_FILL_BAD);
  // The message for FILL_BAD must differ from the one given for an unknown code.
  EXPECT_STRNE(ZEL_ErrMessage(ZEL_ERR_FILL_BAD), ZEL_ErrMessage(0xFFFFFFFFu));
}

TEST_F(FilledKeys, OverwritingStartsAgainAndAUsedUpFillSaysSo) {
  int got = 0;
  ASSERT_EQ(fill(2, 1024, "Fill#Pin55", &got), ZEL_OK);
  KEY_ID id{};
  ZEL_KEY_HANDLE h = nullptr;
  ASSERT_EQ(ZEL_GetAvailableSPMKey(0, &id, &h), ZEL_OK);
  std::string first_tag = id.keyTag;
  // Flag 3 is refused with ZEL_ERR_EXISTS while a fill is present, whereas flag 2 replaces it with
  // a new tag and restarts serial numbers at 0.
  EXPECT_EQ(fill(3, 32, "Fill#Pin55", &got), ZEL_ERR_EXISTS);
  ASSERT_EQ(fill(2, 32, "Fill#Pin55", &got), ZEL_OK);
  // 32 bytes is two 16-byte keys, serials 0 and 1, after which the fill is exhausted.
  for (unsigned i = 0; i < 2; i++) {
    ASSERT_EQ(ZEL_GetAvailableSPMKey(0, &id, &h), ZEL_OK);
    EXPECT_EQ(id.keySN, i);
    EXPECT_NE(first_tag, id.keyTag);
  }
  EXPECT_EQ(ZEL_GetAvailableSPMKey(0, &id, &h), ZEL_ERR_FILL_EXHAUSTED);
  // Appending continues the numbering under the same tag.
  ASSERT_EQ(ZEL_ReFillKey(user_, 0, 1, &got), ZEL_OK);
  EXPECT_EQ(got, 1024);
  ASSERT_EQ(ZEL_GetAvailableSPMKey(0, &id, &h), ZEL_OK);
  EXPECT_EQ(id.keySN, 2u);
  SPM_KEY_INFO info{};
  ASSERT_EQ(ZEL_GetSPMKeyInfo(&info), ZEL_OK);
  EXPECT_EQ(info.totalKeySize, 32u + 1024u);
  EXPECT_EQ(std::string(info.keyTag), std::string(id.keyTag));
  EXPECT_EQ(g_events.size(), 0u) << "sound fills raise no exception";
}

}  // namespace
