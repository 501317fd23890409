// The settings reader: which lines count, and when a default stays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "settings.h"

namespace {

std::string write_temp(const std::string& text) {
  char path[] = "/tmp/settings-test.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    close(fd);
    return "";
  }
  close(fd);
  return path;
}

struct Values {
  char a[8] = "defA";
  char b[8] = "defB";
  char c[8] = "defC";
};

int load(const std::string& text, Values& v) {
  std::string path = write_temp(text);
  EXPECT_FALSE(path.empty());
  settings_entry e[] = {{"pin_a", v.a, sizeof v.a}, {"pin_b", v.b, sizeof v.b}, {"pin_c", v.c, sizeof v.c}};
  int n = settings_load(path.c_str(), e, 3);
  unlink(path.c_str());
  return n;
}

// Loads with a reporter; the malformed lines' numbers and reasons.
std::vector<std::pair<unsigned, std::string>> load_reported(const std::string& text, Values& v) {
  std::string path = write_temp(text);
  EXPECT_FALSE(path.empty());
  settings_entry e[] = {{"pin_a", v.a, sizeof v.a}, {"pin_b", v.b, sizeof v.b}, {"pin_c", v.c, sizeof v.c}};
  std::vector<std::pair<unsigned, std::string>> out;
  settings_load_report(
      path.c_str(), e, 3,
      [](void* ctx, unsigned line, const char* reason) {
        static_cast<std::vector<std::pair<unsigned, std::string>>*>(ctx)->emplace_back(line, reason);
      },
      &out);
  unlink(path.c_str());
  return out;
}

}  // namespace

TEST(Settings, LinesAndValues) {
  struct Case {
    const char* text;
    const char* a;
    const char* b;
    const char* c;
  } cases[] = {
      {"pin_a=1\npin_b = 2\n\tpin_c\t=\t3  \r\n", "1", "2", "3"},
      {"# pin_a=1\n; pin_b=2\n\n   \n", "defA", "defB", "defC"},
      {"pin_a=\npin_b=   \n", "defA", "defB", "defC"},        // empty values keep the default
      {"pin_a=1234567\npin_b=12345678\n", "1234567", "defB", "defC"},  // too long for its buffer
      {"PIN_A=1\npin_a2=2\nxpin_a=3\n", "defA", "defB", "defC"},  // names match exactly
      {"pin_a=x=y\n", "x=y", "defB", "defC"},                    // the first '=' splits
      {"pin_a=1\npin_a=2\n", "2", "defB", "defC"},                // the last line wins
      {"pin_c=last", "defA", "defB", "last"},                     // no final newline
      {"garbage line\npin_b=ok\n", "defA", "ok", "defC"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    Values v;
    load(k.text, v);
    EXPECT_STREQ(v.a, k.a);
    EXPECT_STREQ(v.b, k.b);
    EXPECT_STREQ(v.c, k.c);
  }
}

TEST(Settings, OverlongLineIsSkippedWhole) {
  // A line longer than the reader's limit must not leak its tail in as a
  // line of its own.
  // The reader takes SETTINGS_LINE_MAX - 1 characters at a time: the tail of
  // this line, read on its own, would look like a setting of pin_b.
  std::string head = "pin_a=" + std::string(SETTINGS_LINE_MAX - 1 - 6, 'x');
  std::string text = head + "pin_b=tail\npin_c=ok\n";
  Values v;
  load(text, v);
  EXPECT_STREQ(v.a, "defA");
  EXPECT_STREQ(v.b, "defB");
  EXPECT_STREQ(v.c, "ok");
}

TEST(Settings, MissingFileKeepsDefaults) {
  Values v;
  settings_entry e[] = {{"pin_a", v.a, sizeof v.a}};
  EXPECT_EQ(settings_load("/nonexistent/settings.conf", e, 1), -1);
  EXPECT_EQ(settings_load(nullptr, e, 1), -1);
  EXPECT_STREQ(v.a, "defA");
}

TEST(Settings, CommentsQuotesAndByteOrderMarkAreReadAsDocumented) {
  struct Case {
    const char* text;
    const char* a;
    const char* b;
  } cases[] = {
      {"pin_a = 111111 # my pin\npin_b=22;x\n", "111111", "22"},        // inline comments
      {"\xEF\xBB\xBFpin_a=1\npin_b=2\n", "1", "2"},                      // BOM before the first name
      {"pin_a = \"1 2#3\"  # quoted\npin_b='x;y'\n", "1 2#3", "x;y"},    // quotes keep blanks, # and ;
      {"pin_a=\"\"\npin_b= '' ;empty\n", "defA", "defB"},                // an empty quoted value keeps the default
      {"pin_a=ab\"c\n", "ab\"c", "defB"},                                 // a quote inside a bare value
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    Values v;
    EXPECT_TRUE(load_reported(k.text, v).empty());
    EXPECT_STREQ(v.a, k.a);
    EXPECT_STREQ(v.b, k.b);
  }
}

TEST(Settings, MalformedLinesAreRefusedWithTheirReasonAndNeverQuoted) {
  struct Case {
    const char* text;
    unsigned line;
    const char* reason;
  } cases[] = {
      {"pin_c=1\nno equals sign\n", 2, "no '=' in the line"},
      {" = 5\n", 1, "no name before '='"},
      {"pin a = 5\n", 1, "blank inside the name"},
      {"pin_a = \"123\n", 1, "unterminated quote"},
      {"pin_a = \"123\" 4\n", 1, "text after the closing quote"},
      {"pin_a=1234567890\n", 1, "value too long for its setting"},
      {nullptr, 3, "NUL byte in the line"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reason);
    Values v;
    std::string text = k.text != nullptr ? std::string(k.text) : std::string("#\n#\npin_b=1") + '\0' + "2\n";
    auto got = load_reported(text, v);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, k.line);
    EXPECT_EQ(got[0].second, k.reason);
    // A refused line sets nothing: the defaults stay.
    EXPECT_STREQ(v.a, "defA");
    EXPECT_STREQ(v.b, "defB");
  }
}
