// libCitadel while the vendor library cannot be found, and once it appears.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "citadel_env.h"

using namespace citadel_test;

#ifndef CITADEL_LATE_VENDOR_DIR
#error "CITADEL_LATE_VENDOR_DIR must name the directory on the loader's path"
#endif

// The loader directory stays empty until the recording library is copied in mid-test, so one
// process sees the library first missing and then present.
TEST(CitadelMissing, EnumerationFailsUntilTheVendorLibraryIsInstalled) {
  enter_scratch_dir();
  const std::string target = std::string(CITADEL_LATE_VENDOR_DIR) + "/libSKF_sd_x86_64.so";
  // The library must be absent at the first call, so that call fails to load it.
  std::filesystem::remove(target);
  ULONG size = 0;
  EXPECT_EQ(SKF_EnumDev(1, nullptr, &size), static_cast<ULONG>(SAR_FAIL));
  ULONG state = 0;
  char name[] = "/nowhere";
  // When nothing is loaded, the device calls answer not-initialised, whatever the name.
  EXPECT_EQ(SKF_GetDevState(name, &state), static_cast<ULONG>(SAR_NOTINITIALIZEERR));
  DEVHANDLE dev = nullptr;
  EXPECT_EQ(SKF_ConnectDev(name, &dev), static_cast<ULONG>(SAR_NOTINITIALIZEERR));
  EXPECT_NE(log_text().find("SKF library load failed:"), std::string::npos);
  // Once the file is in place, the next enumeration loads it. The later calls succeed without any
  // restart.
  std::filesystem::copy_file(CITADEL_RECORDING_LIBRARY, target);
  EXPECT_EQ(SKF_EnumDev(1, nullptr, &size), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(SKF_GetDevState(name, &state), static_cast<ULONG>(SAR_OK));
  // Removing the file leaves the directory empty for the next run.
  std::filesystem::remove(target);
}
