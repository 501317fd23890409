// Line layout, truncation, filters, hex dump, file output and rotation, the
// configuration file, directory failure and argument checks of the logger.
#include <sys/stat.h>
#include <time.h>

#include <optional>
#include <set>

#include "elog_fixture.h"

namespace elogtest {
namespace {

// Default layout for DEBUG lines in the cases below: everything except the function name, so the
// location prints as "(file:line)".
constexpr size_t kAllButFunc = ELOG_FMT_ALL & ~ELOG_FMT_FUNC;
// Default layout for INFO lines: "I/UKEY     [time] message".
constexpr size_t kLvlTagTime = ELOG_FMT_LVL | ELOG_FMT_TAG | ELOG_FMT_TIME;

// ---- line layout -------------------------------------------------------------

struct FormatCase {
    // Doubles as the generated test name, so it must be a valid identifier.
    const char* name;
    uint8_t level;
    // Format bits applied to this case's level only; every other level keeps the LVL|TAG set from
    // Start().
    size_t set;
    const char* tag;
    const char* file;
    const char* func;
    long line;
    // Uses the {TS}, {PID} and {TID} placeholders, which ExpectedRegex turns into patterns, and
    // always ends in "\n" because the logger appends one.
    const char* expected;  // message is always "n=5"
};
// Lets gtest show only the case name in failure output instead of a byte dump of the struct.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }


// Tag padding, as these cases expect: a tag shorter than 8 characters is padded to 8 and followed
// by one space ("abc" plus 6 spaces is 9 bytes), while an 8-character or longer tag gets a single
// space. The line number prints in full even at six digits.
const FormatCase kFormatCases[] = {
    {"lvl_tag_time", ELOG_LVL_INFO, kLvlTagTime, "UKEY", "a.c", "fn", 10, "I/UKEY     [{TS}] n=5\n"},
    {"level_only", ELOG_LVL_ERROR, ELOG_FMT_LVL, "UKEY", "a.c", "fn", 10, "E/n=5\n"},
    {"short_tag_padded", ELOG_LVL_WARN, ELOG_FMT_TAG, "abc", "a.c", "fn", 10, "abc      n=5\n"},
    {"long_tag_one_space", ELOG_LVL_WARN, ELOG_FMT_LVL | ELOG_FMT_TAG, "ABCDEFGHIJ", "a.c", "fn", 10,
     "W/ABCDEFGHIJ n=5\n"},
    {"eight_char_tag", ELOG_LVL_WARN, ELOG_FMT_LVL | ELOG_FMT_TAG, "ABCDEFGH", "a.c", "fn", 10,
     "W/ABCDEFGH n=5\n"},
    {"debug_default", ELOG_LVL_DEBUG, kAllButFunc, "TFLOG", "src/x.c", "fn", 42,
     "D/TFLOG    [{TS} pid:{PID} tid:{TID}] (src/x.c:42)n=5\n"},
    {"assert_everything", ELOG_LVL_ASSERT, ELOG_FMT_ALL, "UKEY", "src/x.c", "fn", 42,
     "A/UKEY     [{TS} pid:{PID} tid:{TID}] (src/x.c fn:42)n=5\n"},
    {"process_only", ELOG_LVL_VERBOSE, ELOG_FMT_P_INFO, "x", "f.c", "fn", 7, "[pid:{PID}] n=5\n"},
    {"thread_func_line", ELOG_LVL_DEBUG, ELOG_FMT_T_INFO | ELOG_FMT_FUNC | ELOG_FMT_LINE, "x", "f.c", "fn", 7,
     "[tid:{TID}] (fn:7)n=5\n"},
    {"time_and_process", ELOG_LVL_INFO, ELOG_FMT_TIME | ELOG_FMT_P_INFO, "x", "f.c", "fn", 7,
     "[{TS} pid:{PID}] n=5\n"},
    {"file_and_func", ELOG_LVL_INFO, ELOG_FMT_DIR | ELOG_FMT_FUNC, "x", "f.c", "fn", 7, "(f.c fn)n=5\n"},
    {"long_line_number_whole", ELOG_LVL_INFO, ELOG_FMT_LINE, "x", "f.c", "fn", 123456, "(123456)n=5\n"},
    {"nothing", ELOG_LVL_INFO, 0, "x", "f.c", "fn", 7, "n=5\n"},
};

// Each case gets a fresh fixture, so TakeNew starts from an empty log file.
class LineFormat : public ElogFixture, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(LineFormat, MatchesFormatSet)
{
    const FormatCase& c = GetParam();
    // Start() first gives every level LVL|TAG; the next call overrides only the level under test.
    Start();
    elog_set_fmt(c.level, c.set);
    // Logged on this test's own thread, which is why TidText() of this thread can stand in for
    // {TID}.
    elog_output(c.level, c.tag, c.file, c.func, c.line, "%s=%d", "n", 5);
    std::string line = TakeNew();
    EXPECT_TRUE(std::regex_match(line, std::regex(ExpectedRegex(c.expected, TidText()))))
        << "line: [" << line << "]";
}

// Names each instance after FormatCase::name rather than an index, so a failure points at the
// case.
INSTANTIATE_TEST_SUITE_P(Cases, LineFormat, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ElogFixture, TimeTextIsCurrentLocalTime)
{
    // The port call may run across a second boundary, so every second between before and after is
    // an accepted answer.
    time_t before = time(nullptr);
    std::string text = elog_port_get_time();
    time_t after = time(nullptr);
    bool matched = false;
    for (time_t t = before; t <= after; t++) {
        struct tm tm;
        localtime_r(&t, &tm);
        char expect[64];
#if defined(ELOG_SHORT_TIME)
        strftime(expect, sizeof(expect), "%m-%d %H:%M:%S", &tm);
        matched = matched || text == expect;
#else
        // The long form is the date and time followed by ":" and three digits for milliseconds;
        // only the prefix up to that colon is compared exactly.
        strftime(expect, sizeof(expect), "%Y-%m-%d %H:%M:%S:", &tm);
        matched = matched || (text.size() == strlen(expect) + 3 && text.compare(0, strlen(expect), expect) == 0 &&
                              std::regex_match(text.substr(strlen(expect)), std::regex(R"(\d{3})")));
#endif
    }
    EXPECT_TRUE(matched) << text;
}

#if defined(ELOG_WITH_CFG_FILE)
TEST_F(ElogFixture, UserInitSetsDefaultFormatsAndStarts)
{
    // elog_user_init is expected to set the default formats, read the configuration and start
    // output in a single call, with no Start().
    elog_user_init();
    ASSERT_TRUE(elog_get_output_enabled());
    elog_i("UKEY", "info %d", 1);
    // Captures the line number of the following elog_d call, because the DEBUG layout prints
    // "(file:line)".
    long debug_line = __LINE__ + 1;
    elog_d("UKEY", "debug %d", 2);
    elog_a("UKEY", "assert %d", 3);
    // The ASSERT layout also prints the function, so the expected text holds __func__ as well as
    // the line.
    long assert_line = __LINE__ - 1;
    bool complete = false;
    auto lines = SplitLines(TakeNew(), &complete);
    ASSERT_EQ(lines.size(), 3u);
    // A true flag shows the final line ended in a newline.
    EXPECT_TRUE(complete);
    const std::string file = __FILE__;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(ExpectedRegex("I/UKEY     [{TS}] info 1", TidText()))))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(ExpectedRegex("D/UKEY     [{TS} pid:{PID} tid:{TID}] (" + file + ":" +
                                               std::to_string(debug_line) + ")debug 2",
                                           TidText()))))
        << lines[1];
    EXPECT_TRUE(std::regex_match(
        lines[2], std::regex(ExpectedRegex("A/UKEY     [{TS} pid:{PID} tid:{TID}] (" + file + " " +
                                               __func__ + ":" + std::to_string(assert_line) + ")assert 3",
                                           TidText()))))
        << lines[2];
}
#endif

