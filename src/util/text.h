// Small text helpers shared by every subsystem.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwell::util {

// Double-quoted, with control characters, quotes, backslashes and invalid
// UTF-8 escaped; printable characters (UTF-8 included) kept as they are.
std::string quote(std::string_view s);

// ASCII-only letter-case-insensitive equality, as HTTP header names compare.
// Inline: every relayed header is compared against a dozen names, and most
// comparisons end at the length.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Whether `s` holds CR, LF or NUL: bytes that would break an HTTP/1 line.
inline bool hasLineBreakOrNul(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

// The characters of an HTTP token (method, header field name).
inline bool isTokenChar(unsigned char c) {
  static constexpr auto kTable = [] {
    std::array<bool, 256> t{};
    for (int i = '0'; i <= '9'; ++i) t[std::size_t(i)] = true;
    for (int i = 'a'; i <= 'z'; ++i) t[std::size_t(i)] = t[std::size_t(i - 32)] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  return kTable[c];
}

inline bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace tarnwell::util
