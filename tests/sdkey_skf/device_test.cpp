// Device, applications, PINs and files end to end over the simulated card,
// on the ISO 7816 form and on a multi-sector form.
#include <cstddef>
#include <cstring>

#include "skf_helpers.h"

namespace skf_test {
namespace {

class Device : public ::testing::TestWithParam<Form> {};

// The mount point must appear among the zero-separated names that SKF_EnumDev returns. The size is
// fetched first and the list filled second, and the call must report exactly the size it asked
// for, ending in the list's closing zero.
TEST_P(Device, EnumeratesConnectsAndDescribesTheCard) {
  const std::string mount = card(GetParam()).mount_point();
  ULONG size = 0;
  ASSERT_EQ(SAR_OK, SKF_EnumDev(TRUE, nullptr, &size));
  std::vector<char> list(size);
  ASSERT_EQ(SAR_OK, SKF_EnumDev(TRUE, list.data(), &size));
  ASSERT_EQ(size, list.size());
  ASSERT_EQ(list.back(), '\0');
  bool found = false;
  // The walk stops at the empty name, so it relies on the terminating zero checked just above.
  // Each step skips one name and its own zero.
  for (const char* p = list.data(); *p; p += std::strlen(p) + 1) found |= mount == p;
  EXPECT_TRUE(found) << "mount point not listed";

  Dev dev(GetParam());
  ASSERT_EQ(SAR_OK, dev.connectRc);
  ASSERT_EQ(SAR_OK, SKF_SetLabel(dev.h, const_cast<char*>("Kestrel-Label")));
  // Filled with a marker first: every byte the library does not set must be 0.
  DEVINFO info;
  // 0xEE is the marker. Any byte still 0xEE after the call is one the library left untouched.
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(SAR_OK, SKF_GetDevInfo(dev.h, &info));
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&info);
  // The size and the AlgSymCap offset pin down the layout the library writes. If either differs,
  // the raw byte checks below would be reading the wrong fields.
  EXPECT_EQ(sizeof info, 296u);
  EXPECT_EQ(offsetof(DEVINFO, AlgSymCap), 200u);
  EXPECT_EQ(raw[0], 1);
  EXPECT_STREQ(info.Label, "Kestrel-Label");
  EXPECT_STREQ(info.Manufacturer, "Lumina IoT");
  // Capabilities arrive big-endian from the card and are host numbers here.
  EXPECT_EQ(info.AlgSymCap, SGD_SM4_ECB | SGD_SM4_CBC | SGD_SM4_MAC);
  EXPECT_EQ(info.AlgHashCap, SGD_SM3 | SGD_SHA1);
  EXPECT_EQ(info.MaxECCBufferSize, 86u);
  EXPECT_EQ(info.MaxBufferSize, 1024u);
  // These two bytes sit between FirmwareVersion and AlgSymCap at offset 200. They must be zeroed
  // rather than keep the 0xEE marker.
  EXPECT_EQ(raw[198], 0);  // padding after FirmwareVersion
  EXPECT_EQ(raw[199], 0);
  for (BYTE b : info.Reserved) ASSERT_EQ(b, 0);
  // A label of 33 characters is refused before the card sees it.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_SetLabel(dev.h, const_cast<char*>("123456789012345678901234567890123")));
}

TEST_P(Device, RandomBytesOfEveryPieceSize) {
  Dev dev(GetParam());
  ASSERT_EQ(SAR_OK, dev.connectRc);
  // The sizes sit on both sides of piece boundaries. One byte asks for a single piece, 255 and 256
  // straddle one limit, and 510 and 600 need several pieces with a short last one.
  for (ULONG n : {1u, 255u, 256u, 510u, 600u}) {
    // a is one byte longer than the request. Its extra byte keeps 0xA5 only if the library writes
    // no more than n bytes.
    Bytes a(n + 1, 0xA5), b(n, 0);
    ASSERT_EQ(SAR_OK, SKF_GenRandom(dev.h, a.data(), n)) << n;
    ASSERT_EQ(SAR_OK, SKF_GenRandom(dev.h, b.data(), n)) << n;
    EXPECT_EQ(a[n], 0xA5) << "wrote past " << n;
    a.resize(n);
    // From 8 bytes up, two independent draws being equal is too unlikely to happen by chance, so
    // equality means the bytes were not fresh.
    if (n >= 8) { EXPECT_NE(a, b) << n; }
    // The last piece is filled too, not left as it was.
    if (n >= 16) { EXPECT_NE(Bytes(a.end() - 16, a.end()), Bytes(16, 0xA5)); }
  }
  // A null buffer and a zero length are both refused, and the test expects SAR_FAIL for them
  // rather than a parameter error.
  EXPECT_EQ(SAR_FAIL, SKF_GenRandom(dev.h, nullptr, 8));
  EXPECT_EQ(SAR_FAIL, SKF_GenRandom(dev.h, Bytes(1).data(), 0));
  EXPECT_EQ(SAR_OK, SKF_ResetPin(dev.h));
}

TEST_P(Device, DeviceAuthenticationCountsDownAndTheKeyCanChange) {
  Dev dev(GetParam());
  ASSERT_EQ(SAR_OK, dev.connectRc);
  Bytes wrong = kDevKey;
  // Flipping the low bit of the first byte gives a key that differs from kDevKey in exactly one
  // bit.
  wrong[0] ^= 1;
  EXPECT_EQ(SAR_DEVAUTH_RETRY, dev.auth(wrong));
  // Creating an application needs the device authenticated; selecting the
  // applet again (a new connection) starts without.
  EXPECT_EQ(SAR_OK, dev.auth());
  {
    // The inner scope ends this second connection before dev is used again.
    Dev other(GetParam());
    EXPECT_EQ(SAR_SECURITY_STATE_NOT_SATISFIED,
              SKF_CreateApplication(other.h, const_cast<char*>("NoAuth"), const_cast<char*>(kAdminPin), 3,
                                    const_cast<char*>(kUserPin), 3, SECURE_USER_ACCOUNT, nullptr));
  }
  // The second connection reselected the applet, which by the comment above drops authentication,
  // so dev authenticates again before changing the key.
  EXPECT_EQ(SAR_OK, dev.auth());

  Bytes next = pattern(16, 0x31);
  // Only a 16-byte key is accepted. One byte short or one byte long gets SAR_NOTSUPPORTYETERR.
  EXPECT_EQ(SAR_NOTSUPPORTYETERR, SKF_ChangeDevAuthKey(dev.h, next.data(), 15));
  EXPECT_EQ(SAR_NOTSUPPORTYETERR, SKF_ChangeDevAuthKey(dev.h, next.data(), 17));
  ASSERT_EQ(SAR_OK, SKF_ChangeDevAuthKey(dev.h, next.data(), 16));
  // dev.auth() with no argument now fails, because the card holds next instead of the key it was
  // built with.
  EXPECT_EQ(SAR_DEVAUTH_RETRY, dev.auth());
  EXPECT_EQ(SAR_OK, dev.auth(next));
  Bytes factory = kDevKey;
  // Putting kDevKey back leaves the card as the other tests on this form expect to find it.
  ASSERT_EQ(SAR_OK, SKF_ChangeDevAuthKey(dev.h, factory.data(), 16));
  EXPECT_EQ(SAR_OK, dev.auth());
}

TEST_P(Device, RawApduPassThrough) {
  Dev dev(GetParam());
  ASSERT_EQ(SAR_OK, dev.connectRc);
  BYTE cmd[] = {0x80, 0x50, 0x00, 0x00, 0x10};
  BYTE out[64];
  // len goes in as the buffer's capacity and comes back as the answer's length.
  ULONG len = sizeof out;
  ASSERT_EQ(SAR_OK, SKF_Transmit(dev.h, cmd, sizeof cmd, out, &len));
  // The command asks for 0x10 = 16 bytes. The answer is those 16 bytes followed by the two ISO
  // 7816 status bytes, 0x90 0x00, for 18 in all.
  ASSERT_EQ(len, 18u);
  EXPECT_EQ(out[16], 0x90);
  EXPECT_EQ(out[17], 0x00);
  BYTE unknown[] = {0x80, 0xEE, 0x00, 0x00, 0x00};
  len = sizeof out;
  ASSERT_EQ(SAR_OK, SKF_Transmit(dev.h, unknown, sizeof unknown, out, &len));
  // The unknown instruction gets only the two status bytes back. SKF_Transmit still returns
  // SAR_OK, because the status is the card's and is passed through.
  ASSERT_EQ(len, 2u);
  EXPECT_EQ(out[0], 0x6D);
  // A buffer too small for the answer is refused, not overrun.
  len = 4;
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_Transmit(dev.h, cmd, sizeof cmd, out, &len));
}

