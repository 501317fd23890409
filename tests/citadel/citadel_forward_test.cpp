// libCitadel in front of the recording vendor stand-in: what reaches the
// vendor, and what comes back, for every entry point.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <vector>
#include <string>

#include "citadel_env.h"
#include "harbor_api.h"  // distinct arguments for any entry point
#include "tfcard_fixture.h"
#include "vrec.h"

using namespace citadel_test;
using harbor_test::Arena;
using harbor_test::arg_bytes;
using harbor_test::distinct_args;

namespace {

// These entry points never reach the vendor library, so they are left out of the forwarding
// checks.
const std::set<std::string> kFileFunctions = {"SKF_CreateFile", "SKF_DeleteFile", "SKF_EnumFiles",
                                              "SKF_GetFileInfo", "SKF_ReadFile", "SKF_WriteFile"};
// Connect and disconnect issue a sequence of vendor calls, tested on their own below.
const std::set<std::string> kConnectFunctions = {"SKF_ConnectDev", "SKF_DisConnectDev"};

// Holds its own reference to the stand-in libCitadel loaded, so that the
// record survives libCitadel's unload at disconnect.
struct Recorder {
  void* handle = nullptr;
  pvrec_reset reset = nullptr;
  pvrec_script script = nullptr;
  pvrec_count count = nullptr;
  pvrec_get get = nullptr;

