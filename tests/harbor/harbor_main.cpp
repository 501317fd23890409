// Test entry point: every test process gets its own /dev before any thread
// exists (listing the tests needs none).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "harbor_env.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; i++)
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
  testing::InitGoogleTest(&argc, argv);
  if (!listing) {
    std::string why;
    if (!harbor_test::enter_private_dev(why)) {
      std::fprintf(stderr, "cannot set up a private /dev: %s\n", why.c_str());
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
