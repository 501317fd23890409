// A key formatted the documented way (fattool mkfs with its defaults,
// imported into the secure unit) holds thousands of SKF files with long
// names, written through libHarbor (a root of 1024 entries holds 512). The
// test's working directory holds a log configuration of ERROR level: at the
// default level every sector read of the directory scans is a log line.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "harbor_api.h"
#include "harbor_env.h"

using namespace harbor_test;

namespace {

constexpr int kFiles = 2000;

// Names longer than 8.3, so each takes a long entry besides its short one:
// 13 characters (two entries) for most, and for every 50th file 32
// characters, the longest SKF file name (four entries). The directory scan
// of every create reads the entries before it, so the count of entries sets
// the test's time.
std::string long_name(int i) {
  char buf[40];
  if (i % 50 == 0) std::snprintf(buf, sizeof buf, "capacity-check-file-number-%05d", i);
  else std::snprintf(buf, sizeof buf, "capacity-%04d", i);
  return buf;
}

std::string content(int i) { return "file " + std::to_string(i) + " of " + long_name(i) + "\n"; }

// Device "sdh" of the soft key gets the "DEFAULT" application with the user
// PIN libHarbor tries by default.
bool provision_soft_key(const std::string& dir) {
  void* h = dlopen("libSKF_kx_x86_64.so", RTLD_NOW);
  if (h == nullptr) return false;
  auto set_path = reinterpret_cast<ULONG (*)(const char*)>(dlsym(h, "SKF_SetUKeyPath"));
  auto connect = reinterpret_cast<pSKF_ConnectDev>(dlsym(h, "SKF_ConnectDev"));
  auto disconnect = reinterpret_cast<pSKF_DisConnectDev>(dlsym(h, "SKF_DisConnectDev"));
  auto create_app = reinterpret_cast<pSKF_CreateApplication>(dlsym(h, "SKF_CreateApplication"));
  auto close_app = reinterpret_cast<pSKF_CloseApplication>(dlsym(h, "SKF_CloseApplication"));
  if (!set_path || !connect || !disconnect || !create_app || !close_app) return false;
  if (set_path((dir + "/ukey").c_str()) != SAR_OK) return false;
  char dev_name[] = "sdh", app_name[] = "DEFAULT", admin[] = "88888888", user[] = "123456";
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  if (connect(dev_name, &dev) != SAR_OK) return false;
  bool ok = create_app(dev, app_name, admin, 10, user, 10, 0xFF, &app) == SAR_OK;
  if (ok) close_app(app);
  disconnect(dev);
  return ok;
}

}  // namespace

TEST(HarborCapacity, ADefaultVolumeHoldsThousandsOfLongNamedFiles) {
  std::string work = enter_scratch_dir();
  ASSERT_FALSE(work.empty());
  std::string why;
  std::string image = make_key(KeySpec{}, why);
  ASSERT_FALSE(image.empty()) << why;
  ASSERT_TRUE(provision_soft_key(work)) << dlerror();
  char dev_name[] = "sdh", list[256] = {0};
  ULONG size = sizeof list;
  ASSERT_EQ(SKF_EnumDev(1, list, &size), static_cast<ULONG>(SAR_OK));
  DEVHANDLE dev = nullptr;
  ASSERT_EQ(SKF_ConnectDev(dev_name, &dev), static_cast<ULONG>(SAR_OK));

  for (int i = 0; i < kFiles; i++) {
    std::string name = long_name(i), text = content(i);
    ASSERT_EQ(SKF_CreateFile(nullptr, name.data(), 64, 0xFF, 0x11), static_cast<ULONG>(SAR_OK)) << name;
    ASSERT_EQ(SKF_WriteFile(nullptr, name.data(), 0, reinterpret_cast<BYTE*>(text.data()),
                            static_cast<ULONG>(text.size())),
              static_cast<ULONG>(SAR_OK))
        << name;
  }
  // Files early, in the middle and last in the directory read back as
  // written: no entry was overwritten by a later one.
  for (int i : {0, 1, kFiles / 2, kFiles - 2, kFiles - 1}) {
    std::string name = long_name(i), want = content(i);
    std::string got(want.size() + 8, '\0');
    ULONG len = static_cast<ULONG>(got.size());
    ASSERT_EQ(SKF_ReadFile(nullptr, name.data(), 0, len, reinterpret_cast<BYTE*>(got.data()), &len),
              static_cast<ULONG>(SAR_OK))
        << name;
    got.resize(len);
    EXPECT_EQ(got, want);
  }
  ASSERT_EQ(SKF_DisConnectDev(dev), static_cast<ULONG>(SAR_OK));

  // The volume is sound and lists every long name, and nothing else.
  std::string unit = work + "/secure.img", part = work + "/part.img", out;
  ASSERT_TRUE(export_secure_unit(image, unit));
  ASSERT_EQ(run("dd if=" + unit + " of=" + part + " bs=512 skip=63 status=none"), 0);
  EXPECT_EQ(run("fsck.fat -n " + part + " 2>&1", &out), 0) << out;
  ASSERT_EQ(run(std::string(HARBOR_FATTOOL) + " ls " + unit + " 2>&1", &out), 0) << out;
  std::set<std::string> listed, want;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) listed.insert(line.substr(line.find_last_of(' ') + 1));
  for (int i = 0; i < kFiles; i++) want.insert(long_name(i));
  EXPECT_TRUE(listed == want) << listed.size() << " names listed, first " << *listed.begin();
}
