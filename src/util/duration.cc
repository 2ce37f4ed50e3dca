#include "util/duration.h"

#include "util/text.h"

#include <cstdint>

namespace tarnwell::util {
namespace {

constexpr uint64_t kLimit = uint64_t(1) << 63;  // |INT64_MIN|

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit, or 0 for a text that is no unit.
uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return uint64_t(60) * 1000 * 1000 * 1000;
  if (u == "h") return uint64_t(3600) * 1000 * 1000 * 1000;
  return 0;
}

Error invalid(std::string_view text) { return Error("invalid duration " + quote(text)); }

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid(text);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid(text);

    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (whole > kLimit / 10) return Error("duration out of range " + quote(text));
      whole = whole * 10 + uint64_t(s[i] - '0');
      if (whole > kLimit) return Error("duration out of range " + quote(text));
    }
    bool digitsBefore = i > 0;
    std::string_view fraction;
    if (i < s.size() && s[i] == '.') {
      size_t start = ++i;
      while (i < s.size() && isDigit(s[i])) ++i;
      fraction = s.substr(start, i - start);
    }
    if (!digitsBefore && fraction.empty()) return invalid(text);  // a lone "."
    s.remove_prefix(i);

    size_t n = 0;
    while (n < s.size() && s[n] != '.' && !isDigit(s[n])) ++n;
    if (n == 0) return Error("missing unit in duration " + quote(text));
    uint64_t unit = unitNanos(s.substr(0, n));
    if (unit == 0) return Error("unknown unit " + quote(s.substr(0, n)) + " in duration " + quote(text));
    s.remove_prefix(n);

    if (whole > kLimit / unit) return Error("duration out of range " + quote(text));
    uint64_t term = whole * unit;
    // floor(0.d1d2...dk * unit), exactly: fold the digits in from the last one;
    // flooring at each step gives the same result as flooring once.
    uint64_t part = 0;
    for (size_t k = fraction.size(); k-- > 0;) part = (uint64_t(fraction[k] - '0') * unit + part) / 10;
    term += part;
    // Both are at most 2^63, so their sum could wrap a 64-bit count: compare first.
    if (term > kLimit || term > kLimit - total) return Error("duration out of range " + quote(text));
    total += term;
  }
  if (negative) return std::chrono::nanoseconds(total == kLimit ? INT64_MIN : -int64_t(total));
  if (total == kLimit) return Error("duration out of range " + quote(text));
  return std::chrono::nanoseconds(int64_t(total));
}

}  // namespace tarnwell::util