TEST_P(Device, ApplicationsAreCreatedListedOpenedAndDeleted) {
  Dev dev(GetParam());
  ASSERT_EQ(SAR_OK, dev.connectRc);
  {
    App app(dev);
    // Creating an application needs device authentication, so it is done before the duplicate-name
    // attempt. That attempt must fail on the name, not on security.
    ASSERT_EQ(SAR_OK, dev.auth());
    EXPECT_EQ(SAR_APPLICATION_EXISTS,
              SKF_CreateApplication(dev.h, app.name.data(), const_cast<char*>(kAdminPin), 3,
                                    const_cast<char*>(kUserPin), 3, SECURE_USER_ACCOUNT, nullptr));
    ULONG size = 0;
    ASSERT_EQ(SAR_OK, SKF_EnumApplication(dev.h, nullptr, &size));
    std::vector<char> list(size);
    ASSERT_EQ(SAR_OK, SKF_EnumApplication(dev.h, list.data(), &size));
    bool found = false;
    // The loop is bounded by size as well as by the empty name, so it never reads past what
    // SKF_EnumApplication reported.
    for (const char* p = list.data(); p < list.data() + size && *p; p += std::strlen(p) + 1) found |= app.name == p;
    EXPECT_TRUE(found);
  }
  HAPPLICATION h = nullptr;
  // A missing application still hands out a handle, with the card's error.
  EXPECT_EQ(SAR_APPLICATION_NOT_EXISTS, SKF_OpenApplication(dev.h, const_cast<char*>("NoSuchApp"), &h));
  EXPECT_NE(h, nullptr);
  // The handle from the failed open is closed anyway, since one is handed out even on failure.
  SKF_CloseApplication(h);
  ASSERT_EQ(SAR_OK, dev.auth());
  EXPECT_EQ(SAR_APPLICATION_NOT_EXISTS, SKF_DeleteApplication(dev.h, const_cast<char*>("NoSuchApp")));
}

