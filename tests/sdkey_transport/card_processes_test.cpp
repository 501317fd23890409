// Two processes exchanging APDUs with one card at the same time: every answer
// must reach the process that asked, across the semaphores, frame numbers and
// process identifiers of the channel.
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "card_helpers.h"
#include "sdsc_internal.h"

using namespace kestrel_test;

namespace {

// Runs in a child: connects, exchanges rounds of echoes and long answers with
// data unique to this process, and exits 0 only when every answer matched.
[[noreturn]] void child(const std::string& name, uint8_t seed, int rounds) {
  int handle = -1;
  if (open_device(name.c_str(), &handle) != 0) _exit(10);
  for (int i = 0; i < rounds; ++i) {
    Bytes data = pattern(size_t(100 + 97 * ((i + seed) % 25)), uint8_t(seed * 31 + i));
    Bytes answer;
    if (exchange(handle, command(0x01, data), &answer) != 0) _exit(11);
    if (answer != withStatus(data)) _exit(12);
    uint16_t n = uint16_t(1500 + 250 * (i % 12));
    if (exchange(handle, command(0x02, {}, uint8_t(n >> 8), uint8_t(n)), &answer) != 0) _exit(13);
    if (answer.size() != n + 2u) {
      std::fprintf(stderr, "process %d round %d: long answer of %u came back as %zu bytes\n", seed, i, n,
                   answer.size());
      _exit(14);
    }
    // Key-store traffic: each process owns its own range.
    Bytes secret = pattern(600, uint8_t(seed + i));
    Bytes store = be(uint64_t(seed) * 100000 + 960, 8);
    store.insert(store.end(), secret.begin(), secret.end());
    if (exchange(handle, command(0x11, store), &answer) != 0) _exit(15);
    Bytes back(600);
    if (sd_readKey(handle, uint64_t(seed) * 100000 + 960, back.data(), back.size()) != 0) _exit(16);
    if (back != secret) _exit(17);
  }
  close_device(handle);
  _exit(0);
}

class TwoProcesses : public ::testing::TestWithParam<const char*> {};

TEST_P(TwoProcesses, AnswersReachTheirOwnProcess) {
  // "variant/shared": the card keeps one exchange state for both processes,
  // so only the library's locking keeps their packets apart.
  std::string param = GetParam();
  std::string variant = param.substr(0, param.find('/'));
  sdsim::SimOptions options = card(variant, "multirw");
  if (param.find("/shared") != std::string::npos) options.extra_args.push_back("--shared-state");
  sdsim::SdCardFixture sim(options);
  const int rounds = 12;
  // The parent talks to the card first, so the children start from a
  // process state that is already initialised (its identity included).
  int parentHandle = -1;
  ASSERT_EQ(0, open_device(sim.mount_point().c_str(), &parentHandle));
  close_device(parentHandle);
  pid_t pids[2];
  for (int k = 0; k < 2; ++k) {
    pids[k] = fork();
    ASSERT_GE(pids[k], 0);
    if (pids[k] == 0) child(sim.mount_point(), uint8_t(k + 1), rounds);
  }
  for (int k = 0; k < 2; ++k) {
    int status = 0;
    ASSERT_EQ(pids[k], waitpid(pids[k], &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "process " << k;
  }
  auto stats = sim.stats();
  EXPECT_GE(stats["se_commands"], uint64_t(2 * rounds * 3));
  // A child that released the card's semaphore while the other waited left
  // the set in place on purpose; this run's card is gone, so remove it.
  int key = 0;
  if (IN_SDSCGetSemSeed(sim.mount_point().c_str(), &key) == 0) {
    int id = semget(key, 1, 0);
    if (id >= 0) semctl(id, 0, IPC_RMID);
  }
  if (HasFailure()) std::cerr << tailOf(sim.log_text(), 40);
}

INSTANTIATE_TEST_SUITE_P(Variants, TwoProcesses,
                         ::testing::Values("generic", "sg2280", "wxt", "generic/shared", "wxt/shared"));

// Two threads of one process on one handle, on a card with one exchange
// state: long commands go in packages and long answers in pieces, and no
// package or piece of one thread may land in the other's exchange.
TEST(SharedHandle, TwoThreadsWithLongCommandsAndAnswers) {
  sdsim::SimOptions options = card("generic", "multirw");
  options.extra_args.push_back("--shared-state");
  sdsim::SdCardFixture sim(options);
  int handle = -1;
  ASSERT_EQ(0, open_device(sim.mount_point().c_str(), &handle));
  std::atomic<int> failures{0};
  auto worker = [&](uint8_t seed) {
    for (int i = 0; i < 6; ++i) {
      Bytes data = pattern(2500 + 300 * size_t(i), uint8_t(seed * 40 + i)), answer;
      if (exchange(handle, command(0x01, data), &answer) != 0 || answer != withStatus(data)) ++failures;
      uint16_t n = uint16_t(4500 + 500 * i + seed);
      if (exchange(handle, command(0x02, {}, uint8_t(n >> 8), uint8_t(n)), &answer) != 0 ||
          answer.size() != n + 2u || answer[n] != 0x90)
        ++failures;
    }
  };
  std::thread a(worker, 1), b(worker, 2);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(0, close_device(handle));
  if (HasFailure()) std::cerr << tailOf(sim.log_text(), 40);
}

// A second connection to the same card shares its device semaphore; closing
// it removes the semaphore set, and the first connection keeps working.
TEST(SharedSemaphore, SurvivesAnotherConnectionClosing) {
  sdsim::SdCardFixture sim(card("generic", "iso7816"));
  int first = -1, second = -1;
  ASSERT_EQ(0, open_device(sim.mount_point().c_str(), &first));
  ASSERT_EQ(0, open_device(sim.mount_point().c_str(), &second));
  int semFirst = -1, semSecond = -1;
  ASSERT_EQ(0, SDSCGetDevSem(first, &semFirst));
  ASSERT_EQ(0, SDSCGetDevSem(second, &semSecond));
  EXPECT_EQ(semFirst, semSecond);
  EXPECT_EQ(0, close_device(second));
  Bytes data = pattern(30, 2), answer;
  ASSERT_EQ(0, exchange(first, command(0x01, data), &answer));
  EXPECT_EQ(answer, withStatus(data));
  EXPECT_EQ(0, close_device(first));
}

}  // namespace