// ---- exact truncation at 512 bytes ---------------------------------------------

// "I/UKEY     " is 11 bytes, which leaves 500 for the message and 1 for "\n".
TEST_F(ElogFixture, LongMessageIsCutSoTheLineIsExactly512Bytes)
{
    // Worked example: "I/UKEY     " is 11 bytes, so lengths 499 and 500 pass unchanged, while 501
    // and 2000 are cut to 500 and still end with the newline.
    Start(ELOG_FMT_LVL | ELOG_FMT_TAG);
    const std::string prefix = "I/UKEY     ";
    for (size_t msg_len : {499u, 500u, 501u, 2000u}) {
        std::string msg;
        // A repeating a–z pattern, so a cut at the wrong offset shows up as a text mismatch and
        // not only as a length mismatch.
        for (size_t i = 0; i < msg_len; i++) msg += static_cast<char>('a' + i % 26);
        elog_output(ELOG_LVL_INFO, "UKEY", "f.c", "fn", 1, "%s", msg.c_str());
        std::string line = TakeNew();
        std::string expected = prefix + msg.substr(0, std::min<size_t>(msg_len, 500)) + "\n";
        EXPECT_EQ(line, expected) << "message length " << msg_len;
        EXPECT_LE(line.size(), static_cast<size_t>(ELOG_LINE_BUF_SIZE));
    }
}

TEST_F(ElogFixture, OverlongPrefixIsCutAndStillEndsWithNewline)
{
    // With only the DIR bit set, the prefix is "(" plus the file name; the 700-byte name already
    // overflows the 512-byte line.
    Start(ELOG_FMT_DIR);
    std::string file(700, 'p');
    elog_output(ELOG_LVL_INFO, "UKEY", file.c_str(), "fn", 1, "message");
    // Built by appending: GCC 12 reports a false -Wrestrict overlap inside
    // libstdc++ for `"(" + std::string` at -O2 and above.
    std::string expected = "(";
    // "(" plus 510 bytes plus "\n" is exactly 512: the message and the closing ")" are dropped
    // entirely, and the last byte is kept free for the newline.
    expected.append(file, 0, 510).append("\n");
    EXPECT_EQ(TakeNew(), expected);

    elog_set_fmt(ELOG_LVL_INFO, ELOG_FMT_TAG);
    std::string tag(600, 't');
    elog_output(ELOG_LVL_INFO, tag.c_str(), "f.c", "fn", 1, "message");
    // 511 bytes of tag plus the newline again fill the 512-byte line, so the padding and the
    // message are lost.
    EXPECT_EQ(TakeNew(), tag.substr(0, 511) + "\n");
}

TEST_F(ElogFixture, RawTextHasNoPrefixNoNewlineAndIsBounded)
{
    // Even with every format bit on, raw output gets no prefix.
    Start(ELOG_FMT_ALL);
    elog_raw("abc %d|", 42);
    EXPECT_EQ(TakeNew(), "abc 42|");
    std::string big(900, 'r');
    elog_raw("%s", big.c_str());
    // Raw text gets no newline to reserve room for, so it fills the whole buffer: 512 of the 900
    // bytes.
    EXPECT_EQ(TakeNew(), std::string(ELOG_LINE_BUF_SIZE, 'r'));
}

