// libHarbor in front of a vendor library that calls its own exported SKF
// functions from inside others: those calls must reach the vendor's own
// functions and never wait for libHarbor's API lock, which the outer call
// already holds. (Normally they stay inside the vendor library; in
// sanitised builds, which cannot load it that way, they come back through
// libHarbor and are passed straight on.)
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "harbor_api.h"
#include "harbor_env.h"
#include "vrec.h"

using namespace harbor_test;

namespace {

// Runs `call` on a thread of its own; a call that deadlocks cannot be
// joined, so the process ends with a failure instead of hanging the suite.
ULONG call_or_die(const char* what, std::function<ULONG()> call) {
  auto result = std::async(std::launch::async, std::move(call));
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return: the vendor's own call came back into libHarbor\n", what);
    std::_Exit(1);
  }
  return result.get();
}

std::vector<std::string> recorded() {
  void* h = dlopen("libSKF_kx_x86_64.so", RTLD_NOW | RTLD_NOLOAD);
  std::vector<std::string> out;
  if (h == nullptr) return out;
  auto count = reinterpret_cast<pvrec_count>(dlsym(h, "vrec_count"));
  auto get = reinterpret_cast<pvrec_get>(dlsym(h, "vrec_get"));
  for (size_t i = 0; count && get && i < count(); i++) {
    vrec_call c;
    if (get(i, &c) == 0) out.push_back(c.function);
  }
  dlclose(h);
  return out;
}

class HarborSelfCall : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(enter_scratch_dir().empty());
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(1, nullptr, &size), static_cast<ULONG>(SAR_OK));
  }
};

}  // namespace

TEST_F(HarborSelfCall, ForwardedCallWhoseVendorCallsItsOwnExportsReturns) {
  BYTE in[16] = {1, 2, 3}, out[32];
  ULONG out_len = sizeof out;
  HANDLE key = reinterpret_cast<HANDLE>(0x51);
  ULONG rv = call_or_die("SKF_Encrypt", [&] { return SKF_Encrypt(key, in, sizeof in, out, &out_len); });
  EXPECT_EQ(rv, static_cast<ULONG>(SAR_OK));
  // The inner calls reached the vendor's own functions, once each.
  std::vector<std::string> calls = recorded();
  std::vector<std::string> tail(calls.end() - std::min<size_t>(3, calls.size()), calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"SKF_EncryptUpdate", "SKF_EncryptFinal", "SKF_Encrypt"}));
}

TEST_F(HarborSelfCall, ConnectWhoseVendorEnumeratesItselfReturnsAndDisconnects) {
  std::string why;
  ASSERT_FALSE(make_key(KeySpec{}, why).empty()) << why;
  char name[] = "sdh";
  DEVHANDLE dev = nullptr;
  ULONG rv = call_or_die("SKF_ConnectDev", [&] { return SKF_ConnectDev(name, &dev); });
  ASSERT_EQ(rv, static_cast<ULONG>(SAR_OK));
  std::vector<std::string> calls = recorded();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[calls.size() - 4], "SKF_EnumDev");  // from inside the vendor's connect
  EXPECT_EQ(calls[calls.size() - 3], "SKF_ConnectDev");
  EXPECT_EQ(SKF_DisConnectDev(dev), static_cast<ULONG>(SAR_OK));
}
