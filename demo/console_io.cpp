#include "console_io.h"

#include <cerrno>
#include <cstdlib>

namespace koru {

std::string readLine(std::size_t limit) {
  std::fflush(stdout);
  std::string s;
  int c;
  bool any = false;
  while ((c = std::getchar()) != EOF) {
    any = true;
    if (c == '\n') break;
    if (s.size() < limit) s += static_cast<char>(c);
  }
  if (!any && c == EOF) throw EndOfInput{};
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

long long readNumber(long long def, long long bad, long long lo, long long hi, std::size_t width) {
  return parseNumber(readLine(4096), def, bad, lo, hi, width);
}

long long parseNumber(const std::string& line, long long def, long long bad, long long lo, long long hi,
                      std::size_t width) {
  std::string s = line;
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return def;
  s = s.substr(b, width);
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  while (end && (*end == ' ' || *end == '\t')) end++;
  // A NUL typed into the line ends the C string early; what follows it is
  // still part of the answer and makes it no number.
  if (errno || end == s.c_str() || end != s.c_str() + s.size() || v < lo || v > hi) return bad;
  return v;
}

char readYesNo(char def) { return parseYesNo(readLine(16), def); }

char parseYesNo(const std::string& s, char def) {
  if (s.empty()) return def;
  char c = s[0];
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace koru