// Many applications: the name list needs continuation answers.
TEST_P(Device, LongApplicationListComesInPieces) {
  Dev dev(GetParam());
  ASSERT_EQ(SAR_OK, dev.connectRc);
  std::vector<std::unique_ptr<App>> apps;
  // Seven applications make the name list longer than one card answer, so the library must gather
  // continuation answers into one list.
  for (int i = 0; i < 7; ++i) apps.push_back(std::make_unique<App>(dev));
  ULONG size = 0;
  ASSERT_EQ(SAR_OK, SKF_EnumApplication(dev.h, nullptr, &size));
  std::vector<char> list(size);
  ASSERT_EQ(SAR_OK, SKF_EnumApplication(dev.h, list.data(), &size));
  std::string all(list.begin(), list.end());
  // Searching for the name plus its zero keeps one name that is a prefix of another from counting
  // as found.
  for (auto& a : apps) EXPECT_NE(all.find(a->name + '\0'), std::string::npos) << a->name;
  apps.clear();
}

TEST_P(Device, WrongPinsCountDownLockAndUnblockWorks) {
  Dev dev(GetParam());
  ASSERT_EQ(SAR_OK, dev.connectRc);
  // The 3 passed here shows up below as the user PIN's maximum and starting retries.
  App app(dev, 3);
  ULONG max = 0, remain = 0, retries = 99;
  // 7 and the 99 in retries are markers, so the test can tell whether the library wrote these
  // outputs.
  BOOL isDefault = 7;
  ASSERT_EQ(SAR_OK, SKF_GetPINInfo(app.h, USER_TYPE, &max, &remain, &isDefault));
  EXPECT_EQ(max, 3u);
  EXPECT_EQ(remain, 3u);
  EXPECT_EQ(isDefault, 1);

  // Starting from 3 tries, each wrong PIN leaves 2 and then 1. SKF_GetPINInfo must agree with the
  // count that SKF_VerifyPIN reported.
  for (ULONG left : {2u, 1u}) {
    EXPECT_EQ(SAR_PIN_INCORRECT, SKF_VerifyPIN(app.h, USER_TYPE, const_cast<char*>("wrong"), &retries));
    EXPECT_EQ(retries, left);
    ASSERT_EQ(SAR_OK, SKF_GetPINInfo(app.h, USER_TYPE, &max, &remain, &isDefault));
    EXPECT_EQ(remain, left);
  }
  retries = 99;
  // The third wrong PIN takes the count to zero and answers SAR_PIN_LOCKED rather than
  // SAR_PIN_INCORRECT.
  EXPECT_EQ(SAR_PIN_LOCKED, SKF_VerifyPIN(app.h, USER_TYPE, const_cast<char*>("wrong"), &retries));
  EXPECT_EQ(retries, 99u) << "a locked PIN leaves the count alone";
  // Locked: even the right PIN is refused.
  EXPECT_EQ(SAR_PIN_LOCKED, SKF_VerifyPIN(app.h, USER_TYPE, const_cast<char*>(kUserPin), &retries));

  // Unblocking with a wrong administrator PIN is refused and counts.
  EXPECT_EQ(SAR_PIN_INCORRECT, SKF_UnblockPIN(app.h, const_cast<char*>("bad-admin"), const_cast<char*>("NewUser1"), &retries));
  // The count reported here is the administrator PIN's own remaining tries, not the user's.
  EXPECT_EQ(retries, 5u);
  // A successful unblock sets the new user PIN and restores the full count of 3. Since the PIN is
  // no longer the initial one, isDefault reads 0 afterwards.
  ASSERT_EQ(SAR_OK, SKF_UnblockPIN(app.h, const_cast<char*>(kAdminPin), const_cast<char*>("NewUser1"), &retries));
  EXPECT_EQ(SAR_PIN_INCORRECT, SKF_VerifyPIN(app.h, USER_TYPE, const_cast<char*>(kUserPin), &retries));
  EXPECT_EQ(SAR_OK, SKF_VerifyPIN(app.h, USER_TYPE, const_cast<char*>("NewUser1"), &retries));
  ASSERT_EQ(SAR_OK, SKF_GetPINInfo(app.h, USER_TYPE, &max, &remain, &isDefault));
  EXPECT_EQ(remain, 3u);
  EXPECT_EQ(isDefault, 0);
}

