// Cards that stay busy: a busy card must not stall other cards, and busy
// answers to the identify probe must be polled through.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "card_helpers.h"

using namespace kestrel_test;

namespace {

// The state query of one card's connection is answered busy 200 times
// (20 ms apart). Meanwhile another process opens a healthy card and talks to
// it: that must not wait for the busy card, so it is done while the busy
// card has not yet given all its busy answers.
TEST(BusyCard, DoesNotStallAnotherCardInAnotherProcess) {
  sdsim::SimOptions busyOptions = card("generic", "iso7816");
  busyOptions.faults.push_back("busy,polls=200,count=1,skip=1,scope=control");
  sdsim::SdCardFixture busy(busyOptions);
  sdsim::SdCardFixture healthy(card("generic", "iso7816"));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int handle = -1;
    int rc = open_device(busy.mount_point().c_str(), &handle);
    _exit(rc == 0 && handle > 0 ? 0 : 1);
  }
  // Wait (by polling the simulator) until the child is inside the busy wait.
  while (busy.stats()["busy_answers"] == 0) usleep(5000);
  int handle = -1;
  ASSERT_EQ(0, open_device(healthy.mount_point().c_str(), &handle));
  Bytes data = pattern(40, 1), answer;
  ASSERT_EQ(0, exchange(handle, command(0x01, data), &answer));
  EXPECT_EQ(answer, withStatus(data));
  EXPECT_LT(busy.stats()["busy_answers"], 200u) << "the healthy card waited for the busy one";
  EXPECT_EQ(0, close_device(handle));
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the busy card did not open in the end";
}

class BusyAtIdentify : public ::testing::TestWithParam<const char*> {};

// Controllers that name their command file in the identify answer: a busy
// state before that answer is not a missing name.
TEST_P(BusyAtIdentify, CardIsListedAndOpened) {
  sdsim::SimOptions options = card(GetParam(), "multirw");
  options.busy = 1;
  sdsim::SdCardFixture sim(options);
  std::vector<char> list(4096, '\0');
  ULONG len = ULONG(list.size());
  ASSERT_EQ(0, get_devlist(list.data(), &len));
  bool listed = false;
  for (const char* p = list.data(); *p; p += std::strlen(p) + 1) listed = listed || sim.mount_point() == p;
  EXPECT_TRUE(listed);
  int handle = -1;
  ASSERT_EQ(0, open_device(sim.mount_point().c_str(), &handle));
  Bytes data = pattern(300, 2), answer;
  ASSERT_EQ(0, exchange(handle, command(0x01, data), &answer));
  EXPECT_EQ(answer, withStatus(data));
  EXPECT_EQ(0, close_device(handle));
  if (HasFailure()) std::cerr << tailOf(sim.log_text(), 30);
}

INSTANTIATE_TEST_SUITE_P(Controllers, BusyAtIdentify, ::testing::Values("sg2280", "wxt"));

}  // namespace

namespace {

// The card is pulled out while an exchange waits for its answer: the
// exchange fails (never a made-up success), and so does everything after it
// until the card is gone from the list.
TEST(Removal, MidExchangeFailsEveryLaterCall) {
  sdsim::SimOptions options = card("generic", "iso7816");
  sdsim::SdCardFixture sim(options);
  int handle = -1;
  ASSERT_EQ(0, open_device(sim.mount_point().c_str(), &handle));
  sim.control("busy 100000");
  int rc = -1;
  Bytes answer;
  std::thread exchanger([&] { rc = exchange(handle, command(0x01, pattern(40, 3)), &answer); });
  while (sim.stats()["busy_answers"] < 3) usleep(2000);
  sim.control("remove");
  exchanger.join();
  EXPECT_EQ(rc, int(SAR_TRANSMIT_ERR));
  EXPECT_TRUE(answer.empty());
  Bytes data = pattern(20, 1);
  EXPECT_EQ(int(SAR_TRANSMIT_ERR), exchange(handle, command(0x01, data), &answer));
  EXPECT_EQ(int(SAR_WRITEFILEERR), sd_writeKey(handle, 0, data.data(), data.size()));
  EXPECT_EQ(int(SAR_READFILEERR), sd_readKey(handle, 0, data.data(), data.size()));
  EXPECT_EQ(0, close_device(handle));
  std::vector<char> list(4096, '\0');
  ULONG len = ULONG(list.size());
  get_devlist(list.data(), &len);
  for (const char* p = list.data(); len && *p; p += std::strlen(p) + 1) EXPECT_NE(sim.mount_point(), p);
  handle = 99;
  EXPECT_NE(0, open_device(sim.mount_point().c_str(), &handle));
  EXPECT_EQ(handle, -1);
}

}  // namespace

namespace {

// A WXT controller leaves the first binding request unanswered. The wait
// for it ends at once, the connection binds again on its next attempt, and
// the card then answers commands (an unbound card refuses every one).
TEST(UnansweredBinding, IsRetriedAndTheCardWorks) {
  sdsim::SimOptions options = card("wxt", "multirw");
  // Control requests: identify probe, card state, then the first binding.
  options.faults.push_back("never-start,scope=control,skip=2,count=1");
  sdsim::SdCardFixture sim(options);
  int handle = -1;
  ASSERT_EQ(0, open_device(sim.mount_point().c_str(), &handle));
  Bytes data = pattern(100, 6), answer;
  EXPECT_EQ(0, exchange(handle, command(0x01, data), &answer));
  EXPECT_EQ(answer, withStatus(data));
  EXPECT_EQ(sim.stats()["bound_sectors"], 9u);
  EXPECT_EQ(0, close_device(handle));
  if (HasFailure()) std::cerr << tailOf(sim.log_text(), 30);
}

}  // namespace
