// The console's reading of a typed number or y/n answer, one line at a time.
#include <gtest/gtest.h>

#include <string>

#include "console_io.h"

namespace {

using koru::parseNumber;
using koru::parseYesNo;

constexpr long long kDef = 7, kBad = -99;

TEST(ConsoleParse, NumbersWithinTheRangeAreTakenAndEverythingElseIsBad) {
  struct Case {
    std::string line;
    long long want;
  } cases[] = {
      {"", kDef},
      {" \t ", kDef},
      {"42", 42},
      {"  +42\t ", 42},
      {"-5", -5},
      {"1000", 1000},
      {"1001", kBad},
      {"-6", kBad},
      {"4 2", kBad},
      {"42x", kBad},
      {"0x10", kBad},
      {"-", kBad},
      {"99999999999999999999", kBad},
      // Everything after a NUL is still typed text, not the end of the line.
      {std::string("42\0", 3), kBad},
      {std::string(" 42\0abc", 7), kBad},
      {std::string("\0", 1), kBad},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseNumber(c.line, kDef, kBad, -5, 1000), c.want) << '"' << c.line << '"';
}

TEST(ConsoleParse, DigitsBeyondTheWidthAreCutBeforeReading) {
  EXPECT_EQ(parseNumber("  123456", kDef, kBad, 0, 1000000, 3), 123);
  EXPECT_EQ(parseNumber("12 x", kDef, kBad, 0, 100, 3), 12);
  EXPECT_EQ(parseNumber("12 x", kDef, kBad, 0, 100, 4), kBad);
}

TEST(ConsoleParse, YesNoTakesTheFirstCharacterInLowerCase) {
  EXPECT_EQ(parseYesNo("", 'y'), 'y');
  EXPECT_EQ(parseYesNo("N", 'y'), 'n');
  EXPECT_EQ(parseYesNo("yes", 'n'), 'y');
  EXPECT_EQ(parseYesNo("?", 'n'), '?');
}

}  // namespace
