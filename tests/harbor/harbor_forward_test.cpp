// libHarbor in front of the recording vendor stand-in: what reaches the
// vendor, and what comes back, for every entry point.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "harbor_api.h"
#include "harbor_env.h"
#include "vrec.h"

using namespace harbor_test;

namespace {

// These six are served by libHarbor itself; CHECK_FORWARD skips them and
// FileFunctionsNeverReachTheVendor covers them.
const std::set<std::string> kFileFunctions = {"SKF_CreateFile", "SKF_DeleteFile", "SKF_EnumFiles",
                                              "SKF_GetFileInfo", "SKF_ReadFile", "SKF_WriteFile"};
// Wrapped rather than forwarded one to one; tested on their own.
const std::set<std::string> kConnectFunctions = {"SKF_ConnectDev", "SKF_DisConnectDev"};

// Hooks into the vendor library's call record: reset clears it, script fixes the result a named
// function returns, count and get read the recorded calls back in order.
struct Recorder {
  pvrec_reset reset = nullptr;
  pvrec_script script = nullptr;
  pvrec_count count = nullptr;
  pvrec_get get = nullptr;

  // Attaches to the stand-in libHarbor has loaded (never loads it itself).
  bool attach() {
    // RTLD_NOLOAD returns a handle only if the library is already in the process, so a failure
    // here means libHarbor has not loaded it.
    void* h = dlopen("libSKF_kx_x86_64.so", RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return false;
    reset = reinterpret_cast<pvrec_reset>(dlsym(h, "vrec_reset"));
    script = reinterpret_cast<pvrec_script>(dlsym(h, "vrec_script"));
    count = reinterpret_cast<pvrec_count>(dlsym(h, "vrec_count"));
    get = reinterpret_cast<pvrec_get>(dlsym(h, "vrec_get"));
    // Closing drops only the reference NOLOAD added; libHarbor's reference keeps the library, and
    // so the hook pointers, valid.
    dlclose(h);
    return reset && script && count && get;
  }

  vrec_call call(size_t i) {
    vrec_call c;
    // Zeroed so a missing call leaves empty fields; EXPECT_EQ records the failure without aborting
    // the test.
    std::memset(&c, 0, sizeof c);
    EXPECT_EQ(get(i, &c), 0) << "no call " << i;
    return c;
  }
};

bool vendor_loaded() {
  void* h = dlopen("libSKF_kx_x86_64.so", RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

void load_vendor(Recorder& rec) {
  ULONG size = 0;
  // SKF_EnumDev with a null buffer is the call that makes libHarbor load the vendor library; reset
  // then clears whatever that load recorded, so later counts start at zero.
  ASSERT_EQ(SKF_EnumDev(1, nullptr, &size), static_cast<ULONG>(SAR_OK));
  ASSERT_TRUE(rec.attach());
  rec.reset();
}

// Calls `fn` with distinct arguments and checks that the vendor saw exactly
// them and that the vendor's scripted result came back.
template <class R, class... A>
void expect_forwarded(Recorder& rec, const char* name, R (*fn)(A...), unsigned seed) {
  SCOPED_TRACE(name);
  Arena arena;
  auto args = distinct_args(fn, arena, seed * 16);
  // Distinct per function: seed 2 scripts 0x0B000222, so a result taken from another function's
  // call would not match.
  const ULONG scripted = 0x0B000000u + seed * 0x111u;
  rec.script(name, scripted);
  size_t before = rec.count();
  ULONG rv = std::apply(fn, args);
  EXPECT_EQ(rv, scripted);
  // Exactly one vendor call per entry point: none means the call was handled locally, two means
  // extra work was added.
  ASSERT_EQ(rec.count(), before + 1);
  vrec_call c = rec.call(before);
  EXPECT_STREQ(c.function, name);
  EXPECT_EQ(c.result, scripted);
  auto expected = arg_bytes(args);
  // Arguments compare as raw bytes, so pointers are checked as the same address, not by what they
  // point to.
  ASSERT_EQ(c.nargs, expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    SCOPED_TRACE("argument " + std::to_string(i));
    ASSERT_EQ(c.args[i].size, expected[i].size());
    EXPECT_EQ(0, std::memcmp(c.args[i].bytes, expected[i].data(), expected[i].size()));
  }
}

}  // namespace

TEST(HarborForward, EveryCallBeforeTheFirstEnumerationIsNotInitialised) {
  unsigned seed = 1;
// SKF_EnumDev is the initialising call and SKF_EnumFiles has its own answer below, so both are
// skipped; seed advances only for checked names.
#define CHECK_NOT_INIT(name)                                                        \
  if (std::string(#name) != "SKF_EnumDev" && std::string(#name) != "SKF_EnumFiles") { \
    Arena arena;                                                                    \
    auto args = distinct_args(&name, arena, seed++ * 16);                           \
    EXPECT_EQ(std::apply(&name, args), static_cast<ULONG>(SAR_NOTINITIALIZEERR)) << #name; \
  }
  // The macro is expanded once for each name the slot list holds.
  SKF_PROVIDER_SLOTS(CHECK_NOT_INIT)
#undef CHECK_NOT_INIT
  ULONG size = 0;
  // SKF_EnumFiles answers not-supported even before initialisation.
  EXPECT_EQ(SKF_EnumFiles(nullptr, nullptr, &size), static_cast<ULONG>(SAR_NOTSUPPORTYETERR));
  EXPECT_FALSE(vendor_loaded()) << "nothing but SKF_EnumDev may load the vendor library";
}

TEST(HarborForward, EveryForwardedEntryPointPassesArgumentsAndResultUnchanged) {
  Recorder rec;
  ASSERT_NO_FATAL_FAILURE(load_vendor(rec));
  unsigned seed = 1;
// seed advances for every name, skipped or not, so each function's seed is fixed by its position
// in the list.
#define CHECK_FORWARD(name)                                                                    \
  if (!kFileFunctions.count(#name) && !kConnectFunctions.count(#name)) {                       \
    expect_forwarded(rec, #name, &name, seed);                                                 \
  }                                                                                            \
  seed++;
  SKF_PROVIDER_SLOTS(CHECK_FORWARD)
#undef CHECK_FORWARD
}

TEST(HarborForward, FileFunctionsNeverReachTheVendor) {
  Recorder rec;
  ASSERT_NO_FATAL_FAILURE(load_vendor(rec));
  // No volume is mounted: the file functions fail on their own.
  char name[] = "a.bin";
  BYTE buf[16] = {1, 2, 3};
  ULONG len = 0;
  FILEATTRIBUTE info;
  EXPECT_EQ(SKF_CreateFile(nullptr, name, 0, 0, 0), static_cast<ULONG>(SAR_FAIL));
  EXPECT_EQ(SKF_WriteFile(nullptr, name, 0, buf, sizeof buf), static_cast<ULONG>(SAR_FAIL));
  EXPECT_EQ(SKF_ReadFile(nullptr, name, 0, sizeof buf, buf, &len), static_cast<ULONG>(SAR_FAIL));
  EXPECT_EQ(SKF_GetFileInfo(nullptr, name, &info), static_cast<ULONG>(SAR_FAIL));
  // Only a non-OK result is required here, not a particular code.
  EXPECT_NE(SKF_DeleteFile(nullptr, name), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(SKF_EnumFiles(nullptr, nullptr, &len), static_cast<ULONG>(SAR_NOTSUPPORTYETERR));
  EXPECT_EQ(rec.count(), 0u);
}

TEST(HarborForward, NullArgumentsAreRefusedBeforeTheVendor) {
  Recorder rec;
  ASSERT_NO_FATAL_FAILURE(load_vendor(rec));
  HAPPLICATION app = nullptr;
  char name[] = "f";
  BYTE buf[4];
  EXPECT_EQ(SKF_OpenApplication(nullptr, nullptr, &app), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(SKF_DeleteApplication(nullptr, nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(SKF_ConnectDev(nullptr, nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(SKF_GetFileInfo(nullptr, name, nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(SKF_ReadFile(nullptr, name, 0, sizeof buf, buf, nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(SKF_ReadFile(nullptr, nullptr, 0, sizeof buf, buf, nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(SKF_WriteFile(nullptr, nullptr, 0, buf, sizeof buf), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(SKF_CreateFile(nullptr, nullptr, 0, 0, 0), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(SKF_DeleteFile(nullptr, nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  // Every refusal happened inside libHarbor; the vendor saw none of these calls.
  EXPECT_EQ(rec.count(), 0u);
}

// ---------------------------------------------------------------------------
// Connect and disconnect over a simulated key.
// ---------------------------------------------------------------------------

class HarborConnect : public testing::Test {
 protected:
  // Scratch directory first, so the key image and any settings lookup use it; the vendor is loaded
  // last, so the record starts empty for each test.
  void SetUp() override {
    ASSERT_FALSE(enter_scratch_dir().empty());
    std::string why;
    image_ = make_key(spec_, why);
    ASSERT_FALSE(image_.empty()) << why;
    ASSERT_NO_FATAL_FAILURE(load_vendor(rec_));
  }
  KeySpec spec_;
  std::string image_;
  Recorder rec_;
};

TEST_F(HarborConnect, ConnectOpensDefaultApplicationAndVerifiesUserPinThenDisconnectUndoesIt) {
  char name[] = "sdh";
  DEVHANDLE dev = nullptr;
  ASSERT_EQ(SKF_ConnectDev(name, &dev), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(dev, VREC_DEV_HANDLE);
  ASSERT_EQ(rec_.count(), 3u);
  vrec_call c = rec_.call(0);
  EXPECT_STREQ(c.function, "SKF_ConnectDev");
  EXPECT_STREQ(c.args[0].text, "sdh");
  DEVHANDLE* passed = nullptr;
  // The caller's own handle pointer is forwarded, so the vendor writes straight into dev.
  std::memcpy(&passed, c.args[1].bytes, sizeof passed);
  EXPECT_EQ(passed, &dev);
  c = rec_.call(1);
  EXPECT_STREQ(c.function, "SKF_OpenApplication");
  DEVHANDLE h = nullptr;
  std::memcpy(&h, c.args[0].bytes, sizeof h);
  EXPECT_EQ(h, VREC_DEV_HANDLE);
  EXPECT_STREQ(c.args[1].text, "DEFAULT");
  c = rec_.call(2);
  EXPECT_STREQ(c.function, "SKF_VerifyPIN");
  std::memcpy(&h, c.args[0].bytes, sizeof h);
  EXPECT_EQ(h, VREC_APP_HANDLE);
  ULONG type = 0;
  std::memcpy(&type, c.args[1].bytes, sizeof type);
  // PIN type 1 is the type this test requires for the user PIN.
  EXPECT_EQ(type, 1u);
  EXPECT_STREQ(c.args[2].text, "123456");

  // The vendor's disconnect result is the caller's result.
  rec_.script("SKF_DisConnectDev", 0x0A0000EEu);
  EXPECT_EQ(SKF_DisConnectDev(dev), 0x0A0000EEu);
  // Disconnect adds three vendor calls to the three from connect, giving six.
  ASSERT_EQ(rec_.count(), 6u);
  const char* expected[] = {"SKF_ClearSecureState", "SKF_CloseApplication", "SKF_DisConnectDev"};
  const void* handles[] = {VREC_APP_HANDLE, VREC_APP_HANDLE, VREC_DEV_HANDLE};
  for (int i = 0; i < 3; i++) {
    c = rec_.call(3 + i);
    EXPECT_STREQ(c.function, expected[i]);
    std::memcpy(&h, c.args[0].bytes, sizeof h);
    EXPECT_EQ(h, handles[i]) << expected[i];
  }
}

TEST_F(HarborConnect, FailedStepIsUndoneAndItsResultReturned) {
  struct Case {
    const char* failing;
    ULONG code;
    std::vector<std::string> calls;  // vendor calls expected, in order
  };
  // Each failing step is followed by undoing the earlier steps in reverse order; a failed connect
  // has nothing to undo.
  const Case cases[] = {
      {"SKF_ConnectDev", 0x0A000023u, {"SKF_ConnectDev"}},
      {"SKF_OpenApplication", 0x0A00002Eu, {"SKF_ConnectDev", "SKF_OpenApplication", "SKF_DisConnectDev"}},
      {"SKF_VerifyPIN", 0x0A000024u,
       {"SKF_ConnectDev", "SKF_OpenApplication", "SKF_VerifyPIN", "SKF_CloseApplication", "SKF_DisConnectDev"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.failing);
    // Cleared per case so the calls of earlier cases do not shift the expected indices.
    rec_.reset();
    rec_.script(k.failing, k.code);
    char name[] = "sdh";
    DEVHANDLE dev = nullptr;
    EXPECT_EQ(SKF_ConnectDev(name, &dev), k.code);
    ASSERT_EQ(rec_.count(), k.calls.size());
    for (size_t i = 0; i < k.calls.size(); i++) EXPECT_EQ(rec_.call(i).function, k.calls[i]);
    // The secure area was logged out again: the key refuses sector reads.
    std::string info;
    // The simulator's info output reports whether the secure area is still logged in.
    run(std::string(HARBOR_USBKEY_SIM) + " info " + image_, &info);
    EXPECT_NE(info.find("secure area: closed"), std::string::npos) << info;
  }
}

TEST_F(HarborConnect, UnformattedSecureAreaFailsAtTheMount) {
  KeySpec blank;
  blank.name = "sdk";
  blank.format = false;
  std::string why;
  ASSERT_FALSE(make_key(blank, why).empty()) << why;
  char name[] = "sdk";
  DEVHANDLE dev = nullptr;
  EXPECT_EQ(SKF_ConnectDev(name, &dev), static_cast<ULONG>(SAR_FAIL));
  // Three connect calls succeed, the mount fails, then two undo calls follow, with no
  // SKF_ClearSecureState since no PIN state is cleared on this path.
  ASSERT_EQ(rec_.count(), 5u);
  EXPECT_STREQ(rec_.call(3).function, "SKF_CloseApplication");
  EXPECT_STREQ(rec_.call(4).function, "SKF_DisConnectDev");
}

TEST_F(HarborConnect, DeviceNameLengthIsBoundedByThePathBuffer) {
  KeySpec longest;
  // A 26-character name is accepted and a 27-character one refused before any vendor call.
  longest.name = std::string("sd") + std::string(24, 'x');  // 26 characters
  std::string why;
  ASSERT_FALSE(make_key(longest, why).empty()) << why;
  std::string ok = longest.name, too_long = longest.name + "y";
  DEVHANDLE dev = nullptr;
  EXPECT_EQ(SKF_ConnectDev(too_long.data(), &dev), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(rec_.count(), 0u);
  EXPECT_EQ(SKF_ConnectDev(ok.data(), &dev), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(SKF_DisConnectDev(dev), static_cast<ULONG>(SAR_OK));
}

TEST_F(HarborConnect, MissingSecureDiskFailsWithoutCallingTheVendor) {
  char name[] = "sdz";
  DEVHANDLE dev = nullptr;
  // No /dev/sdz node exists, so the failure comes before any vendor call.
  EXPECT_EQ(SKF_ConnectDev(name, &dev), static_cast<ULONG>(SAR_FAIL));
  EXPECT_EQ(rec_.count(), 0u);
}

// PINs come from the settings file; none of them ever reaches the log.
TEST(HarborSettings, PinsComeFromTheSettingsFileAndStayOutOfTheLog) {
  ASSERT_FALSE(enter_scratch_dir().empty());
  KeySpec spec;
  spec.name = "sdm";
  spec.pin = "7305119";
  std::string why;
  ASSERT_FALSE(make_key(spec, why).empty()) << why;
  Recorder rec;
  ASSERT_NO_FATAL_FAILURE(load_vendor(rec));
  char name[] = "sdm";
  DEVHANDLE dev = nullptr;
  // Both built-in secure-disk PINs are wrong for this key.
  EXPECT_EQ(SKF_ConnectDev(name, &dev), static_cast<ULONG>(SAR_FAIL));
  // The secure disk is opened before the vendor is called at all, so a refused PIN leaves the
  // record empty.
  EXPECT_EQ(rec.count(), 0u);
  // The second configured PIN opens it after the first is refused.
  write_file("harbor.conf",
             "# test settings\nsecuredisk_pin1 = 9990001\n securedisk_pin2=7305119 \nuser_pin = 4711aa\n");
  ASSERT_EQ(SKF_ConnectDev(name, &dev), static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(rec.count(), 3u);
  // The user PIN from the file, not the built-in one, is what SKF_VerifyPIN receives.
  EXPECT_STREQ(rec.call(2).args[2].text, "4711aa");
  EXPECT_EQ(SKF_DisConnectDev(dev), static_cast<ULONG>(SAR_OK));

  // The log lives under the starting directory, not the scratch directory the test moved into.
  std::string log = read_file(start_dir() + "/log/elog_file.log");
  EXPECT_NE(log.find("SK_Login first fail"), std::string::npos);
  // Built-in and configured PINs alike must be absent from the log.
  for (const char* pin : {"583906", "27049153", "9990001", "7305119", "4711aa"})
    EXPECT_EQ(log.find(pin), std::string::npos) << "PIN " << pin << " found in the log";
}
