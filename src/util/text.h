// Small text helpers shared by every subsystem.
#pragma once

#include <boost/system/error_code.hpp>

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

// ASCII letters to lower case; every other byte stays (HTTP names, DNS names).
inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
inline void asciiLowerInPlace(std::string& s) {
  for (char& c : s) c = asciiLower(c);
}
inline std::string asciiLower(std::string_view s) {
  std::string out(s);
  asciiLowerInPlace(out);
  return out;
}

// `s` without the bytes of `set` at either end; by default HTTP's optional
// white space (blanks and tabs).
inline std::string_view trimOws(std::string_view s, std::string_view set = " \t") {
  auto b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(set) - b + 1);
}

// Calls f(element) for each element of a comma-separated list, trimmed of
// `set`; empty elements are skipped.
template <class F>
void forEachListElement(std::string_view list, F&& f, std::string_view set = " \t") {
  for (;;) {
    auto comma = list.find(',');
    auto el = trimOws(list.substr(0, comma), set);
    if (!el.empty()) f(el);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// Whether a comma-separated list names `token`, letter case ignored.
inline bool listsToken(std::string_view list, std::string_view token) {
  bool found = false;
  forEachListElement(list, [&](std::string_view el) { found = found || iequals(el, token); });
  return found;
}

// An I/O error as log lines print it: the end of a stream (a TLS stream cut
// without close_notify included) as "EOF", system errors in the C locale's
// lower-case words, anything else as its category words it.
std::string errorText(const boost::system::error_code& ec);
// Whether a read error is only the normal end of the stream.
bool isEndOfStream(const boost::system::error_code& ec);

inline bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace tarnwell::util
