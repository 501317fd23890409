// Several threads log at once while the file rotates: every line must arrive
// whole, exactly once, in each thread's own order, and the two lines of each
// hex dump must stay together. Likewise for two processes sharing one file,
// and a child of fork names its own process and thread.
#include <sys/wait.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "elog_fixture.h"

namespace elogtest {
namespace {

constexpr int kThreads = 4;
constexpr int kLinesPerThread = 200;
constexpr int kDumps = 40;

std::string Payload(int thread, int seq)
{
    return std::string(24 + (seq % 17), static_cast<char>('a' + (thread * 7 + seq) % 26));
}

TEST_F(ElogFixture, ConcurrentWritersKeepEveryLineWhole)
{
    Start();
    elog_set_fmt(ELOG_LVL_INFO, ELOG_FMT_LVL | ELOG_FMT_TAG | ELOG_FMT_TIME | ELOG_FMT_T_INFO);
    const ElogFileCfg cfg = {"elog_file.log", 16 * 1024, 10};
    ASSERT_EQ(elog_file_config(&cfg), ELOG_NO_ERR);

    std::vector<std::string> tids(kThreads + 1);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &tids, &go] {
            tids[t] = TidText();
            while (!go.load()) std::this_thread::yield();
            for (int n = 0; n < kLinesPerThread; n++) {
                elog_output(ELOG_LVL_INFO, "UKEY", __FILE__, __func__, __LINE__, "thread=%d seq=%04d %s", t, n,
                            Payload(t, n).c_str());
            }
        });
    }
    threads.emplace_back([&tids, &go] {
        tids[kThreads] = TidText();
        unsigned char data[32];
        while (!go.load()) std::this_thread::yield();
        for (int d = 0; d < kDumps; d++) {
            for (int i = 0; i < 32; i++) data[i] = static_cast<unsigned char>(d);
            elog_hexdump("dump", 16, data, sizeof(data));
            // Filter changes from another thread while lines are formatted.
            elog_set_filter_tag_lvl("OTHER", d % 2 ? ELOG_LVL_ERROR : ELOG_LVL_VERBOSE);
        }
    });
    go = true;
    for (auto& th : threads) th.join();
    elog_deinit();

    std::string joined;
    for (int n = 9; n >= 0; n--) {
        fs::path p = "log/elog_file.log." + std::to_string(n);
        if (fs::exists(p)) joined += ReadFile(p);
    }
    joined += Log();
    EXPECT_FALSE(fs::exists("log/elog_file.log.10"));
    ASSERT_TRUE(fs::exists("log/elog_file.log.0")) << "the test is meant to rotate while writing";

    bool complete = false;
    auto lines = SplitLines(joined, &complete);
    EXPECT_TRUE(complete);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesPerThread + 2 * kDumps));

    const std::regex line_re(std::string(R"(I/UKEY     \[)") + kTimeRegex +
                             R"( tid:(\d+)\] thread=(\d) seq=(\d{4}) ([a-z]+))");
    std::vector<int> next_seq(kThreads, 0);
    int next_dump = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string& l = lines[i];
        if (l.rfind("D/HEX dump: 0000-000F: ", 0) == 0) {
            // The second half of the same dump must follow at once.
            ASSERT_LT(i + 1, lines.size());
            char first[8], second[8];
            snprintf(first, sizeof(first), "%02X ", next_dump);
            snprintf(second, sizeof(second), "%02X ", next_dump);
            EXPECT_NE(l.find(first), std::string::npos) << l;
            EXPECT_EQ(lines[i + 1].rfind("D/HEX dump: 0010-001F: " + std::string(second), 0), 0u) << lines[i + 1];
            next_dump++;
            i++;
            continue;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line_re)) << "line " << i << ": [" << l << "]";
        int t = std::stoi(m[2]);
        int seq = std::stoi(m[3]);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(m[1].str(), tids[t]);
        EXPECT_EQ(seq, next_seq[t]) << "thread " << t;
        EXPECT_EQ(m[4].str(), Payload(t, seq));
        next_seq[t] = seq + 1;
    }
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(next_seq[t], kLinesPerThread) << t;
    EXPECT_EQ(next_dump, kDumps);
}

// Waits until every other thread of this process sleeps. Forking while one of
// them is inside the allocator leaves the child a lock nobody will release:
// glibc's malloc guards against that, the sanitizers' allocators do not, so
// the test forks only from a quiet process.
void WaitForOtherThreadsToSleep()
{
    const std::string self = std::to_string(gettid());
    for (int tries = 0; tries < 400; tries++) {
        bool quiet = true;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            if (task.path().filename() == self) continue;
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            auto close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'S') quiet = false;
        }
        if (quiet) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A child of fork has its own pid and thread id, and its lines say so,
