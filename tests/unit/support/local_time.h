// A local-time instant built from its calendar fields, for time-stamp tests.
#pragma once

#include <chrono>
#include <ctime>

namespace tarnwell::test_support {

// The given local second plus `fraction`, which the formatted texts must drop.
inline std::chrono::system_clock::time_point localInstant(int y, int mo, int d, int h, int mi, int s,
                                                          std::chrono::milliseconds fraction = std::chrono::milliseconds(750)) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + fraction;
}

}  // namespace tarnwell::test_support
