// Line input for the console: every prompt reads one whole line (so what is
// left of a line never reaches the next prompt), cuts it to the field's
// limit, and an empty line means "take the default". End of input ends the
// program cleanly.
#pragma once

#include <cstdio>
#include <string>

namespace koru {

struct EndOfInput {};

// One line without its line end, at most `limit` characters kept.
std::string readLine(std::size_t limit);
// An integer; `def` for an empty line, `bad` for text that is not a number
// within [lo, hi] (digits beyond `width` characters are cut first).
long long readNumber(long long def, long long bad, long long lo, long long hi, std::size_t width = 18);
// y / n answer; `def` for an empty line.
char readYesNo(char def);

// The parsing behind readNumber and readYesNo, for one line already read.
long long parseNumber(const std::string& line, long long def, long long bad, long long lo, long long hi,
                      std::size_t width = 18);
char parseYesNo(const std::string& line, char def);

}  // namespace koru
