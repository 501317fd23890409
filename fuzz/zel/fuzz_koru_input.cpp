// The console's typed-number and yes/no parsing with arbitrary lines and
// limits. Each answer is checked against a reading of the rule written here
// on its own: blanks only give the default; otherwise the text (cut to the
// width after leading blanks) must be an optional sign and decimal digits,
// with nothing but blanks after them, and a value within [lo, hi], or the
// answer is the "bad" value.
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console_io.h"

namespace {

std::int64_t take64(const std::uint8_t*& p) {
  std::int64_t v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

// What the rule says the line means: 0 = default, 1 = bad, 2 = the value in *out.
int expected(const std::string& line, long long lo, long long hi, std::size_t width, long long* out) {
  std::size_t b = line.find_first_not_of(" \t");
  if (b == std::string::npos) return 0;
  std::string s = line.substr(b, width);
  std::size_t i = 0;
  // The C library's number reading also passes over other white space.
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::size_t d = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
  if (i == d) return 1;
  std::size_t e = i;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  if (i != s.size()) return 1;
  std::string digits = (neg ? "-" : "") + s.substr(d, e - d);
  long long v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || v < lo || v > hi) return 1;
  *out = v;
  return 2;
}

}  // namespace

// Input: def, bad, lo, hi (8 bytes each), width (1 byte), then the line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 33) return 0;
  const std::uint8_t* p = data;
  long long def = take64(p), bad = take64(p), lo = take64(p), hi = take64(p);
  std::size_t width = *p++ % 24;
  std::string line(reinterpret_cast<const char*>(p), size - 33);

  long long got = koru::parseNumber(line, def, bad, lo, hi, width);
  long long want = 0;
  switch (expected(line, lo, hi, width, &want)) {
    case 0: want = def; break;
    case 1: want = bad; break;
    default: break;
  }
  if (got != want) {
    std::fprintf(stderr, "parseNumber gave %lld, the rule says %lld\n", got, want);
    std::abort();
  }

  char yn = koru::parseYesNo(line, 'd');
  char first = line.empty() ? 'd' : static_cast<char>(std::tolower(static_cast<unsigned char>(line[0])));
  if (yn != first) {
    std::fprintf(stderr, "parseYesNo gave %d, the rule says %d\n", yn, first);
    std::abort();
  }
  return 0;
}
