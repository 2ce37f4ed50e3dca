#include "util/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tarnwell::util {
namespace {

using std::chrono::nanoseconds;
constexpr int64_t kSec = 1000000000;

TEST(Duration, ParsesValidTexts) {
  const struct {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"30s", 30 * kSec},
      {"+30s", 30 * kSec},
      {"-10s", -10 * kSec},
      {"1h30m", 90 * 60 * kSec},
      {"1.5h", 90 * 60 * kSec},
      {"500ms", kSec / 2},
      {".5s", kSec / 2},
      {"5.s", 5 * kSec},
      {"5.0s", 5 * kSec},
      {"1ns", 1},
      {"1us", 1000},
      {"1\u00b5s", 1000},  // micro sign
      {"1\u03bcs", 1000},  // Greek small mu
      {"2m3s4ms5us6ns", (2 * 60 + 3) * kSec + 4000000 + 5000 + 6},
      {"1s1s", 2 * kSec},  // terms add up, repeats included
      {"1.0000000019s", kSec + 1},  // the remainder is dropped, not rounded
      {"0.9999999999s", kSec - 1},
      {"1.999ns", 1},
      {"0.3333333333333333333333333333333333h", 1200 * kSec - 1},
      {"007s", 7 * kSec},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseDuration(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->count(), c.ns);
  }
}

TEST(Duration, RejectsInvalidTexts) {
  const char* cases[] = {
      "", "+", "-", "30", "1 h", " 1h", "1h ", "30S", "1H", "1.5", ".", ".s", "s", "-s",
      "1x", "1hh", "1h-5m", "1h+5m", "1e3s", "00", "--1s", "+-1s", "1,5s", "1.2.3s",
      "1\u00b5", "\u00b5s",
      "9223372036854775808ns",           // one past the largest
      "-9223372036854775809ns",          // one past the smallest
      "2562048h",                         // the hours alone overflow
      "2562047h47m16.854775808s",        // overflow through the fraction
      "99999999999999999999999ns",       // overflow while reading digits
      "5000000h5000000h",                 // each term fits, the sum does not
      "9223372036854775808ns9223372036854775808ns5s",  // the sum of two 2^63 terms wraps to 0
      "-9223372036854775808ns1ns",        // the negative limit, then one more
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto r = parseDuration(c);
    EXPECT_FALSE(r.has_value()) << r->count();
  }
}

TEST(Duration, ErrorNamesTheText) {
  auto r = parseDuration("30S");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("\"30S\""), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace tarnwell::util