  bool attach() {
    // RTLD_NOLOAD returns a handle only when the library is already loaded. The extra reference
    // keeps the record alive after libCitadel unloads it.
    handle = dlopen("libSKF_sd_x86_64.so", RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    reset = reinterpret_cast<pvrec_reset>(dlsym(handle, "vrec_reset"));
    script = reinterpret_cast<pvrec_script>(dlsym(handle, "vrec_script"));
    count = reinterpret_cast<pvrec_count>(dlsym(handle, "vrec_count"));
    get = reinterpret_cast<pvrec_get>(dlsym(handle, "vrec_get"));
    // Succeeds only if all four record functions are found.
    return reset && script && count && get;
  }
  ~Recorder() {
    if (handle) dlclose(handle);
  }
  vrec_call call(size_t i) {
    vrec_call c;
    // Zeroed first so that a failed get leaves no stale fields to compare.
    std::memset(&c, 0, sizeof c);
    EXPECT_EQ(get(i, &c), 0) << "no call " << i;
    return c;
  }
  std::string names(size_t from) {
    std::string out;
    // Each name is followed by a space, including the last, which is why the expected strings end
    // in one.
    for (size_t i = from; i < count(); ++i) out += std::string(call(i).function) + " ";
    return out;
  }
};

void load_vendor(Recorder& rec) {
  ULONG size = 0;
  // SKF_EnumDev is the call that loads the vendor library, so it has to come before attach.
  ASSERT_EQ(SKF_EnumDev(1, nullptr, &size), static_cast<ULONG>(SAR_OK));
  ASSERT_TRUE(rec.attach());
  // Clears the record so that the enumeration call is not counted.
  rec.reset();
}

template <class R, class... A>
void expect_forwarded(Recorder& rec, const char* name, R (*fn)(A...), unsigned seed) {
  SCOPED_TRACE(name);
  Arena arena;
  auto args = distinct_args(fn, arena, seed * 16);
  // Each entry point gets its own result. For example, seed 3 gives 0x0B000333, so a result coming
  // from the wrong entry point would not match.
  const ULONG scripted = 0x0B000000u + seed * 0x111u;
  rec.script(name, scripted);
  size_t before = rec.count();
  ULONG rv = std::apply(fn, args);
  EXPECT_EQ(rv, scripted);
  // Exactly one vendor call per entry point, with its recorded arguments compared byte by byte
  // below.
  ASSERT_EQ(rec.count(), before + 1);
  vrec_call c = rec.call(before);
  EXPECT_STREQ(c.function, name);
  auto expected = arg_bytes(args);
  ASSERT_EQ(c.nargs, expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    SCOPED_TRACE("argument " + std::to_string(i));
    ASSERT_EQ(c.args[i].size, expected[i].size());
    EXPECT_EQ(0, std::memcmp(c.args[i].bytes, expected[i].data(), expected[i].size()));
  }
}

class CitadelForward : public ::testing::Test {
 protected:
  // Each test runs in a fresh working directory, where libCitadel looks for its settings file and
  // log directory.
  void SetUp() override { enter_scratch_dir(); }
};

}  // namespace

TEST_F(CitadelForward, EveryCallBeforeTheFirstEnumerationIsNotInitialised) {
  unsigned seed = 1;
// seed++ sits inside the if, so only the entry points actually checked use up seeds.
#define CHECK_NOT_INIT(name)                                                                  \
  if (std::string(#name) != "SKF_EnumDev" && !kFileFunctions.count(#name)) {                 \
    Arena arena;                                                                              \
    auto args = distinct_args(&name, arena, seed++ * 16);                                     \
    EXPECT_EQ(std::apply(&name, args), static_cast<ULONG>(SAR_NOTINITIALIZEERR)) << #name;    \
  }
  SKF_PROVIDER_SLOTS(CHECK_NOT_INIT)
#undef CHECK_NOT_INIT
  // Without a mounted volume the file functions fail on their own.
  Arena arena;
  // Without a mounted volume, ReadFile fails with SAR_FAIL and EnumFiles answers
  // SAR_NOTSUPPORTYETERR.
  EXPECT_EQ(std::apply(&SKF_ReadFile, distinct_args(&SKF_ReadFile, arena, 7)), static_cast<ULONG>(SAR_FAIL));
  EXPECT_EQ(std::apply(&SKF_EnumFiles, distinct_args(&SKF_EnumFiles, arena, 9)),
            static_cast<ULONG>(SAR_NOTSUPPORTYETERR));
  EXPECT_FALSE(vendor_loaded()) << "nothing but SKF_EnumDev may load the vendor library";
}

TEST_F(CitadelForward, EveryForwardedEntryPointPassesArgumentsAndResultUnchanged) {
  Recorder rec;
  ASSERT_NO_FATAL_FAILURE(load_vendor(rec));
  unsigned seed = 1;
// seed++ is outside the if, so each entry point's seed is its position in the slot list whether or
// not earlier ones were skipped.
#define CHECK_FORWARD(name)                                                \
  if (!kFileFunctions.count(#name) && !kConnectFunctions.count(#name)) {   \
    expect_forwarded(rec, #name, &name, seed);                             \
  }                                                                        \
  seed++;
  SKF_PROVIDER_SLOTS(CHECK_FORWARD)
#undef CHECK_FORWARD
}

TEST_F(CitadelForward, FileFunctionsNeverReachTheVendor) {
  Recorder rec;
  ASSERT_NO_FATAL_FAILURE(load_vendor(rec));
  unsigned seed = 3;
#define CALL_FILE_FUNCTION(name)                        \
  if (kFileFunctions.count(#name)) {                    \
    Arena arena;                                        \
    std::apply(&name, distinct_args(&name, arena, seed++ * 16)); \
  }
  SKF_PROVIDER_SLOTS(CALL_FILE_FUNCTION)
#undef CALL_FILE_FUNCTION
  EXPECT_EQ(rec.count(), 0u) << rec.names(0);
}

TEST_F(CitadelForward, ConnectAndDisconnectTalkToTheVendorInOrder) {
  tfsim::CardOptions o;
  // The card is opened in advance because the recording vendor's PIN opens nothing on it.
  o.open = true;  // the recording vendor opens nothing on the card
  tfsim::TfCardFixture card(o);
  Recorder rec;
  ASSERT_NO_FATAL_FAILURE(load_vendor(rec));
  std::string name = card.mount_point();

  // The vendor refuses the first default PIN: the second is tried, then the
  // application is closed and the device disconnected.
  rec.script("SKF_VerifyPIN", SAR_PIN_INCORRECT);
  // Preset to a nonnull value so that the test sees it reset to nullptr on failure.
  DEVHANDLE dev = reinterpret_cast<DEVHANDLE>(0x1);
  EXPECT_EQ(SKF_ConnectDev(name.data(), &dev), SAR_PIN_INCORRECT);
  EXPECT_EQ(dev, nullptr);
  EXPECT_EQ(rec.names(0),
            "SKF_ConnectDev SKF_OpenApplication SKF_VerifyPIN SKF_VerifyPIN SKF_CloseApplication SKF_DisConnectDev ");
  // Call 1 is OpenApplication, called with "DEFAULT"; calls 2 and 3 carry the first and second PIN
  // text.
  EXPECT_STREQ(rec.call(1).args[1].text, "DEFAULT");
  EXPECT_STREQ(rec.call(2).args[2].text, "583906");
  EXPECT_STREQ(rec.call(3).args[2].text, "27049153");
  ULONG pin_type = 0;
  std::memcpy(&pin_type, rec.call(2).args[1].bytes, sizeof pin_type);
  EXPECT_EQ(pin_type, 1u);
  // Compares the application handle given to the first VerifyPIN with the one given to
  // CloseApplication.
  EXPECT_EQ(std::memcmp(rec.call(2).args[0].bytes, rec.call(4).args[0].bytes, sizeof(void*)), 0)
      << "the application opened is the one closed";

  // A refused default application: disconnected at once, no PIN tried.
  rec.reset();
  rec.script("SKF_OpenApplication", SAR_APPLICATION_NOT_EXISTS);
  EXPECT_EQ(SKF_ConnectDev(name.data(), &dev), SAR_APPLICATION_NOT_EXISTS);
  EXPECT_EQ(rec.names(0), "SKF_ConnectDev SKF_OpenApplication SKF_DisConnectDev ");

  rec.reset();
  ASSERT_EQ(SKF_ConnectDev(name.data(), &dev), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(dev, VREC_DEV_HANDLE);
  EXPECT_EQ(rec.names(0), "SKF_ConnectDev SKF_OpenApplication SKF_VerifyPIN ");
  EXPECT_STREQ(rec.call(0).args[0].text, name.c_str()) << "the mount directory, unchanged";
  rec.reset();
  // A distinctive result that SKF_DisConnectDev must return unchanged.
  rec.script("SKF_DisConnectDev", 0x0B00ABCDu);
  EXPECT_EQ(SKF_DisConnectDev(dev), 0x0B00ABCDu) << "the vendor's result comes back";
  // Disconnecting first clears the login, then closes the application and the device, in that
  // order.
  EXPECT_EQ(rec.names(0), "SKF_ClearSecureState SKF_CloseApplication SKF_DisConnectDev ");
  HAPPLICATION app = nullptr;
  std::memcpy(&app, rec.call(0).args[0].bytes, sizeof app);
  EXPECT_EQ(app, VREC_APP_HANDLE);
  std::memcpy(&dev, rec.call(2).args[0].bytes, sizeof dev);
  EXPECT_EQ(dev, VREC_DEV_HANDLE);
  EXPECT_EQ(card.stat("bad_requests"), 0u);
}

TEST_F(CitadelForward, AClosedHiddenAreaFailsTheMountAndUndoesTheConnect) {
  tfsim::TfCardFixture card;  // closed: the recording vendor's PIN opens nothing
  Recorder rec;
  ASSERT_NO_FATAL_FAILURE(load_vendor(rec));
  std::string name = card.mount_point();
  DEVHANDLE dev = reinterpret_cast<DEVHANDLE>(0x1);
  // The vendor calls succeed, but the card stays closed. The mount then fails, and the application
  // and device are closed again.
  EXPECT_EQ(SKF_ConnectDev(name.data(), &dev), SAR_FAIL);
  EXPECT_EQ(dev, nullptr);
  EXPECT_EQ(rec.names(0), "SKF_ConnectDev SKF_OpenApplication SKF_VerifyPIN SKF_CloseApplication SKF_DisConnectDev ");
  // The card is asked for its state, but no sector of the volume is read.
  EXPECT_EQ(card.stat("cmd_read"), 0u) << "the volume is not read while the card says it is closed";
  EXPECT_GE(card.stat("cmd_state"), 1u);
  std::vector<BYTE> out(16);
  ULONG got = 0;
  char file[] = "fillkey.bin";
  // With no mounted volume after the failed connect, reading a file fails.
  EXPECT_EQ(SKF_ReadFile(nullptr, file, 0, 16, out.data(), &got), static_cast<ULONG>(SAR_FAIL));
}
