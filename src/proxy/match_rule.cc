#include "proxy/match_rule.h"

namespace tarnwell::proxy {
namespace {

// Length of a Unicode White_Space character encoded at the front of s, or 0.
size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (b(0)) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
      return 1;
    case 0xC2:  // U+0085, U+00A0
      return s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
      return s.size() >= 3 && b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (s.size() < 3) return 0;
      if (b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) && b(2) >= 0x80) return 3;
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
    case 0xE3:  // U+3000
      return s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Length of a White_Space character encoded at the end of s, or 0.
size_t trailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (leadingSpace(tail) == n) return n;
  }
  return 0;
}

bool isWildcard(std::string_view ruleHost) { return ruleHost.size() >= 2 && ruleHost[0] == '*' && ruleHost[1] == '.'; }

}  // namespace

std::string_view normalizeHost(std::string_view hostValue) {
  std::string_view host = hostValue.substr(0, hostValue.find(':'));
  while (size_t n = leadingSpace(host)) host.remove_prefix(n);
  while (size_t n = trailingSpace(host)) host.remove_suffix(n);
  return host;
}

const std::string& fallbackTarget(const config::Config& c) {
  return c.VorlaAPITarget.empty() ? c.Proxy : c.VorlaAPITarget;
}

std::size_t chooseRule(std::string_view host, const config::Config& c, const dnssync::DomainSet& api) {
  const std::size_t fallback = c.Rules.size();
  for (std::size_t i = 0; i < c.Rules.size(); ++i) {
    const auto& rule = c.Rules[i];
    if (!isWildcard(rule.Host)) continue;
    std::string_view suffix = std::string_view(rule.Host).substr(1);  // keeps the dot
    if (host.ends_with(suffix)) return rule.Target.empty() ? fallback : i;
  }
  if (api.find(host) != api.end()) return fallback;
  for (std::size_t i = 0; i < c.Rules.size(); ++i) {
    const auto& rule = c.Rules[i];
    if (isWildcard(rule.Host) || rule.Host != host) continue;
    if (!rule.Target.empty()) return i;
    break;  // the first exact rule decides, even with an empty target
  }
  return fallback;
}

}  // namespace tarnwell::proxy
