// Several processes on one key directory: a writer killed at random points
// leaves a device file in one of its complete states, and concurrent wrong
// PINs are all counted.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <random>
#include <set>

#include "softkey_fixture.h"

using namespace softkey_test;

namespace {

// The device file after the first k containers "c0".."c(k-1)" were created
// (and nothing else changed), given its text before any of them.
std::string expected_after(const std::string& base, int k, const char* app) {
    std::string s = base;
    for (int i = 0; i < k; i++)
        s += "[CONT_c" + std::to_string(i) + "]\napp = " + app + "\nname = c" + std::to_string(i) + "\n";
    return s;
}

constexpr int kMaxContainers = 3000;

TEST_F(KeyDir, KilledWriterLeavesTheOldOrTheNewFile) {
    provision();
    login_user();
    ASSERT_EQ(SKF_DeleteContainer(hApp_, (LPSTR) "C1"), SAR_OK);
    const std::string base = devfile();
    std::mt19937 rng(12345);
    int seenMiddle = 0;
    for (int round = 0; round < 25; round++) {
        write_all(dir_ + "/dev1", base);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            DEVHANDLE h = nullptr;
            HAPPLICATION a = nullptr;
            HCONTAINER c = nullptr;
            if (SKF_ConnectDev((LPSTR) "dev1", &h) != SAR_OK) _exit(2);
            if (SKF_OpenApplication(h, (LPSTR) "APP1", &a) != SAR_OK) _exit(3);
            for (int i = 0; i < kMaxContainers; i++) {
                std::string n = "c";  // appended: `"c" + std::string` trips GCC 12's false -Wrestrict
                n.append(std::to_string(i));
                if (SKF_CreateContainer(a, (LPSTR)n.c_str(), &c) != SAR_OK) _exit(4);
            }
            _exit(0);
        }
        // Connecting takes 100 ms; kill somewhere in the container loop.
        struct timespec ts = {0, (long)(100 + rng() % 60) * 1000000L};
        nanosleep(&ts, nullptr);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        std::string now = devfile();
        int k = 0;
        for (size_t at = now.find("[CONT_"); at != std::string::npos; at = now.find("[CONT_", at + 1)) k++;
        ASSERT_EQ(now, expected_after(base, k, "APP1")) << "round " << round << ": no complete state";
        if (k > 0 && k < kMaxContainers) seenMiddle++;
        // Whatever the state, the library reads it.
        ULONG size = 0;
        ASSERT_EQ(SKF_EnumContainer(hApp_, nullptr, &size), SAR_OK);
        // Interrupted temporary files are never taken for devices.
        ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
        std::vector<char> list(size);
        ASSERT_EQ(SKF_EnumDev(TRUE, list.data(), &size), SAR_OK);
        EXPECT_EQ(split_multi(list.data(), size), std::vector<std::string>{"dev1"});
    }
    EXPECT_GT(seenMiddle, 0) << "no kill landed inside the writing loop";
}

TEST_F(KeyDir, ConcurrentWrongPinsAreAllCounted) {
    ASSERT_EQ(SKF_ConnectDev((LPSTR) "dev1", &hDev_), SAR_OK);
    ASSERT_EQ(SKF_CreateApplication(hDev_, (LPSTR) "APP1", (LPSTR)kAdminPin, 3, (LPSTR)kUserPin, 1000,
                                    SECURE_ANYONE_ACCOUNT, &hApp_),
              SAR_OK);
    constexpr int kProcs = 3, kEach = 25;
    int fds[kProcs][2];
    pid_t pids[kProcs];
    for (int p = 0; p < kProcs; p++) {
        ASSERT_EQ(pipe(fds[p]), 0);
        pids[p] = fork();
        ASSERT_GE(pids[p], 0);
        if (pids[p] == 0) {
            close(fds[p][0]);
            DEVHANDLE h = nullptr;
            HAPPLICATION a = nullptr;
            if (SKF_ConnectDev((LPSTR) "dev1", &h) != SAR_OK) _exit(2);
            if (SKF_OpenApplication(h, (LPSTR) "APP1", &a) != SAR_OK) _exit(3);
            for (int i = 0; i < kEach; i++) {
                ULONG retry = 0;
                if (SKF_VerifyPIN(a, USER_TYPE, (LPSTR) "wrong", &retry) != SAR_PIN_INCORRECT) _exit(4);
                if (write(fds[p][1], &retry, sizeof retry) != sizeof retry) _exit(5);
            }
            _exit(0);
        }
        close(fds[p][1]);
    }
    std::multiset<ULONG> seen;
    for (int p = 0; p < kProcs; p++) {
        ULONG r;
        while (read(fds[p][0], &r, sizeof r) == sizeof r) seen.insert(r);
        close(fds[p][0]);
        int status = 0;
        waitpid(pids[p], &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(seen.size(), (size_t)kProcs * kEach);
    // Every attempt saw its own count: 999 down to 925, each once.
    std::set<ULONG> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), seen.size());
    EXPECT_EQ(*distinct.begin(), 1000u - kProcs * kEach);
    EXPECT_NE(devfile().find("userPinErrorCnt = " + std::to_string(kProcs * kEach) + "\n"),
              std::string::npos);
}

}  // namespace