TEST_P(Device, PinLengthsAndChange) {
  Dev dev(GetParam());
  ASSERT_EQ(SAR_OK, dev.connectRc);
  App app(dev);
  ULONG retries = 0;
  // 17 characters are one over the 16 accepted, so this is refused as a length error before the
  // PIN is compared.
  EXPECT_EQ(SAR_PIN_LEN_RANGE, SKF_VerifyPIN(app.h, USER_TYPE, const_cast<char*>("12345678901234567"), &retries));
  // 16 characters fill the block without a terminating zero; still a wrong PIN.
  EXPECT_EQ(SAR_PIN_INCORRECT, SKF_VerifyPIN(app.h, USER_TYPE, const_cast<char*>("1234567890123456"), &retries));
  // 2 is accepted as neither USER_TYPE nor ADMIN_TYPE by the library.
  EXPECT_EQ(SAR_USER_TYPE_INVALID, SKF_VerifyPIN(app.h, 2, const_cast<char*>(kUserPin), &retries));

  // The change relies on the verification before it.
  ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app.h, USER_TYPE, const_cast<char*>(kUserPin), &retries));
  // The new PIN is exactly 16 characters, the longest allowed, so it is stored without a
  // terminating zero.
  ASSERT_EQ(SAR_OK, SKF_ChangePIN(app.h, USER_TYPE, const_cast<char*>(kUserPin), const_cast<char*>("1234567890123456"), &retries));
  EXPECT_EQ(SAR_OK, SKF_VerifyPIN(app.h, USER_TYPE, const_cast<char*>("1234567890123456"), &retries));
  // After clearing the security state a change is refused.
  ASSERT_EQ(SAR_OK, SKF_ClearSecureState(app.h));
  EXPECT_EQ(SAR_SECURITY_STATE_NOT_SATISFIED,
            SKF_ChangePIN(app.h, USER_TYPE, const_cast<char*>("x"), const_cast<char*>("other"), &retries));
}