// ---- filters -------------------------------------------------------------------

struct FilterCase {
    const char* name;
    // Global filter level; a line passes only if its level number is at or below it (ASSERT 0 up
    // to VERBOSE 5).
    uint8_t level;
    // Matched as a substring of the tag: "KEY" keeps "UKEY".
    const char* tag_filter;
    // Searched for in the whole formatted line, so it can match the tag in the prefix as well as
    // the message.
    const char* keyword;
    const char* per_tag;  // nullptr: no per-tag filter
    uint8_t per_tag_level;
    uint8_t emit_level;
    const char* emit_tag;
    const char* emit_msg;
    // Expected outcome; the test checks only whether anything was appended, and if so that the
    // message is in it.
    bool written;
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }


// The last case shows that a per-tag level looser than the global one does not let the line
// through: global ERROR still drops an INFO line for a tag allowed down to DEBUG.
const FilterCase kFilterCases[] = {
    {"level_drops_info", ELOG_LVL_WARN, "", "", nullptr, 0, ELOG_LVL_INFO, "UKEY", "m", false},
    {"level_keeps_warn", ELOG_LVL_WARN, "", "", nullptr, 0, ELOG_LVL_WARN, "UKEY", "m", true},
    {"level_keeps_error", ELOG_LVL_WARN, "", "", nullptr, 0, ELOG_LVL_ERROR, "UKEY", "m", true},
    {"tag_substring_kept", ELOG_LVL_VERBOSE, "KEY", "", nullptr, 0, ELOG_LVL_INFO, "UKEY", "m", true},
    {"tag_mismatch_dropped", ELOG_LVL_VERBOSE, "KEY", "", nullptr, 0, ELOG_LVL_INFO, "TFLOG", "m", false},
    {"keyword_in_message", ELOG_LVL_VERBOSE, "", "disk", nullptr, 0, ELOG_LVL_INFO, "UKEY", "read disk ok", true},
    {"keyword_missing", ELOG_LVL_VERBOSE, "", "disk", nullptr, 0, ELOG_LVL_INFO, "UKEY", "read card ok", false},
    {"keyword_in_prefix", ELOG_LVL_VERBOSE, "", "UKEY", nullptr, 0, ELOG_LVL_INFO, "UKEY", "m", true},
    {"per_tag_drops", ELOG_LVL_VERBOSE, "", "", "UKEY", ELOG_LVL_ERROR, ELOG_LVL_WARN, "UKEY", "m", false},
    {"per_tag_keeps", ELOG_LVL_VERBOSE, "", "", "UKEY", ELOG_LVL_ERROR, ELOG_LVL_ERROR, "UKEY", "m", true},
    {"per_tag_other_tag", ELOG_LVL_VERBOSE, "", "", "UKEY", ELOG_LVL_ERROR, ELOG_LVL_WARN, "TFLOG", "m", true},
    {"global_below_per_tag", ELOG_LVL_ERROR, "", "", "UKEY", ELOG_LVL_DEBUG, ELOG_LVL_INFO, "UKEY", "m", false},
};

