// The generated code page 936 and upper-case tables against glibc, an
// independent source of the same published mappings.
#include <gtest/gtest.h>

#include <clocale>
#include <cwctype>
#include <iconv.h>

extern "C" {
#include "fat_volume.h"
}

namespace {

// glibc's CP936 conversion of one double-byte code, 0 when unassigned.
unsigned glibc_cp936(iconv_t cd, unsigned lead, unsigned trail) {
  char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
  char out[8];
  char* ip = in;
  char* op = out;
  size_t il = 2, ol = sizeof out;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0 || sizeof out - ol != 2) return 0;
  return static_cast<unsigned char>(out[0]) | static_cast<unsigned char>(out[1]) << 8;  // UTF-16LE
}

TEST(CodePage, DoubleByteCodesMatchGlibc) {
  iconv_t cd = iconv_open("UTF-16LE", "CP936");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  int mapped = 0;
  for (unsigned lead = 0x81; lead <= 0xFE; lead++) {
    for (unsigned trail = 0x40; trail <= 0xFE; trail++) {
      if (trail == 0x7F) continue;
      unsigned want = glibc_cp936(cd, lead, trail);
      WCHAR code = static_cast<WCHAR>(lead << 8 | trail);
      WCHAR uni = ff_oem2uni(code, 936);
      ASSERT_EQ(uni, want) << std::hex << code;
      if (uni) {
        mapped++;
        EXPECT_EQ(ff_uni2oem(uni, 936), code) << std::hex << code;
      }
    }
  }
  iconv_close(cd);
  EXPECT_GT(mapped, 21000);
  // Single bytes: ASCII as is, 0x80 the euro sign, nothing for other pages.
  EXPECT_EQ(ff_oem2uni('A', 936), 'A');
  EXPECT_EQ(ff_oem2uni(0x80, 936), 0x20AC);
  EXPECT_EQ(ff_uni2oem(0x20AC, 936), 0x80);
  EXPECT_EQ(ff_oem2uni(0xFF, 936), 0);
  EXPECT_EQ(ff_oem2uni(0xB0A1, 437), 0);
  EXPECT_EQ(ff_uni2oem(0x4E2D, 437), 0);
  EXPECT_EQ(ff_uni2oem(0x1F600, 936), 0);  // outside the basic plane
}

TEST(CodePage, UpperCaseMatchesGlibc) {
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  int differ = 0, upper = 0;
  for (DWORD c = 0; c < 0x10000; c++) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    DWORD mine = ff_wtoupper(c);
    DWORD theirs = static_cast<DWORD>(std::towupper(static_cast<wint_t>(c)));
    if (mine != c) upper++;
    if (mine != theirs && differ++ < 5) ADD_FAILURE() << std::hex << "U+" << c << ": " << mine << ", glibc " << theirs;
  }
  EXPECT_EQ(differ, 0);
  EXPECT_GT(upper, 1000);
  // Characters whose full upper-case form is longer map by the simple form.
  EXPECT_EQ(ff_wtoupper(0x1F80), 0x1F88u);
  EXPECT_EQ(ff_wtoupper(0x00DF), 0x00DFu);  // sharp s stays
  EXPECT_EQ(ff_wtoupper('a'), 'A');
  EXPECT_EQ(ff_wtoupper(0x00E9), 0x00C9u);  // é
  EXPECT_EQ(ff_wtoupper(0x03B1), 0x0391u);  // α
  EXPECT_EQ(ff_wtoupper(0xFF41), 0xFF21u);  // full-width a
  EXPECT_EQ(ff_wtoupper(0x4E2D), 0x4E2Du);  // 中 has no case
}

}  // namespace
