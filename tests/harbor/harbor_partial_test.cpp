// libHarbor in front of a vendor library that lacks some entry points.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "harbor_api.h"
#include "vrec.h"

using namespace harbor_test;

TEST(HarborPartialVendor, MissingEntryPointsAnswerNotSupportedAndTheRestIsForwarded) {
  ULONG size = 0;
  // SKF_EnumDev runs first so that libHarbor has loaded the vendor library; RTLD_NOLOAD only finds
  // a library that is already loaded, so without this step h would be null.
  ASSERT_EQ(SKF_EnumDev(1, nullptr, &size), static_cast<ULONG>(SAR_OK));
  void* h = dlopen("libSKF_kx_x86_64.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  auto count = reinterpret_cast<pvrec_count>(dlsym(h, "vrec_count"));
  auto get = reinterpret_cast<pvrec_get>(dlsym(h, "vrec_get"));
  auto script = reinterpret_cast<pvrec_script>(dlsym(h, "vrec_script"));
  ASSERT_TRUE(count && get && script);
  // A vendor call never counts as missing unless its name is in this set; the loop below also
  // checks that each listed name really is absent from the loaded library.
  const std::set<std::string> missing = {VREC_PARTIAL_MISSING};
  for (const std::string& name : missing)
    ASSERT_EQ(dlsym(h, name.c_str()), nullptr) << name << " should be absent from the partial stand-in";

  // seed goes up once per slot, so each slot gets its own arguments (seed * 16) and its own
  // scripted result: the third slot, for example, expects 0x0B00F003.
  unsigned seed = 1;
// For a missing slot, an unchanged count shows that libHarbor answered on its own. For a forwarded
// slot, the scripted value must come back, and exactly one new record must name that slot.
#define CHECK_SLOT(name)                                                                      \
  if (missing.count(#name)) {                                                                 \
    Arena arena;                                                                              \
    auto args = distinct_args(&name, arena, seed * 16);                                       \
    size_t before = count();                                                                  \
    EXPECT_EQ(std::apply(&name, args), static_cast<ULONG>(SAR_NOTSUPPORTYETERR)) << #name;    \
    EXPECT_EQ(count(), before) << #name;                                                      \
  } else if (std::string(#name) == "SKF_SetLabel" || std::string(#name) == "SKF_ECCSignData") { \
    Arena arena;                                                                              \
    auto args = distinct_args(&name, arena, seed * 16);                                       \
    script(#name, 0x0B00F000u + seed);                                                        \
    size_t before = count();                                                                  \
    EXPECT_EQ(std::apply(&name, args), 0x0B00F000u + seed) << #name;                          \
    ASSERT_EQ(count(), before + 1);                                                           \
    vrec_call c;                                                                              \
    ASSERT_EQ(get(before, &c), 0);                                                            \
    EXPECT_STREQ(c.function, #name);                                                          \
  }                                                                                           \
  seed++;
  // Expands CHECK_SLOT once per provider slot; slots that are neither missing nor one of the two
  // named ones only advance seed.
  SKF_PROVIDER_SLOTS(CHECK_SLOT)
#undef CHECK_SLOT
  dlclose(h);
}