class Filter : public ElogFixture, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(Filter, DecidesWhetherTheLineIsWritten)
{
    const FilterCase& c = GetParam();
    Start(ELOG_FMT_LVL | ELOG_FMT_TAG);
    // Empty strings switch off the tag and keyword filters.
    elog_set_filter(c.level, c.tag_filter, c.keyword);
    if (c.per_tag != nullptr) elog_set_filter_tag_lvl(c.per_tag, c.per_tag_level);
    elog_output(c.emit_level, c.emit_tag, "f.c", "fn", 1, "%s", c.emit_msg);
    std::string written = TakeNew();
    EXPECT_EQ(!written.empty(), c.written) << written;
    if (c.written) {
        EXPECT_NE(written.find(c.emit_msg), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Filter, ::testing::ValuesIn(kFilterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Table capacity as observed here: five entries, with a sixth distinct tag silently ignored.
TEST_F(ElogFixture, PerTagTableHoldsFiveEntries)
{
    Start();
    const char* tags[] = {"T0", "T1", "T2", "T3", "T4"};
    for (int i = 0; i < 5; i++) elog_set_filter_tag_lvl(tags[i], static_cast<uint8_t>(i));
    elog_set_filter_tag_lvl("T5", ELOG_LVL_ERROR);  // table full: ignored
    // Levels 0 to 4 were stored, so each lookup must echo its index.
    for (int i = 0; i < 5; i++) EXPECT_EQ(elog_get_filter_tag_lvl(tags[i]), i) << tags[i];
    // Tags not in the table report VERBOSE, meaning no per-tag restriction.
    EXPECT_EQ(elog_get_filter_tag_lvl("T5"), ELOG_LVL_VERBOSE);

    elog_set_filter_tag_lvl("T2", ELOG_LVL_INFO);  // existing entry is updated
    EXPECT_EQ(elog_get_filter_tag_lvl("T2"), ELOG_LVL_INFO);

    elog_set_filter_tag_lvl("T1", ELOG_LVL_VERBOSE);  // level 5 removes the entry
    EXPECT_EQ(elog_get_filter_tag_lvl("T1"), ELOG_LVL_VERBOSE);
    // Works only because the removal of T1 freed a slot in the full table.
    elog_set_filter_tag_lvl("T5", ELOG_LVL_ERROR);  // and frees its slot
    EXPECT_EQ(elog_get_filter_tag_lvl("T5"), ELOG_LVL_ERROR);

    // Tags are told apart by their first 16 characters only.
    elog_set_filter_tag_lvl("T5", ELOG_LVL_VERBOSE);
    // The slot for this tag was freed by setting T5 back to VERBOSE just before;
    // "ABCDEFGHIJKLMNOP" is exactly 16 characters.
    elog_set_filter_tag_lvl("ABCDEFGHIJKLMNOP-one", ELOG_LVL_WARN);
    EXPECT_EQ(elog_get_filter_tag_lvl("ABCDEFGHIJKLMNOP-two"), ELOG_LVL_WARN);
    // Differs from the stored tag in its 16th character, so it must not match.
    EXPECT_EQ(elog_get_filter_tag_lvl("ABCDEFGHIJKLMNOQ"), ELOG_LVL_VERBOSE);
}

TEST_F(ElogFixture, OutputSwitchStopsAndResumesLines)
{
    Start();
    // The switch gates raw text as well as formatted lines.
    elog_set_output_enabled(false);
    EXPECT_FALSE(elog_get_output_enabled());
    elog_output(ELOG_LVL_ERROR, "UKEY", "f.c", "fn", 1, "hidden");
    elog_raw("hidden raw");
    EXPECT_EQ(TakeNew(), "");
    elog_set_output_enabled(true);
    elog_output(ELOG_LVL_ERROR, "UKEY", "f.c", "fn", 1, "shown");
    EXPECT_EQ(TakeNew(), "E/UKEY     shown\n");
}

// ---- hex dump ------------------------------------------------------------------

TEST_F(ElogFixture, HexdumpLayout)
{
    // Hex dump lines use the fixed level DEBUG and the tag "HEX", not the level formats set by
    // Start().
    Start();
    const unsigned char data[] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E',
                                  'F', 0x00, 0x01, 0xFF, 0x20, 0x7E, 0x7F};
    elog_hexdump("buf", 16, data, sizeof(data));
    // Width 16 splits the hex into two groups of 8. The text column shows 0x20 and 0x7E as
    // themselves and other bytes as ".", and a short last row is padded so the text column stays
    // aligned. The address range always spans a full row (0010-001F) even with only 6 bytes in it.
    const std::string expected =
        "D/HEX buf: 0000-000F: 30 31 32 33 34 35 36 37  38 39 41 42 43 44 45 46    0123456789ABCDEF\n"
        "D/HEX buf: 0010-001F: 00 01 FF 20 7E 7F                                   ... ~.\n";
    EXPECT_EQ(TakeNew(), expected);

    // Width 4 over 6 bytes gives a full row and a 2-byte row labelled 0004-0007.
    elog_hexdump("w4", 4, data, 6);
    EXPECT_EQ(TakeNew(),
              "D/HEX w4: 0000-0003: 30 31 32 33   0123\n"
              "D/HEX w4: 0004-0007: 34 35         45\n");
}

TEST_F(ElogFixture, HexdumpIsGatedByLevelNameAndSwitch)
{
    Start();
    const unsigned char data[4] = {1, 2, 3, 4};
    // Hex dumps are DEBUG, so an INFO filter level drops them.
    elog_set_filter_lvl(ELOG_LVL_INFO);
    elog_hexdump("buf", 16, data, sizeof(data));
    EXPECT_EQ(TakeNew(), "");
    // The dump name is matched against the tag filter: "buf" lacks "card", while "sdcard-rx"
    // contains it.
    elog_set_filter(ELOG_LVL_DEBUG, "card", "");
    elog_hexdump("buf", 16, data, sizeof(data));
    EXPECT_EQ(TakeNew(), "");
    elog_hexdump("sdcard-rx", 16, data, sizeof(data));
    EXPECT_NE(TakeNew(), "");
    elog_set_output_enabled(false);
    elog_hexdump("sdcard-rx", 16, data, sizeof(data));
    EXPECT_EQ(TakeNew(), "");
    elog_set_output_enabled(true);
    elog_hexdump("sdcard-rx", 0, data, sizeof(data));  // no width: nothing, and no endless loop
    EXPECT_EQ(TakeNew(), "");
}

TEST_F(ElogFixture, HexdumpLinesStayWithinTheLineBuffer)
{
    Start();
    // Byte values 0..255 repeat, so offset 510 (0x1FE) holds 0xFE.
    std::vector<unsigned char> data(600);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<unsigned char>(i);
    std::string name(300, 'n');
    // A 300-byte name leaves too little room for a 255-byte row, so each line is cut to fit the
    // buffer.
    elog_hexdump(name.c_str(), 255, data.data(), data.size());
    bool complete = false;
    auto lines = SplitLines(TakeNew(), &complete);
    EXPECT_TRUE(complete);
    // 600 bytes at width 255 make rows of 255, 255 and 90; the third starts at 510 (0x1FE) and its
    // label ends at 510+254 = 764 (0x2FC).
    ASSERT_EQ(lines.size(), 3u);  // 255 + 255 + 90 bytes
    for (const auto& l : lines) {
        // Each truncated line fills the buffer: 511 bytes plus the newline.
        EXPECT_EQ(l.size() + 1, static_cast<size_t>(ELOG_LINE_BUF_SIZE));
        EXPECT_EQ(l.rfind("D/HEX " + name + ": ", 0), 0u);
    }
    EXPECT_NE(lines[2].find(": 01FE-02FC: FE FF 00 01"), std::string::npos) << lines[2];
}

// ---- file output and rotation --------------------------------------------------

static std::string RotatedName(int n) { return "log/elog_file.log." + std::to_string(n); }

TEST_F(ElogFixture, RotationKeepsTenFilesInOrder)
{
    // Format 0 makes each written line just the message plus "\n", 40 bytes here.
    Start(0);
    const size_t max_size = 1000;
    // Keeps the file name with a 1000-byte limit and ten rotated files, so rotation happens within
    // a few hundred lines.
    const ElogFileCfg cfg = {"elog_file.log", max_size, 10};
    ASSERT_EQ(elog_file_config(&cfg), ELOG_NO_ERR);
    // 25 lines make exactly 1000 bytes, which is not over the limit, so a file rotates at 26 lines
    // (1040 bytes); 16000 bytes therefore give about 15 full rotated files.
    const int total = 400;  // 400 lines of 40 bytes: about 16 rotations
    for (int i = 0; i < total; i++) {
        elog_output(ELOG_LVL_INFO, "UKEY", "f.c", "fn", 1, "line %05d ........................ end", i);
    }
    // Only .0 to .9 may exist; older content is discarded rather than renamed to .10.
    EXPECT_FALSE(fs::exists(RotatedName(10)));
    std::string joined;
    // .9 is the oldest and .0 the newest rotated file, so joining from 9 down to 0 and then the
    // live file gives chronological order.
    for (int n = 9; n >= 0; n--) {
        ASSERT_TRUE(fs::exists(RotatedName(n))) << n;
        std::string part = ReadFile(RotatedName(n));
        // Rotated once it had grown beyond the limit, and not before.
        EXPECT_GT(part.size(), max_size) << n;
        // A file can exceed the limit by at most one 40-byte line before it is rotated.
        EXPECT_LE(part.size(), max_size + 40) << n;
        joined += part;
    }
    std::string live = Log();
    EXPECT_LE(live.size(), max_size + 40);
    joined += live;

    bool complete = false;
    auto lines = SplitLines(joined, &complete);
    EXPECT_TRUE(complete);
    ASSERT_FALSE(lines.empty());
    // Characters 5–9 of each line are the zero-padded counter after "line ".
    int first = std::stoi(lines[0].substr(5, 5));
    for (size_t i = 0; i < lines.size(); i++) {
        char expect[64];
        snprintf(expect, sizeof(expect), "line %05d ........................ end", first + static_cast<int>(i));
        ASSERT_EQ(lines[i], expect) << "at " << i;
    }
    // The joined lines must be consecutive and end at 399: nothing lost or reordered at rotation
    // points.
    EXPECT_EQ(first + static_cast<int>(lines.size()), total);  // newest lines all kept
    EXPECT_GT(first, 0);                                        // oldest ones dropped
}

// With the real 10 MiB limit: a sparse file stands in for 10 MiB of lines.
TEST_F(ElogFixture, TenMebibyteLimitRotatesOnlyBeyondIt)
{
    // Tests both sides of the limit: a file exactly at ELOG_FILE_MAX_SIZE and one byte over.
    for (off_t size : {static_cast<off_t>(ELOG_FILE_MAX_SIZE), static_cast<off_t>(ELOG_FILE_MAX_SIZE) + 1}) {
        // Each pass rebuilds the log directory from scratch; the previous pass ended with
        // elog_deinit, so the logger holds no open file.
        fs::remove_all("log");
        fs::create_directory("log");
        {
            FILE* f = fopen("log/elog_file.log", "w");
            ASSERT_NE(f, nullptr);
            // ftruncate gives the file its size without writing any data, so it stays sparse.
            ASSERT_EQ(ftruncate(fileno(f), size), 0);
            fclose(f);
        }
        WriteFile(RotatedName(0), "previous .0\n");
        WriteFile(RotatedName(8), "previous .8\n");
        WriteFile(RotatedName(9), "previous .9\n");
        Start(0);
        elog_output(ELOG_LVL_INFO, "UKEY", "f.c", "fn", 1, "new line");
        elog_deinit();
        if (size == ELOG_FILE_MAX_SIZE) {
            // Exactly at the limit, no rotation happens: the 9 bytes of "new line\n" are appended
            // and .0 is untouched.
            EXPECT_EQ(fs::file_size("log/elog_file.log"), static_cast<uintmax_t>(size) + 9);
            EXPECT_EQ(ReadFile(RotatedName(0)), "previous .0\n");
        } else {
            // One byte over the limit, the check comes before the write: the big file becomes .0,
            // the old .0 moves to .1, .8 moves to .9, and the line starts a fresh live file.
            EXPECT_EQ(Log(), "new line\n");
            EXPECT_EQ(fs::file_size(RotatedName(0)), static_cast<uintmax_t>(size));
            EXPECT_EQ(ReadFile(RotatedName(1)), "previous .0\n");
            EXPECT_EQ(ReadFile(RotatedName(9)), "previous .8\n");  // the old .9 is gone
            EXPECT_FALSE(fs::exists(RotatedName(10)));
        }
    }
}

TEST_F(ElogFixture, ExistingFileIsAppendedTo)
{
    fs::create_directory("log");
    WriteFile("log/elog_file.log", "earlier\n");
    Start(0);
    elog_output(ELOG_LVL_INFO, "UKEY", "f.c", "fn", 1, "later");
    // The logger opens in append mode, so earlier content survives.
    EXPECT_EQ(Log(), "earlier\nlater\n");
}

TEST_F(ElogFixture, InitDeinitCyclesReopenTheFile)
{
    // Sets a per-tag filter so the test can show below that re-initialising clears it.
    Start(0);
    elog_set_filter_tag_lvl("UKEY", ELOG_LVL_ERROR);
    elog_output(ELOG_LVL_ERROR, "UKEY", "f.c", "fn", 1, "one");
    elog_deinit();
    // Written while the logger is torn down; it must not appear in the file.
    elog_output(ELOG_LVL_ERROR, "UKEY", "f.c", "fn", 1, "while closed");
    ASSERT_EQ(elog_init(), ELOG_NO_ERR);
    EXPECT_EQ(elog_init(), ELOG_NO_ERR);  // a second call changes nothing
    // Re-initialising clears the per-tag filters.
    EXPECT_EQ(elog_get_filter_tag_lvl("UKEY"), ELOG_LVL_VERBOSE);
    // "two" is expected in the file without another elog_start call, and with the same bare layout
    // as "one".
    elog_output(ELOG_LVL_INFO, "UKEY", "f.c", "fn", 1, "two");
    EXPECT_EQ(Log(), "one\ntwo\n");
}

// ---- log directory -------------------------------------------------------------

TEST_F(ElogFixture, MissingLogDirectoryIsCreated)
{
    // The creation message goes to stdout, so it is captured; the fflush makes sure buffered text
    // reaches the capture.
    testing::internal::CaptureStdout();
    ASSERT_EQ(elog_init(), ELOG_NO_ERR);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("store log file path create success ./log/"), std::string::npos) << out;
    struct stat st;
    ASSERT_EQ(stat("log", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Checks the permission bits only, ignoring the file type bits.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The configured path is relative, "./log/", which is why the fixture switches into a fresh
    // working directory.
    EXPECT_STREQ(elog_file_get_cfg_path(), "./log/");
}

TEST_F(ElogFixture, UncreatableLogDirectoryDisablesFileOutputOnly)
{
    // A regular file named "log" keeps the directory from being created.
    WriteFile("log", "not a directory\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(elog_init(), ELOG_ERR);  // and the process is still here
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Auto create store log file path:./log/ failed"), std::string::npos) << err;
    // Even after a failed init, formats and start are applied, to show that only file output is
    // lost.
    for (uint8_t level = 0; level < ELOG_LVL_TOTAL_NUM; level++) elog_set_fmt(level, ELOG_FMT_ALL);
    elog_start();
    elog_output(ELOG_LVL_ERROR, "UKEY", "f.c", "fn", 1, "dropped");
    // Hex dump output must be dropped too, leaving the blocking file unchanged.
    elog_hexdump("buf", 16, "abc", 3);
    EXPECT_EQ(ReadFile("log"), "not a directory\n");

    // Once the obstacle is gone a new set-up works.
    elog_deinit();
    // Removing the file named "log" lets the next init create the directory.
    fs::remove("log");
    Start(0);
    elog_output(ELOG_LVL_ERROR, "UKEY", "f.c", "fn", 1, "kept");
    EXPECT_EQ(Log(), "kept\n");
}

TEST_F(ElogFixture, UnopenableLogFileDropsLines)
{
    // A directory sitting where the log file should be makes opening it fail, while the directory
    // step itself succeeds.
    fs::create_directories("log/elog_file.log");
    EXPECT_EQ(elog_init(), ELOG_ERR);
    elog_start();
    elog_output(ELOG_LVL_ERROR, "UKEY", "f.c", "fn", 1, "dropped");
    EXPECT_TRUE(fs::is_directory("log/elog_file.log"));
    // Nothing is written into the directory that blocks the file.
    EXPECT_TRUE(fs::is_empty("log/elog_file.log"));
}

TEST_F(ElogFixture, CreateDirMakesEveryComponent)
{
    // Every missing component of the path is created; 0 means success.
    EXPECT_EQ(elog_createDir("./a/b/c/"), 0);
    EXPECT_TRUE(fs::is_directory("a/b/c"));
    EXPECT_EQ(elog_createDir("./a/b/c/"), 0);  // existing is fine
    WriteFile("a/file", "x");
    // A component that exists as a regular file makes the call fail with -1, and nothing below it
    // is created.
    EXPECT_EQ(elog_createDir("./a/file/d/"), -1);
    EXPECT_FALSE(fs::exists("a/file/d"));
}

// ---- configuration file ----------------------------------------------------------

#if defined(ELOG_WITH_CFG_FILE)
static std::string PaddedCfg(size_t total, int level)
{
    // Builds a valid configuration whose byte length is exactly `total`, padded with a string
    // member, so the length limit can be tested right at its boundary.
    std::string head = "{\"level\": " + std::to_string(level) + ", \"pad\": \"";
    std::string tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

struct CfgCase {
    const char* name;
    // nullopt means no file is written, which is different from an empty file.
    std::optional<std::string> content;  // nullopt: no file
    // The highest level expected to reach the file; every failing case expects 5, the VERBOSE
    // default.
    int level;
};
void PrintTo(const CfgCase& c, std::ostream* os) { *os << c.name; }


// 511 bytes is accepted and 512 refused: the same one-byte margin that the read test below checks
// with 15 and 16 bytes in a 16-byte buffer.
const CfgCase kCfgCases[] = {
    {"level_two", std::string("{\"level\": 2}"), 2},
    {"level_zero", std::string("{\"level\":0}"), 0},
    {"level_as_string", std::string("{\"level\": \"2\"}"), 5},
    {"level_above_five", std::string("{\"level\": 9}"), 5},
    {"level_far_above", std::string("{\"level\": 300}"), 5},
    {"level_negative", std::string("{\"level\": -1}"), 5},
    {"missing_file", std::nullopt, 5},
    {"empty_file", std::string(""), 5},
    {"malformed", std::string("{level: 2"), 5},
    {"other_member", std::string("{\"verbosity\": 1}"), 5},
    {"array", std::string("[2]"), 5},
    {"just_fits_511", PaddedCfg(511, 1), 1},
    {"too_long_512", PaddedCfg(512, 1), 5},
    {"too_long_4000", PaddedCfg(4000, 1), 5},
};

class CfgLevel : public ElogFixture, public ::testing::WithParamInterface<CfgCase> {};

TEST_P(CfgLevel, SetsTheFilterLevel)
{
    const CfgCase& c = GetParam();
    fs::create_directory("log");
    // Written before Start(), since the configuration file is read during init.
    if (c.content) WriteFile("log/elog_cfg", *c.content);
    Start(ELOG_FMT_LVL);
    for (uint8_t level = 0; level < ELOG_LVL_TOTAL_NUM; level++) {
        // Emits one line at each level 0 to 5, so the file shows which levels the configured
        // filter lets through.
        elog_output(level, "UKEY", "f.c", "fn", 1, "x");
    }
    std::string expected;
    // Indexed by level number: A=0 (ASSERT) through V=5 (VERBOSE). For level 2 the expected text
    // is "A/x\nE/x\nW/x\n".
    const char letters[] = "AEWIDV";
    for (int level = 0; level <= c.level; level++) expected += std::string(1, letters[level]) + "/x\n";
    EXPECT_EQ(Log(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CfgLevel, ::testing::ValuesIn(kCfgCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ElogCfgParse, OnlyNumbersFromZeroToFiveAreLevels)
{
    const struct {
        const char* text;
        // Fractions are truncated toward zero (2.5 gives 2), but anything outside 0..5 falls back
        // to 5, including -0.5, 1e9 and non-numbers. Whitespace around the object is allowed.
        int level;
    } cases[] = {
        {"{\"level\": 4}", 4},     {"{\"level\": 5}", 5},    {"{\"level\": 6}", 5},
        {"{\"level\": 255}", 5},   {"{\"level\": 261}", 5},  {"{\"level\": 1e9}", 5},
        {"{\"level\": -0.5}", 5},  {"{\"level\": 2.5}", 2},  {"{\"level\": true}", 5},
        {"{\"level\": null}", 5},  {" {\"level\":1} ", 1},
        {"", 5},
    };
    for (const auto& c : cases) EXPECT_EQ(static_cast<int>(elog_parse_cfg(c.text)), c.level) << c.text;
    // A null text yields the default instead of a crash.
    EXPECT_EQ(elog_parse_cfg(nullptr), ELOG_LVL_VERBOSE);
}

TEST(ElogCfgParse, ReadRefusesContentThatFillsTheBuffer)
{
    char tmpl[] = "/tmp/elog_cfg_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    // The buffer holds 16 bytes, so 15 bytes of content plus a terminator fit.
    char buf[16];
    WriteFile(tmpl, std::string(15, 'a'));
    EXPECT_EQ(elog_read_cfg_file(tmpl, buf, sizeof(buf)), 15);
    EXPECT_EQ(std::string(buf), std::string(15, 'a'));
    WriteFile(tmpl, std::string(16, 'a'));
    // Content that would fill the whole buffer is refused with -1, because no room would remain
    // for the terminator.
    EXPECT_EQ(elog_read_cfg_file(tmpl, buf, sizeof(buf)), -1);
    WriteFile(tmpl, std::string(3000, 'a'));
    EXPECT_EQ(elog_read_cfg_file(tmpl, buf, sizeof(buf)), -1);
    unlink(tmpl);
    // The file is gone, so the read fails with the same -1.
    EXPECT_EQ(elog_read_cfg_file(tmpl, buf, sizeof(buf)), -1);
}
#endif

// ---- argument checks -------------------------------------------------------------

struct HookRecord {
    std::string expr;
    std::string func;
};
// Filled by RecordingHook; each parameterised test clears it before installing the hook, and
// TearDown removes the hook.
std::vector<HookRecord> g_hook_records;

void RecordingHook(const char* expr, const char* func, size_t /*line*/)
{
    // Only the expression and function are kept; the line number is ignored because it depends on
    // where the checked code sits.
    g_hook_records.push_back({expr, func});
}

struct CheckCase {
    const char* name;
    void (*action)();
    // The stringified check expression as the library reports it; "((void *)0)" is how NULL
    // appears after macro expansion.
    const char* expr;
    const char* func;
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }


// Each action breaks exactly one argument or state check, and must produce one hook call and no
// output.
const CheckCase kCheckCases[] = {
    {"output_level", [] { elog_output(7, "UKEY", "f.c", "fn", 1, "x"); }, "level <= ELOG_LVL_VERBOSE",
     "elog_output"},
    {"output_tag", [] { elog_output(ELOG_LVL_ERROR, nullptr, "f.c", "fn", 1, "x"); }, "tag != ((void *)0)",
     "elog_output"},
    {"filter_level", [] { elog_set_filter_lvl(6); }, "level <= ELOG_LVL_VERBOSE", "elog_set_filter_lvl"},
    {"fmt_level", [] { elog_set_fmt(6, 0); }, "level <= ELOG_LVL_VERBOSE", "elog_set_fmt"},
    {"tag_lvl_tag", [] { elog_set_filter_tag_lvl(nullptr, 1); }, "tag != ((void *)0)", "elog_set_filter_tag_lvl"},
    {"find_lvl_log", [] { (void)elog_find_lvl(nullptr); }, "log", "elog_find_lvl"},
    {"start_uninitialised",
     [] {
         // The fixture's Start() already initialised the logger, so it is torn down first to make
         // elog_start find it uninitialised.
         elog_deinit();
         elog_start();
     },
     "init_ok", "elog_start"},
};

class ArgumentCheck : public ElogFixture, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(ArgumentCheck, CallsTheHookAndReturns)
{
    const CheckCase& c = GetParam();
    Start(ELOG_FMT_ALL);
    g_hook_records.clear();
    elog_assert_set_hook(RecordingHook);
    c.action();
    ASSERT_EQ(g_hook_records.size(), 1u);
    EXPECT_EQ(g_hook_records[0].expr, c.expr);
    EXPECT_EQ(g_hook_records[0].func, c.func);
    // With a hook installed, the failed check writes nothing to the file.
    EXPECT_EQ(TakeNew(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ArgumentCheck, ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ElogFixture, FailedCheckWithoutHookIsLoggedAndReturns)
{
    Start(ELOG_FMT_LVL | ELOG_FMT_TAG | ELOG_FMT_FUNC);
    // Without a hook, the failed check is written as an ASSERT line with tag "elog", using the
    // formats set for ASSERT.
    elog_output(9, "UKEY", "f.c", "fn", 1, "never");
    std::string line = TakeNew();
    // The trailing line number is copied from the line itself, since it depends on the checked
    // code; the regex then makes sure it is numeric and followed by ".\n".
    EXPECT_EQ(line, "A/elog     (elog_output)(level <= ELOG_LVL_VERBOSE) has assert failed at elog_output:" +
                        line.substr(line.rfind(':') + 1));
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(.*elog_output:\d+\.\n)"))) << line;

    // An out-of-range level never reaches the filter.
    elog_set_filter_lvl(9);
    (void)TakeNew();
    elog_output(ELOG_LVL_VERBOSE, "UKEY", "f.c", "fn", 1, "still verbose");
    // Only LVL, TAG and FUNC are set, so the function prints as "(fn)" with no file or line.
    EXPECT_EQ(TakeNew(), "V/UKEY     (fn)still verbose\n");
}

// ---- reading lines back and bounded copies -----------------------------------------

TEST_F(ElogFixture, FindLevelAndTagOfFormattedLines)
{
    Start(ELOG_FMT_LVL | ELOG_FMT_TAG);
    // This DEBUG layout has no "D/" level prefix, so the tag must be found using the level passed
    // in, not one read from the line.
    elog_set_fmt(ELOG_LVL_DEBUG, ELOG_FMT_TAG | ELOG_FMT_TIME);
    elog_set_fmt(ELOG_LVL_VERBOSE, ELOG_FMT_LVL | ELOG_FMT_TIME);
    elog_output(ELOG_LVL_WARN, "UKEY", "f.c", "fn", 1, "w");
    elog_output(ELOG_LVL_DEBUG, "TFLOG", "f.c", "fn", 1, "d");
    auto lines = SplitLines(TakeNew());
    ASSERT_EQ(lines.size(), 2u);

    EXPECT_EQ(elog_find_lvl(lines[0].c_str()), ELOG_LVL_WARN);
    size_t len = 0;
    const char* tag = elog_find_tag(lines[0].c_str(), ELOG_LVL_WARN, &len);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(std::string(tag, len), "UKEY");

    tag = elog_find_tag(lines[1].c_str(), ELOG_LVL_DEBUG, &len);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(std::string(tag, len), "TFLOG");
    // A line with a level prefix but no tag field gives null.
    EXPECT_EQ(elog_find_tag("V/[time] x", ELOG_LVL_VERBOSE, &len), nullptr);

    // -1 for an empty line, a line that is too short, an unknown level letter or a missing "/".
    for (const char* s : {"", "x", "Q/abc", "I-abc"}) EXPECT_EQ(elog_find_lvl(s), -1) << s;
    EXPECT_EQ(elog_find_lvl("A/x"), ELOG_LVL_ASSERT);
    EXPECT_EQ(elog_find_lvl("V/x"), ELOG_LVL_VERBOSE);
}

TEST(ElogUtils, CopiesStayWithinTheirBounds)
{
    char line[ELOG_LINE_BUF_SIZE + 8];
    memset(line, '#', sizeof(line));
    // Worked example: the first argument is the length already used, so with ELOG_LINE_BUF_SIZE-2
    // only 2 bytes fit; it returns 2 and writes no terminator (the third byte stays '#').
    EXPECT_EQ(elog_strcpy(ELOG_LINE_BUF_SIZE - 2, line, "abcdef"), 2u);
    EXPECT_EQ(std::string(line, 3), "ab#");
    // A full buffer leaves no room, so nothing is copied.
    EXPECT_EQ(elog_strcpy(ELOG_LINE_BUF_SIZE, line, "abc"), 0u);
    EXPECT_EQ(elog_strcpy(0, line, "xyz"), 3u);

    memset(line, '#', sizeof(line));
    // Copies up to and including the first newline: "one\n" is 4 bytes, and the next byte is
    // untouched.
    EXPECT_EQ(elog_cpyln(line, "one\ntwo\n", 100), 4u);
    EXPECT_EQ(std::string(line, 5), "one\n#");
    // The length bound applies when no newline comes first, and the end of the string stops the
    // copy too ("ab" gives 2).
    EXPECT_EQ(elog_cpyln(line, "abcdef", 3), 3u);
    EXPECT_EQ(elog_cpyln(line, "ab", 10), 2u);

    char overlap[] = "abcdef";
    // Overlapping areas: "aabcdf" is what a copy reading the source before overwriting it gives;
    // copying byte by byte from the front would give "aaaaaf".
    elog_memcpy(overlap + 1, overlap, 4);
    EXPECT_STREQ(overlap, "aabcdf");
}

}  // namespace
}  // namespace elogtest
