// When log lines reach the device. fsync is wrapped at link time: each call
// records how many bytes of the file it covered, so a test sees which lines
// a sync took with it (lines reach the kernel at once either way).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "elog_fixture.h"

extern "C" int __real_fsync(int fd);

namespace {
std::mutex g_mu;
long long g_synced_size = -1;  // size of the log file at its latest sync
int g_syncs = 0;
ino_t g_log_ino = 0;
}  // namespace

extern "C" int __wrap_fsync(int fd)
{
    struct stat st;
    int r = __real_fsync(fd);
    if (fstat(fd, &st) == 0) {
        std::lock_guard<std::mutex> lock(g_mu);
        if (st.st_ino == g_log_ino) {
            g_synced_size = static_cast<long long>(st.st_size);
            g_syncs++;
        }
    }
    return r;
}

namespace elogtest {
namespace {

class ElogSync : public ElogFixture {
protected:
    void StartLog(bool each_line)
    {
        Start();
        elog_file_set_sync_each_line(each_line);
        elog_i("SYNC", "first");  // creates the file
        struct stat st;
        ASSERT_EQ(stat("log/elog_file.log", &st), 0);
        std::lock_guard<std::mutex> lock(g_mu);
        g_log_ino = st.st_ino;
        g_synced_size = -1;
        g_syncs = 0;
    }
    static long long FileSize() { return static_cast<long long>(fs::file_size("log/elog_file.log")); }
    static long long Synced()
    {
        std::lock_guard<std::mutex> lock(g_mu);
        return g_synced_size;
    }
    static int Syncs()
    {
        std::lock_guard<std::mutex> lock(g_mu);
        return g_syncs;
    }
    // Polls until the file is synced up to size (the helper thread runs on
    // its own); false if that does not happen within a generous bound.
    static bool SyncedUpTo(long long size)
    {
        for (int i = 0; i < 2000; i++) {
            if (Synced() >= size) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    void TearDown() override
    {
        elog_file_set_sync_each_line(false);
        elog_file_set_sync_interval(ELOG_SYNC_INTERVAL_MS);
        ElogFixture::TearDown();
        std::lock_guard<std::mutex> lock(g_mu);
        g_log_ino = 0;
    }
};

TEST_F(ElogSync, LinesReachTheKernelAtOnceAndTheDeviceInGroups)
{
    StartLog(false);
    // A long interval first: no line may bring a sync of its own.
    elog_file_set_sync_interval(3600 * 1000);
    const int kLines = 300;
    for (int i = 0; i < kLines; i++) {
        elog_i("SYNC", "line %d", i);
        // Visible through another descriptor before elog_output returns.
        ASSERT_NE(TakeNew().find("line " + std::to_string(i) + "\n"), std::string::npos);
    }
    EXPECT_EQ(Syncs(), 0) << "lines were synced one by one";
    // With a short interval the waiting lines go to the device together.
    long long size = FileSize();
    elog_file_set_sync_interval(20);
    ASSERT_TRUE(SyncedUpTo(size)) << "the timer never synced the lines: synced " << Synced() << " of " << size;
    // And a line after a quiet spell is synced by the timer too.
    elog_i("SYNC", "after a pause");
    EXPECT_TRUE(SyncedUpTo(FileSize()));
}

struct UrgentCase {
    const char* name;
    uint8_t level;
};

class ElogUrgent : public ElogSync, public ::testing::WithParamInterface<UrgentCase> {};

TEST_P(ElogUrgent, AnAssertOrErrorLineTakesEverythingBeforeItAlong)
{
    StartLog(false);
    elog_file_set_sync_interval(3600 * 1000);  // only the urgent line syncs
    for (int i = 0; i < 20; i++) elog_i("SYNC", "before %d", i);
    EXPECT_LT(Synced(), FileSize());
    elog_output(GetParam().level, "SYNC", "f", "fn", 1, "the failure");
    long long size = FileSize();
    EXPECT_TRUE(SyncedUpTo(size));
}

INSTANTIATE_TEST_SUITE_P(Levels, ElogUrgent,
                         ::testing::Values(UrgentCase{"Assert", ELOG_LVL_ASSERT}, UrgentCase{"Error", ELOG_LVL_ERROR}),
                         [](const ::testing::TestParamInfo<UrgentCase>& i) { return std::string(i.param.name); });

TEST_F(ElogSync, DeinitSyncsEveryLineBeforeItReturns)
{
    StartLog(false);
    elog_file_set_sync_interval(3600 * 1000);
    for (int i = 0; i < 50; i++) elog_i("SYNC", "pending %d", i);
    long long size = FileSize();
    elog_deinit();
    EXPECT_EQ(Synced(), size);
}

TEST_F(ElogSync, EachLineSettingSyncsBeforeTheCallReturns)
{
    StartLog(true);
    for (int i = 0; i < 20; i++) {
        elog_i("SYNC", "line %d", i);
        ASSERT_EQ(Synced(), FileSize()) << "line " << i;
    }
}

#if defined(ELOG_WITH_CFG_FILE)
TEST_F(ElogSync, ConfigurationFileRestoresOneSyncPerLine)
{
    fs::create_directory("log");
    WriteFile("log/elog_cfg", R"({"level": 5, "sync_every_line": true})");
    Start();
    elog_i("SYNC", "first");
    struct stat st;
    ASSERT_EQ(stat("log/elog_file.log", &st), 0);
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_log_ino = st.st_ino;
    }
    elog_file_set_sync_interval(3600 * 1000);
    for (int i = 0; i < 5; i++) {
        elog_i("SYNC", "line %d", i);
        ASSERT_EQ(Synced(), FileSize()) << "line " << i;
    }
}
#endif

TEST_F(ElogSync, RotationSyncsTheOldFileFirst)
{
    StartLog(false);
    elog_file_set_sync_interval(3600 * 1000);
    ElogFileCfg cfg{ELOG_FILE_NAME, 2000, 3};
    ASSERT_EQ(elog_file_config(&cfg), ELOG_NO_ERR);
    {
        struct stat st;
        ASSERT_EQ(stat("log/elog_file.log", &st), 0);
        std::lock_guard<std::mutex> lock(g_mu);
        g_log_ino = st.st_ino;
        g_synced_size = -1;
    }
    while (!fs::exists("log/elog_file.log.0")) elog_i("SYNC", "%s", std::string(100, 'x').c_str());
    EXPECT_EQ(Synced(), static_cast<long long>(fs::file_size("log/elog_file.log.0")));
}

}  // namespace
}  // namespace elogtest

namespace elogtest {
namespace {

// A host that forks while the helper thread is busy: the child has only the
// forking thread, and its first log line must not wait for a lock the helper
// held in the parent.
TEST_F(ElogSync, ChildOfForkLogsWhileTheHelperIsBusy)
{
    StartLog(false);
    elog_file_set_sync_interval(0);  // the helper wakes for every line
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) elog_i("SYNC", "parent line");
    });
    int hung = 0;
    for (int i = 0; i < 150 && hung == 0; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            elog_i("SYNC", "child line");
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        bool done = false;
        for (int t = 0; t < 1000 && !done; t++) {  // up to 5 s
            done = waitpid(pid, &status, WNOHANG) == pid;
            if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!done) {
            hung++;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    stop = true;
    writer.join();
    EXPECT_EQ(hung, 0) << "a child of fork hung on its first log line";
}

}  // namespace
}  // namespace elogtest
