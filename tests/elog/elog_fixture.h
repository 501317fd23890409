// Shared fixture: every test runs in a fresh working directory of its own, so
// the logger's "./log/" lands there, and leaves the logger torn down.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "elog.h"

namespace elogtest {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const fs::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Lines without their newline; a missing final newline shows up as a last
// element that is not followed by one (reported through complete == false).
inline std::vector<std::string> SplitLines(const std::string& text, bool* complete = nullptr)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            if (complete != nullptr) *complete = false;
            return lines;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    if (complete != nullptr) *complete = true;
    return lines;
}

inline std::string PidText()
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%04d", (int)getpid());
    return buf;
}

inline std::string TidText()
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%04ld", (long)syscall(SYS_gettid));
    return buf;
}

#if defined(ELOG_SHORT_TIME)
inline const char* kTimeRegex = R"(\d{2}-\d{2} \d{2}:\d{2}:\d{2})";
#else
inline const char* kTimeRegex = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{3})";
#endif

// Turns an expected line with the placeholders {TS}, {PID} and {TID} into a
// regular expression; every other character is taken literally.
inline std::string ExpectedRegex(const std::string& expected, const std::string& tid)
{
    std::string out;
    for (size_t i = 0; i < expected.size();) {
        if (expected.compare(i, 4, "{TS}") == 0) {
            out += kTimeRegex;
            i += 4;
        } else if (expected.compare(i, 5, "{PID}") == 0) {
            out += PidText();
            i += 5;
        } else if (expected.compare(i, 5, "{TID}") == 0) {
            out += tid;
            i += 5;
        } else {
            char c = expected[i++];
            if (std::string("^$\\.*+?()[]{}|/").find(c) != std::string::npos) out += '\\';
            out += c;
        }
    }
    return out;
}

class ElogFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        old_cwd_ = fs::current_path();
        std::string tmpl = (fs::temp_directory_path() / "elog_test_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        fs::current_path(dir_);
    }

    void TearDown() override
    {
        elog_deinit();
        elog_set_output_enabled(false);
        elog_set_filter(ELOG_LVL_VERBOSE, "", "");
        elog_assert_set_hook(nullptr);
        fs::current_path(old_cwd_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Initialises and starts the logger with one format set for every level.
    void Start(size_t fmt = ELOG_FMT_LVL | ELOG_FMT_TAG)
    {
        ASSERT_EQ(elog_init(), ELOG_NO_ERR);
        for (uint8_t level = 0; level < ELOG_LVL_TOTAL_NUM; level++) elog_set_fmt(level, fmt);
        elog_start();
    }

    static std::string Log() { return ReadFile("log/elog_file.log"); }

    // What was appended to the live log file since the last call.
    std::string TakeNew()
    {
        std::string all = Log();
        if (all.size() < consumed_) consumed_ = 0;  // rotated or recreated
        std::string fresh = all.substr(consumed_);
        consumed_ = all.size();
        return fresh;
    }

    fs::path old_cwd_;
    fs::path dir_;
    size_t consumed_ = 0;
};

}  // namespace elogtest
