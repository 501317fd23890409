// The settings reader: which lines count, and when a default stays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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
