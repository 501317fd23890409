// The INI reader and writer of the soft key: grammar cases as a table, then
// the writers on real files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "inirw.h"

namespace {

struct LookupCase {
    const char* what;
    std::string text;
    const char* section;
    const char* key;
    bool viaGetString;
    bool found;
    const char* value;
};

std::string big_key_line() {
    // 1024 characters of content: "k = " plus 1020 characters of value.
    return "[s]\nk = " + std::string(1020, 'v') + "\n";
}

std::string just_fits_line() {
    return "[s]\nk = " + std::string(1019, 'v') + "\n";
}

class Lookup : public ::testing::TestWithParam<LookupCase> {};

// Each row runs alone. The output buffer is first filled with 'X', so a reader that leaves it
// untouched or without a terminating NUL cannot match the expected string.
TEST_P(Lookup, FindsWhatTheGrammarSays) {
    const LookupCase& c = GetParam();
    std::string buf = c.text;
    char value[2048];
    memset(value, 'X', sizeof value);
    // Both readers take the text, its length, the section, the key, an output buffer with its
    // size, and the default "DEF". They differ only in that iniGetString strips one pair of
    // enclosing quotes, as the quote rows expect.
    int rv = c.viaGetString
                 ? iniGetString(buf.data(), static_cast<int>(buf.size()), c.section, c.key, value,
                                sizeof value, "DEF")
                 : iniGetValue(buf.data(), static_cast<int>(buf.size()), c.section, c.key, value,
                               sizeof value, "DEF");
    // A hit must return 1 with the value copied out. A miss must return 0 and leave the default
    // "DEF" in the output.
    EXPECT_EQ(rv, c.found ? 1 : 0) << c.what;
    EXPECT_STREQ(value, c.found ? c.value : "DEF") << c.what;
}

// The NUL row builds its text with an explicit length of 10, so the embedded NUL survives. The
// 1023-character row carries a null value that the instantiation below replaces.
const LookupCase kLookups[] = {
    {"blanks inside brackets, other case", "[  DevInfo ]\nLabel=x\n", "devinfo", "label", false, true, "x"},
    {"key spelled in upper case", "[DevInfo]\nLABEL = x\n", "DevInfo", "Label", false, true, "x"},
    {"single quotes kept by GetValue", "[s]\nk = 'a b'\n", "s", "k", false, true, "'a b'"},
    {"single quotes removed by GetString", "[s]\nk = 'a b'\n", "s", "k", true, true, "a b"},
    {"double quotes removed by GetString", "[s]\nk = \"a b\"\n", "s", "k", true, true, "a b"},
    {"semicolon starts a comment", "[s]\nk = a;b\n", "s", "k", false, true, "a"},
    {"hash starts a comment", "[s]\nk = a #b\n", "s", "k", false, true, "a"},
    {"semicolon inside double quotes", "[s]\nk = \"a;b\"\n", "s", "k", true, true, "a;b"},
    {"hash inside single quotes", "[s]\nk = 'a#b'\n", "s", "k", true, true, "a#b"},
    {"double quote inside single quotes is plain", "[s]\nk = 'a\"b';c\n", "s", "k", false, true, "'a\"b'"},
    {"CR LF line ends", "[s]\r\nk = v\r\n[t]\r\nk = w\r\n", "t", "k", false, true, "w"},
    {"CR line ends", "[s]\rk = v\r[t]\rk = w\r", "t", "k", false, true, "w"},
    {"LF CR line ends", "[s]\n\rk = v\n\r", "s", "k", false, true, "v"},
    {"NUL ends a line", std::string("[s]\0k = v\n", 10), "s", "k", false, true, "v"},
    {"empty value is absent", "[s]\nk =   \n", "s", "k", false, false, nullptr},
    {"first of two sections of one name", "[s]\nk = 1\n[s]\nk = 2\n", "s", "k", false, true, "1"},
    {"first matching key decides", "[s]\nk = 1\nk = 2\n", "s", "k", false, true, "1"},
    {"key in another section only", "[s]\na = 1\n[t]\nk = 2\n", "s", "k", false, false, nullptr},
    {"nameless section", "k = top\n[s]\nk = in\n", nullptr, "k", false, true, "top"},
    {"value split at first equals sign", "[s]\nk = a=b\n", "s", "k", false, true, "a=b"},
    {"1024 characters of content are ignored", big_key_line(), "s", "k", false, false, nullptr},
    {"1023 characters of content are read", just_fits_line(), "s", "k", false, true,
     nullptr /* checked below */},
    {"line without equals sign is skipped", "[s]\njunk\nk = v\n", "s", "k", false, true, "v"},
    {"no final line end", "[s]\nk = v", "s", "k", false, true, "v"},
    {"prefix of a section name is not it", "[sec]\nk = v\n", "se", "k", false, false, nullptr},
};

// Parameter names must be alphanumeric, so each case is named by its index ("case0", "case1", ...)
// instead of its description.
std::string case_name(const ::testing::TestParamInfo<LookupCase>& i) {
    return "case" + std::to_string(i.index);
}

INSTANTIATE_TEST_SUITE_P(Grammar, Lookup,
                         ::testing::ValuesIn([] {
                             // The table is copied into a vector so that the one row whose value
                             // is still null can be patched.
                             std::vector<LookupCase> v(std::begin(kLookups), std::end(kLookups));
                             // The string is static so the pointer stored in the row stays valid
                             // after the lambda returns and while the tests run.
                             static std::string long_value(1019, 'v');
                             for (auto& c : v)
                                 if (c.found && c.value == nullptr) c.value = long_value.c_str();
                             return v;
                         }()),
                         case_name);

// The same sections and keys with LF and with CR LF line ends must give equal section names, in
// the same order, and equal values.
TEST(IniRead, CrLfAndLfFilesGiveTheSameSectionsAndValues) {
    std::string lf = "[a]\nx = 1\ny = 2\n[b]\nz = 3\n";
    std::string crlf = "[a]\r\nx = 1\r\ny = 2\r\n[b]\r\nz = 3\r\n";
    // iniGetSectionList fills a table of up to 256 names of 32 bytes each and reports the count
    // through its last argument.
    char l1[256][32], l2[256][32];
    int n1 = 0, n2 = 0;
    iniGetSectionList(lf.data(), (int)lf.size(), l1, &n1);
    iniGetSectionList(crlf.data(), (int)crlf.size(), l2, &n2);
    ASSERT_EQ(n1, 2);
    ASSERT_EQ(n2, 2);
    for (int i = 0; i < 2; i++) EXPECT_STREQ(l1[i], l2[i]);
    for (const char* k : {"x", "y"}) {
        char a[16], b[16];
        iniGetValue(lf.data(), (int)lf.size(), "a", k, a, sizeof a, "");
        iniGetValue(crlf.data(), (int)crlf.size(), "a", k, b, sizeof b, "");
        EXPECT_STREQ(a, b);
    }
}

TEST(IniRead, IntegersInEveryBaseAndTruncatedCopies) {
    std::string t = "[s]\nd = 42\nh = 0xff\no = 010\nbad = zz\n";
    EXPECT_EQ(iniGetInt(t.data(), (int)t.size(), "s", "d", -1), 42);
    // A 0x prefix reads as hexadecimal (0xff is 255) and a leading 0 as octal (010 is 8).
    EXPECT_EQ(iniGetInt(t.data(), (int)t.size(), "s", "h", -1), 255);
    EXPECT_EQ(iniGetInt(t.data(), (int)t.size(), "s", "o", -1), 8);
    EXPECT_EQ(iniGetInt(t.data(), (int)t.size(), "s", "missing", -7), -7);
    // Four bytes hold three characters plus the NUL, so "0xff" comes back as "0xf" and still
    // counts as found. A null default is passed here because the key exists.
    char small[4];
    EXPECT_EQ(iniGetValue(t.data(), (int)t.size(), "s", "h", small, sizeof small, nullptr), 1);
    EXPECT_STREQ(small, "0xf");
    char v[8] = "junk";
    // With no buffer the call returns 0 and, unlike a plain miss, leaves the output empty instead
    // of copying the default "D".
    EXPECT_EQ(iniGetValue(nullptr, 0, "s", "d", v, sizeof v, "D"), 0);
    EXPECT_STREQ(v, "");
}

TEST(IniRead, SectionListSkipsLongNamesAndStopsAt256) {
    std::string t;
    // Only names of at most 31 characters fit the 32-byte slots of the list.
    t += "[" + std::string(32, 'L') + "]\n";  // 32 characters: skipped
    t += "[" + std::string(31, 'S') + "]\n";  // 31: listed
    // The list stops after 256 entries: slot 0 holds the 31-'S' name and slots 1 to 255 hold n0 to
    // n254. The call still returns 1 although names were dropped.
    for (int i = 0; i < 300; i++) t += "[n" + std::to_string(i) + "]\n";
    // Static keeps the 8192-byte list off the stack.
    static char list[256][32];
    int cnt = 0;
    EXPECT_EQ(iniGetSectionList(t.data(), (int)t.size(), list, &cnt), 1);
    EXPECT_EQ(cnt, 256);
    EXPECT_EQ(std::string(list[0]), std::string(31, 'S'));
    EXPECT_STREQ(list[255], "n254");
}

TEST(IniRead, StripAndCaseInsensitiveCompare) {
    char s[] = " \t a b \v\n";
    // Spaces, tabs, vertical tabs and newlines are trimmed at both ends, while inner blanks stay.
    EXPECT_STREQ(StrStrip(s), "a b");
    EXPECT_EQ(StriCmp("DevInfo", "dEVinFO"), 0);
    EXPECT_NE(StriCmp("ab", "abc"), 0);
    EXPECT_NE(StriCmp("\xC4", "\xE4"), 0);  // only A to Z fold
}

// ---- writers on files ---------------------------------------------------

class IniFile : public ::testing::Test {
protected:
    // Each test gets its own fresh directory from mkdtemp, and the INI file is "dev" inside it. If
    // the directory cannot be made, the ASSERT stops the test before it uses the path.
    void SetUp() override {
        char tmpl[] = "/tmp/skini.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/dev";
    }
    // Removes the directory and everything left in it, including any file a writer created.
    void TearDown() override { system(("rm -rf " + dir_).c_str()); }
    // Binary mode keeps CR bytes as written. The temporary stream is flushed and closed at the end
    // of the statement.
    void put(const std::string& s) { std::ofstream(path_, std::ios::binary) << s; }
    std::string file() {
        std::ifstream f(path_, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Loads, applies one writer, checks the buffer was reloaded to the file.
    template <class F>
    int apply(F f) {
        // The writer gets pointers to the buffer and its length so it can replace both. Afterwards
        // the buffer must equal the file's new bytes, and it is released with iniFileFree.
        char* buf = nullptr;
        int len = 0;
        EXPECT_EQ(iniFileLoad(path_.c_str(), &buf, &len), 1);
        int rv = f(&buf, &len);
        EXPECT_EQ(std::string(buf, len), file());
        iniFileFree(buf);
        return rv;
    }
    std::string dir_, path_;
};

struct WriteCase {
    const char* what;
    const char* before;
    const char* section;
    const char* key;
    const char* value;  // null: delete the key
    int result;
    const char* after;
};

// In the replace row the key is written as the caller spells it ("x"), with " = " before the
// value. The blank before the comment is dropped and the comment itself is kept.
const WriteCase kWrites[] = {
    {"new section appended", "[a]\nx = 1\n", "b", "y", "2", 1, "[a]\nx = 1\n[b]\ny = 2\n"},
    {"new key before trailing blank line", "[a]\nx = 1\n\n[b]\ny = 2\n", "a", "z", "3", 1,
     "[a]\nx = 1\nz = 3\n\n[b]\ny = 2\n"},
    {"new key after header without keys", "[a]\n\n[b]\n", "a", "z", "3", 1, "[a]\nz = 3\n\n[b]\n"},
    {"value replaced, comment kept", "[a]\nX=1 ; note\ny = 2\n", "a", "x", "9", 1,
     "[a]\nx = 9; note\ny = 2\n"},
    {"key deleted with its line end", "[a]\nx = 1\ny = 2\n", "a", "x", nullptr, 1, "[a]\ny = 2\n"},
    {"delete of a missing key refused", "[a]\nx = 1\n", "a", "q", nullptr, 0, "[a]\nx = 1\n"},
    {"delete in a missing section refused", "[a]\nx = 1\n", "b", "x", nullptr, 0, "[a]\nx = 1\n"},
    {"file without final line end gets one before a new section", "[a]\nx = 1", "b", "y", "2", 1,
     "[a]\nx = 1\n[b]\ny = 2\n"},
    {"new key after a last line without line end", "[a]\nx = 1", "a", "y", "2", 1,
     "[a]\nx = 1\ny = 2\n"},
    {"CR LF file keeps its line ends", "[a]\r\nx = 1\r\n", "a", "x", "2", 1, "[a]\r\nx = 2\r\n"},
};

class IniWrite : public IniFile, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(IniWrite, RewritesTheFileAsTheGrammarSays) {
    const WriteCase& c = GetParam();
    put(c.before);
    int rv = apply([&](char** b, int* l) {
        // &path_[0] passes the path as a writable char pointer into the string's own storage.
        return iniSetString(&path_[0], b, l, c.section, c.key, c.value);
    });
    EXPECT_EQ(rv, c.result) << c.what;
    EXPECT_EQ(file(), c.after) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Writers, IniWrite, ::testing::ValuesIn(kWrites),
                         [](const ::testing::TestParamInfo<WriteCase>& i) {
                             return "case" + std::to_string(i.index);
                         });

TEST_F(IniFile, SetIntInHexReadsBack) {
    put("[s]\n");
    // Base 16 writes the value with a 0x prefix, which iniGetInt then reads back as 255.
    apply([&](char** b, int* l) { return iniSetInt(&path_[0], b, l, "s", "k", 255, 16); });
    EXPECT_EQ(file(), "[s]\nk = 0xff\n");
    char* buf = nullptr;
    int len = 0;
    ASSERT_EQ(iniFileLoad(path_.c_str(), &buf, &len), 1);
    EXPECT_EQ(iniGetInt(buf, len, "s", "k", 0), 255);
    iniFileFree(buf);
}

TEST_F(IniFile, DeleteSectionRemovesHeaderThroughLastKeyOnly) {
    put("[a]\nx = 1\n; trailing comment\n[b]\ny = 2\nz = 3\n\n[c]\nw = 4\n");
    // The section name matches regardless of case. Removal runs from the header through the last
    // key line "z = 3" and keeps the blank line after it, while the comment line above stays with
    // section a.
    EXPECT_EQ(apply([&](char** b, int* l) { return iniDelSection(&path_[0], b, l, "B"); }), 1);
    EXPECT_EQ(file(), "[a]\nx = 1\n; trailing comment\n\n[c]\nw = 4\n");
    // Deleting a section that does not exist still returns 1 and leaves the file as it was, unlike
    // deleting a missing key, which returns 0.
    EXPECT_EQ(apply([&](char** b, int* l) { return iniDelSection(&path_[0], b, l, "nope"); }), 1);
    EXPECT_EQ(file(), "[a]\nx = 1\n; trailing comment\n\n[c]\nw = 4\n");
}

TEST_F(IniFile, WritesReplaceTheFileWithMode0600AndLeaveNoTemporaryFile) {
    put("[a]\nx = 1\n");
    chmod(path_.c_str(), 0644);
    ino_t before;
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    before = st.st_ino;
    apply([&](char** b, int* l) { return iniSetString(&path_[0], b, l, "a", "x", "2"); });
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // A new inode shows the file was replaced under its name; mode 0600 is set although the file
    // started at 0644.
    EXPECT_NE(st.st_ino, before);  // renamed over, not rewritten in place
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // "ls -A" lists hidden names too, so any leftover temporary file would appear next to "dev".
    FILE* p = popen(("ls -A " + dir_).c_str(), "r");
    char line[256];
    std::string names;
    while (fgets(line, sizeof line, p)) names += line;
    pclose(p);
    EXPECT_EQ(names, "dev\n");
}

TEST_F(IniFile, LoadOfMissingFileFailsAndWritersRefuseWithoutBuffer) {
    char* buf = static_cast<char*>(malloc(4));
    int len = 4;
    EXPECT_EQ(iniFileLoad((dir_ + "/none").c_str(), &buf, &len), 0);
    // A failed load must set the buffer pointer to null.
    EXPECT_EQ(buf, nullptr);
    // With no loaded buffer the writer returns 0 and the file is never created.
    EXPECT_EQ(iniSetString(&path_[0], &buf, &len, "a", "b", "c"), 0);
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

}  // namespace
