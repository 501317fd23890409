// Several threads log at once while the file rotates: every line must arrive
// whole, exactly once, in each thread's own order, and the two lines of each
// hex dump must stay together.
#include <atomic>
#include <map>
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

}  // namespace
}  // namespace elogtest
