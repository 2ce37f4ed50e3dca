// Duration texts such as "30s", "1h30m", "1.5h", "-10s", "500ms".
#pragma once

#include "util/result.h"

#include <chrono>
#include <string_view>

namespace tarnwell::util {

// An optional sign, then "0" or one or more <number><unit> terms; units ns,
// us, µs, μs, ms, s, m, h. Fractions are cut to whole nanoseconds. Fails on
// anything else, and when the sum does not fit a signed 64-bit nanosecond count.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace tarnwell::util
