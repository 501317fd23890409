// libHarbor while the vendor library is not installed, and once it is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "harbor_api.h"
#include "harbor_env.h"

using namespace harbor_test;

TEST(HarborMissingVendor, EnumerationFailsUntilTheLibraryIsInstalledThenLoadsIt) {
  // The loader's search path points at this directory (set by the test's
  // environment); it starts out empty.
  const char* dir = HARBOR_LATE_VENDOR_DIR;
  std::string target = std::string(dir) + "/libSKF_kx_x86_64.so";
  unlink(target.c_str());

  ULONG size = 0;
  EXPECT_EQ(SKF_EnumDev(1, nullptr, &size), static_cast<ULONG>(SAR_FAIL));
  BYTE random[8];
  EXPECT_EQ(SKF_GenRandom(nullptr, random, sizeof random), static_cast<ULONG>(SAR_NOTINITIALIZEERR));
  char name[] = "sdh";
  DEVHANDLE dev = nullptr;
  EXPECT_EQ(SKF_ConnectDev(name, &dev), static_cast<ULONG>(SAR_NOTINITIALIZEERR));
  EXPECT_EQ(SKF_EnumDev(1, nullptr, &size), static_cast<ULONG>(SAR_FAIL));

  ASSERT_EQ(run("cp " + std::string(HARBOR_RECORDING_LIBRARY) + " " + target), 0);
  EXPECT_EQ(SKF_EnumDev(1, nullptr, &size), static_cast<ULONG>(SAR_OK));
  // The recording stand-in answers SAR_OK to everything.
  EXPECT_EQ(SKF_GenRandom(nullptr, random, sizeof random), static_cast<ULONG>(SAR_OK));
  unlink(target.c_str());
}