TEST_P(Device, FilesKeepTheirBytesAndRights) {
  Dev dev(GetParam());
  ASSERT_EQ(SAR_OK, dev.connectRc);
  App app(dev);
  char open[] = "open.bin", adminOnly[] = "admin.bin";
  // open.bin can be read by anyone and written by the user. admin.bin can be read and written only
  // by the administrator.
  ASSERT_EQ(SAR_OK, SKF_CreateFile(app.h, open, 2000, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT));
  ASSERT_EQ(SAR_OK, SKF_CreateFile(app.h, adminOnly, 64, SECURE_ADM_ACCOUNT, SECURE_ADM_ACCOUNT));
  EXPECT_EQ(SAR_FILE_ALREADY_EXIST, SKF_CreateFile(app.h, open, 10, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT));
  // A file of size zero is refused as a parameter error.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_CreateFile(app.h, open, 0, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT));

  // Lengths around the inline capacity (239 less the name) and one that
  // needs the key store.
  struct Case { ULONG offset, size; };
  // "open.bin" is 8 characters, so 239 − 8 = 231 bytes fit exactly inline, and 232 at offset 5 is
  // one over. 1500 bytes at offset 100 end at 1600, inside the 2000-byte file.
  for (Case c : {Case{0, 1}, Case{0, 231}, Case{5, 232}, Case{100, 1500}}) {
    // Each case seeds the pattern with its size, for example 1500 becomes 220. A read that
    // returned an earlier case's bytes would therefore not match.
    Bytes data = pattern(c.size, std::uint8_t(c.size));
    ASSERT_EQ(SAR_OK, SKF_WriteFile(app.h, open, c.offset, data.data(), c.size)) << c.size;
    Bytes back(c.size);
    ULONG len = 0;
    ASSERT_EQ(SAR_OK, SKF_ReadFile(app.h, open, c.offset, c.size, back.data(), &len)) << c.size;
    EXPECT_EQ(len, c.size);
    EXPECT_EQ(back, data) << c.size;
  }
  FILEATTRIBUTE attr{};
  ASSERT_EQ(SAR_OK, SKF_GetFileInfo(app.h, open, &attr));
  EXPECT_STREQ(attr.FileName, "open.bin");
  EXPECT_EQ(attr.FileSize, 2000u);
  EXPECT_EQ(attr.ReadRights, SECURE_ANYONE_ACCOUNT);
  EXPECT_EQ(attr.WriteRights, SECURE_USER_ACCOUNT);
  ULONG size = 0;
  ASSERT_EQ(SAR_OK, SKF_EnumFiles(app.h, nullptr, &size));
  std::vector<char> list(size);
  ASSERT_EQ(SAR_OK, SKF_EnumFiles(app.h, list.data(), &size));
  // The names come in creation order, each ending in a zero, with one more zero closing the list:
  // 9 + 10 + 1 = 20 bytes.
  EXPECT_EQ(std::string(list.data(), size), std::string("open.bin\0admin.bin\0\0", 20));

  // Rights are the card's: the user may not touch the administrator's file,
  // and without any login only the open file can be read.
  Bytes buf(64);
  // 77 is a marker. The refused read must set the output length to 0.
  ULONG len = 77;
  EXPECT_EQ(SAR_SECURITY_STATE_NOT_SATISFIED, SKF_ReadFile(app.h, adminOnly, 0, 8, buf.data(), &len));
  EXPECT_EQ(len, 0u);
  // A refused write reports SAR_WRITEFILEERR, where the refused read reported
  // SAR_SECURITY_STATE_NOT_SATISFIED.
  EXPECT_EQ(SAR_WRITEFILEERR, SKF_WriteFile(app.h, adminOnly, 0, buf.data(), 8));
  ASSERT_EQ(SAR_OK, SKF_ClearSecureState(app.h));
  // With the user logged out, writing open.bin is refused, while reading it needs no login.
  EXPECT_EQ(SAR_WRITEFILEERR, SKF_WriteFile(app.h, open, 0, buf.data(), 8));
  EXPECT_EQ(SAR_OK, SKF_ReadFile(app.h, open, 0, 8, buf.data(), &len));
  ULONG retries = 0;
  ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app.h, ADMIN_TYPE, const_cast<char*>(kAdminPin), &retries));
  EXPECT_EQ(SAR_OK, SKF_WriteFile(app.h, adminOnly, 0, buf.data(), 8));

  // Beyond the end, out of range and missing files.
  EXPECT_EQ(SAR_INDATALENERR, SKF_ReadFile(app.h, open, 1990, 11, buf.data(), &len));
  // An offset of 0x80000000 is refused as a parameter error, whatever the file's size.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ReadFile(app.h, open, 0x80000000u, 1, buf.data(), &len));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_WriteFile(app.h, open, 0, buf.data(), 0x80000000u));
  EXPECT_EQ(SAR_FILE_NOT_EXIST, SKF_ReadFile(app.h, const_cast<char*>("none"), 0, 1, buf.data(), &len));
  ASSERT_EQ(SAR_OK, SKF_DeleteFile(app.h, adminOnly));
  EXPECT_EQ(SAR_FILE_NOT_EXIST, SKF_GetFileInfo(app.h, adminOnly, &attr));
}

INSTANTIATE_TEST_SUITE_P(Forms, Device, ::testing::ValuesIn(kForms), formName);

}  // namespace
}  // namespace skf_test
