// A library linking the log may bring its own port: its definitions replace
// the default ones (file output, time and identity texts), and the core then
// formats and hands every line to that port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elog.h"

namespace {
std::vector<std::string> g_lines;
int g_locks = 0;
int g_inits = 0;
}  // namespace

extern "C" {
ElogErrCode elog_port_init(void)
{
    g_inits++;
    return ELOG_NO_ERR;
}
void elog_port_deinit(void) {}
void elog_port_output(const char* log, size_t size) { g_lines.emplace_back(log, size); }
void elog_port_output_lock(void) { g_locks++; }
void elog_port_output_unlock(void) { g_locks--; }
const char* elog_port_get_time(void) { return "TIME"; }
const char* elog_port_get_p_info(void) { return "pid:P"; }
const char* elog_port_get_t_info(void) { return "tid:T"; }
const char* elog_port_get_cfg_path(void) { return ""; }
}

TEST(ElogPortSeam, LinesGoToTheLinkingLibrarysPort)
{
    ASSERT_EQ(elog_init(), ELOG_NO_ERR);
    EXPECT_EQ(g_inits, 1);
    elog_set_fmt(ELOG_LVL_DEBUG, ELOG_FMT_ALL & ~ELOG_FMT_FUNC);
    elog_set_fmt(ELOG_LVL_INFO, ELOG_FMT_LVL | ELOG_FMT_TAG | ELOG_FMT_TIME);
    elog_start();
    elog_output(ELOG_LVL_DEBUG, "TFLOG", "f.c", "fn", 3, "x=%d", 1);
    elog_output(ELOG_LVL_INFO, "UKEY", "f.c", "fn", 3, "y");
    elog_raw("raw");
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[0], "D/TFLOG    [TIME pid:P tid:T] (f.c:3)x=1\n");
    EXPECT_EQ(g_lines[1], "I/UKEY     [TIME] y\n");
    EXPECT_EQ(g_lines[2], "raw");
    EXPECT_EQ(g_locks, 0);  // every lock was released
    elog_deinit();
}
