// Device events of the soft key: insert, remove, cancel and the bounds of
// the pending list. The event state lives in the process, so every case
// runs in a child of its own.
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "softkey_fixture.h"

using namespace softkey_test;
using Clock = std::chrono::steady_clock;

namespace {

// Runs body in a forked child, so each case starts with the process-wide event state fresh. stdout
// is flushed first so that buffered text is not printed twice. Failures recorded in the child
// never reach the parent's results, so the child turns them into exit status 1.
void in_child(const std::function<void()>& body) {
    fflush(stdout);
    pid_t pid = fork();
    // ASSERT_GE in a void function returns from in_child, so a failed fork runs no body.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        fflush(stdout);
        // _exit skips atexit handlers and static destructors, so the child does not tear down its
        // copy of the parent's test state.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal also fails here, because WIFEXITED is then false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child found faults";
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

TEST_F(KeyDir, InsertAndRemoveAreReported) {
    in_child([&] {
        char name[64];
        ULONG len = sizeof name, ev = 99;
        ULONG zero = 0;
        // A zero capacity is refused at once with SAR_INVALIDPARAMERR rather than starting a wait.
        EXPECT_EQ(SKF_WaitForDevEvent(name, &zero, &ev), SAR_INVALIDPARAMERR);
        ULONG rv = 0;
        // The wait runs on its own thread because it blocks until the directory changes. rv, len,
        // ev and name are read only after join.
        std::thread t([&] { rv = SKF_WaitForDevEvent(name, &len, &ev); });
        // The pause gives the waiter time to take its first listing of the directory before the
        // file appears, so the file counts as new.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto start = Clock::now();
        write_all(dir_ + "/inserted", "");
        t.join();
        EXPECT_LT(seconds_since(start), 1.6);
        EXPECT_EQ(rv, SAR_OK);
        EXPECT_EQ(ev, 1u);
        EXPECT_STREQ(name, "inserted");
        // The length counts the terminating NUL: "inserted" has 8 characters, so 9.
        EXPECT_EQ(len, 9u);

        unlink((dir_ + "/inserted").c_str());
        len = sizeof name;
        // No helper thread is needed here: this call returns once the removal is seen, as event 2
        // with the same name.
        ASSERT_EQ(SKF_WaitForDevEvent(name, &len, &ev), SAR_OK);
        EXPECT_EQ(ev, 2u);
        EXPECT_STREQ(name, "inserted");

        // A buffer too small for the name keeps the event for the next call.
        write_all(dir_ + "/a-longer-name", "");
        char small[4] = {'x', 'x', 'x', 'x'};
        len = sizeof small;
        ASSERT_EQ(SKF_WaitForDevEvent(small, &len, &ev), SAR_BUFFER_TOO_SMALL);
        // The required size is returned: 13 characters plus NUL gives 14. small[0] still being 'x'
        // shows that nothing was copied.
        EXPECT_EQ(len, 14u);
        EXPECT_EQ(small[0], 'x');
        len = sizeof name;
        // The same insert event is delivered again, now into a large enough buffer.
        ASSERT_EQ(SKF_WaitForDevEvent(name, &len, &ev), SAR_OK);
        EXPECT_STREQ(name, "a-longer-name");
        EXPECT_EQ(ev, 1u);
    });
}

TEST_F(KeyDir, CancelEndsTheWaitAndEveryLaterOne) {
    in_child([&] {
        char name[64];
        ULONG len = sizeof name, ev = 0, rv = 0;
        std::thread t([&] { rv = SKF_WaitForDevEvent(name, &len, &ev); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto start = Clock::now();
        // The cancel comes from the main thread while the other thread is still blocked in the
        // wait.
        EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
        t.join();
        EXPECT_EQ(rv, SAR_FAIL);
        EXPECT_LT(seconds_since(start), 1.0);
        start = Clock::now();
        // After a cancel, a new wait fails at once instead of blocking; the 0.2 s bound checks
        // that.
        EXPECT_EQ(SKF_WaitForDevEvent(name, &len, &ev), SAR_FAIL);
        EXPECT_LT(seconds_since(start), 0.2);
    });
}

TEST_F(KeyDir, ManyDevicesAtOnceDoNotOverrunThePendingList) {
    in_child([&] {
        char name[64];
        ULONG len = sizeof name, ev = 0;
        std::thread t([&] {
            // The first wait takes the empty listing, then sees 300 new devices.
            ULONG rv = SKF_WaitForDevEvent(name, &len, &ev);
            EXPECT_EQ(rv, SAR_OK);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // 300 devices appear between two listings, more than the pending list keeps.
        for (int i = 0; i < 300; i++) write_all(dir_ + "/d" + std::to_string(i), "");
        t.join();
        std::set<std::string> names = {name};
        // 257 names are listed; 256 of them are kept as pending events.
        for (int i = 1; i < 256; i++) {
            len = sizeof name;
            ASSERT_EQ(SKF_WaitForDevEvent(name, &len, &ev), SAR_OK);
            EXPECT_EQ(ev, 1u);
            names.insert(name);
        }
        // The set drops duplicates, so 256 entries means no name was delivered twice.
        EXPECT_EQ(names.size(), 256u);
        // Every delivered name exists as a file, so no entry holds bytes from outside the list.
        for (auto& n : names) EXPECT_EQ(access((dir_ + "/" + n).c_str(), F_OK), 0) << n;
    });
}

}  // namespace
