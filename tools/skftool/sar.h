// Result codes of the SKF interface: their names and a sentence for people.
#pragma once

#include <cstdint>
#include <string>

namespace skftool {

// "SAR_PIN_INCORRECT", or "0x0A0000FF" for a code this tool does not know.
std::string sar_name(uint32_t code);
// One sentence saying what the code means to a caller.
const char* sar_sentence(uint32_t code);

}  // namespace skftool
