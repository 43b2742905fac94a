/*
 * Checks the text durationString gives for a nanosecond count against a table that covers each
 * unit, the steps between units, fractions, negative values and both ends of int64_t.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "cmd/main/report.h"

namespace geotrace {
namespace {

struct DurationCase {
  int64_t nanoseconds;
  const char* text;
};

// Trailing zeros of a fraction are dropped, while smaller units stay once a larger one appears:
// 61'500'000'000 gives "1m1.5s" and 3'600'000'000'000 gives "1h0m0s". The minimum's magnitude
// doesn't fit int64_t, so negating it as a signed value would overflow.
TEST(DurationString, MatchesEveryUnitAndBoundary) {
  const DurationCase cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\xC2\xB5s"},
      {1'230, "1.23\xC2\xB5s"},
      {999'999, "999.999\xC2\xB5s"},
      {1'000'000, "1ms"},
      {1'000'500, "1.0005ms"},
      {1'500'000, "1.5ms"},
      {12'345'678, "12.345678ms"},
      {500'000'000, "500ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {59'999'999'999, "59.999999999s"},
      {60'000'000'000, "1m0s"},
      {60'500'000'000, "1m0.5s"},
      {61'500'000'000, "1m1.5s"},
      {120'000'000'000, "2m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'600'000'000'001, "1h0m0.000000001s"},
      {86'400'000'000'000, "24h0m0s"},
      {-1'000, "-1\xC2\xB5s"},
      {-1'500'000, "-1.5ms"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const DurationCase& c : cases) {
    EXPECT_EQ(durationString(c.nanoseconds), c.text) << "for " << c.nanoseconds << " ns";
  }
}

}  // namespace
}  // namespace geotrace
