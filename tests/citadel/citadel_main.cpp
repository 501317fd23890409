// Every test binary of libCitadel runs in a mount namespace of its own with
// a writable /etc, so that tests can mount simulated cards and write the
// mount table the library reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tfcard_fixture.h"

int main(int argc, char** argv) {
  std::string why;
  if (!tfsim::enter_private_namespace(why)) {
    std::fprintf(stderr, "cannot set up a private mount namespace: %s\n", why.c_str());
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