// although the parent had named itself in lines before the fork.
TEST_F(ElogFixture, ChildOfForkNamesItsOwnProcessAndThread)
{
    Start(ELOG_FMT_LVL | ELOG_FMT_TAG | ELOG_FMT_P_INFO | ELOG_FMT_T_INFO);
    elog_output(ELOG_LVL_INFO, "UKEY", __FILE__, __func__, __LINE__, "parent before");
    WaitForOtherThreadsToSleep();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        elog_output(ELOG_LVL_INFO, "UKEY", __FILE__, __func__, __LINE__, "child");
        std::thread([] { elog_output(ELOG_LVL_INFO, "UKEY", __FILE__, __func__, __LINE__, "child thread"); }).join();
        elog_deinit();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    elog_output(ELOG_LVL_INFO, "UKEY", __FILE__, __func__, __LINE__, "parent after");
    elog_deinit();

    char cpid[32];
    snprintf(cpid, sizeof(cpid), "%04d", static_cast<int>(child));
    const std::string me = "[pid:" + PidText() + " tid:" + TidText() + "] ";
    const std::string kid = "[pid:" + std::string(cpid) + " tid:" + cpid + "] ";
    auto lines = SplitLines(Log());
    ASSERT_EQ(lines.size(), 4u) << Log();
    EXPECT_EQ(lines[0], "I/UKEY     " + me + "parent before");
    EXPECT_EQ(lines[1], "I/UKEY     " + kid + "child");
    const std::regex thread_re("I/UKEY     \\[pid:" + std::string(cpid) + R"( tid:(\d+)\] child thread)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[2], m, thread_re)) << lines[2];
    EXPECT_NE(m[1].str(), cpid);
    EXPECT_NE(m[1].str(), TidText());
    EXPECT_EQ(lines[3], "I/UKEY     " + me + "parent after");
}

// Two processes append to the same file, each with its own descriptor, and
// it rotates many times under them. Each process counts what it writes and
// looks at the file's real size only now and then, so a rotation may come a
// few dozen lines late; but both follow every rotation, no line is lost
// (the policy keeps far more files than are made), none is torn, and each
// process's lines stay in order across the files.
TEST_F(ElogFixture, TwoProcessesSharingTheFileBothFollowItsRotations)
{
    constexpr int kLines = 1600;
    constexpr size_t kMax = 16384;
    constexpr int kKeep = 200;
    auto payload = [](int proc, int seq) { return std::string(30 + (seq * 7 + proc) % 23, static_cast<char>('a' + seq % 26)); };
    Start();
    const ElogFileCfg cfg = {"elog_file.log", kMax, kKeep};
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    const int proc = child == 0 ? 1 : 0;
    // Each process opens the file itself, as two host processes would.
    if (elog_file_config(&cfg) != ELOG_NO_ERR) {
        if (child == 0) _exit(2);
        FAIL() << "elog_file_config";
    }
    if (child == 0) {
        char c;
        close(go[1]);
        if (read(go[0], &c, 1) != 1) _exit(3);
    } else {
        close(go[0]);
        ASSERT_EQ(write(go[1], "g", 1), 1);
        close(go[1]);
    }
    for (int n = 0; n < kLines; n++) {
        elog_output(ELOG_LVL_INFO, "UKEY", __FILE__, __func__, __LINE__, "proc=%d seq=%04d %s", proc, n,
                    payload(proc, n).c_str());
        if (n % 50 == 0) std::this_thread::yield();
    }
    if (child == 0) {
        elog_deinit();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    elog_deinit();

    // Oldest first: the highest suffix, down to .0, then the live file.
    std::vector<fs::path> files;
    for (int n = kKeep - 1; n >= 0; n--) {
        fs::path p = "log/elog_file.log." + std::to_string(n);
        if (fs::exists(p)) files.push_back(p);
    }
    files.push_back("log/elog_file.log");
    ASSERT_GE(files.size(), 8u) << "the test is meant to rotate many times";
    ASSERT_FALSE(fs::exists("log/elog_file.log." + std::to_string(kKeep - 1))) << "nothing may be dropped here";

    const std::regex line_re(R"(I/UKEY     proc=(\d) seq=(\d{4}) ([a-z]+))");
    const size_t longest = std::string("I/UKEY     proc=0 seq=0000 \n").size() + 52;
    int next_seq[2] = {0, 0};
    std::set<size_t> files_of[2];
    for (size_t f = 0; f < files.size(); f++) {
        std::string text = ReadFile(files[f]);
        // Late by at most the lines each process writes between two looks at
        // the size, and a little more for the lines in flight.
        EXPECT_LE(text.size(), kMax + 3 * 32 * longest) << files[f];
        bool complete = false;
        auto lines = SplitLines(text, &complete);
        EXPECT_TRUE(complete) << files[f];
        for (const std::string& l : lines) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, line_re)) << files[f] << ": [" << l << "]";
            int p = std::stoi(m[1]);
            int seq = std::stoi(m[2]);
            ASSERT_LT(p, 2);
            EXPECT_EQ(seq, next_seq[p]) << "process " << p << " in " << files[f];
            EXPECT_EQ(m[3].str(), payload(p, seq));
            next_seq[p] = seq + 1;
            files_of[p].insert(f);
        }
    }
    EXPECT_EQ(next_seq[0], kLines);
    EXPECT_EQ(next_seq[1], kLines);
    // Each process's lines went on into the renewed files: one that missed
    // the rotations would have kept writing into a single renamed file.
    EXPECT_GE(files_of[0].size(), files.size() / 3);
    EXPECT_GE(files_of[1].size(), files.size() / 3);
}

}  // namespace
}  // namespace elogtest
