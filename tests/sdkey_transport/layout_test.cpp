// The library's request encoders of every transfer form against the
// hand-written table of request images.
#include <gtest/gtest.h>

#include "request_images.h"
#include "sdsc_internal.h"

using namespace request_images;

namespace {

// Maps each transfer form to its encoder. The three single-request forms share buildSingleRequest
// and differ only in its selector 1, 2 or 3. All forms use the table's frame and pid.
Bytes encode(const Case& c) {
  const uint8_t* u = c.unit.data();
  uint32_t n = uint32_t(c.unit.size());
  switch (c.form) {
    case Form::Iso7816: return kestrel::buildSingleRequest(1, u, n, kFrame, kPid);
    case Form::Spi: return kestrel::buildSingleRequest(2, u, n, kFrame, kPid);
    case Form::Ext: return kestrel::buildSingleRequest(3, u, n, kFrame, kPid);
    case Form::Generic: return kestrel::buildMultiRWRequest(u, n, kFrame, kPid);
    case Form::SG2280: return kestrel::buildSG2280Request(u, n, kFrame, kPid);
    case Form::WXT: return kestrel::buildWXTRequest(u, n, kFrame, kPid);
  }
  // Reached only for a form outside the enumeration. The empty result then mismatches any image.
  return {};
}

// Reports the first differing byte as decimal values. If the shorter vector is a prefix of the
// longer one, it reports both lengths instead.
std::string firstDifference(const Bytes& got, const Bytes& want) {
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
    if (got[i] != want[i])
      return "byte " + std::to_string(i) + ": " + std::to_string(got[i]) + " instead of " + std::to_string(want[i]);
  return "lengths " + std::to_string(got.size()) + " and " + std::to_string(want.size());
}

class Layout : public ::testing::TestWithParam<Case> {};

TEST_P(Layout, EncoderWritesTheHandWrittenImage) {
  const Case& c = GetParam();
  Bytes want = image(c), got = encode(c);
  EXPECT_EQ(got, want) << firstDifference(got, want);
}

// Each case is named after its table entry, so a failure points straight at the image that
// differs.
INSTANTIATE_TEST_SUITE_P(Forms, Layout, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
