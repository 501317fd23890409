// Every test binary of libCitadel runs in a mount namespace of its own with
// a writable /etc, so that tests can mount simulated cards and write the
// mount table the library reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tfcard_fixture.h"

int main(int argc, char** argv) {
  // Listing the tests (discovery at build time) needs no namespace.
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  std::string why;
  if (!listing && !tfsim::enter_private_namespace(why)) {
    std::fprintf(stderr, "cannot set up a private mount namespace: %s\n", why.c_str());
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
