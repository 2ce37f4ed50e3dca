#include "proxy/direct/addr_order.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnwell::proxy {
namespace {

namespace ip = boost::asio::ip;
using Bytes16 = std::array<std::uint8_t, 16>;

// Every address as 16 bytes; IPv4 in its IPv4-mapped form, as the policy
// table expects.
Bytes16 asV6Bytes(const ip::address& a) {
  if (a.is_v4()) return ip::make_address_v6(ip::v4_mapped, a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

bool isV4(const ip::address& a) {
  return a.is_v4() || a.to_v6().is_v4_mapped();
}

bool prefixMatch(const Bytes16& b, const Bytes16& prefix, int bits) {
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8, bit = 7 - i % 8;
    if (((b[byte] >> bit) & 1) != ((prefix[byte] >> bit) & 1)) return false;
  }
  return true;
}

struct Policy {
  Bytes16 Prefix;
  int Bits;
  int Precedence;
  int Label;
};

// RFC 6724 section 2.1, longest prefix first so the first match wins.
const std::array<Policy, 9>& policyTable() {
  static const std::array<Policy, 9> table = {{
      {Bytes16{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, 50, 0},   // ::1/128
      {Bytes16{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, 35, 4},          // ::ffff:0:0/96
      {Bytes16{}, 96, 1, 3},                                                   // ::/96
      {Bytes16{0x20, 0x01}, 32, 5, 5},                                         // 2001::/32
      {Bytes16{0x20, 0x02}, 16, 30, 2},                                        // 2002::/16
      {Bytes16{0x3f, 0xfe}, 16, 1, 12},                                        // 3ffe::/16
      {Bytes16{0xfe, 0xc0}, 10, 1, 11},                                        // fec0::/10
      {Bytes16{0xfc}, 7, 3, 13},                                               // fc00::/7
      {Bytes16{}, 0, 40, 1},                                                   // ::/0
  }};
  return table;
}

const Policy& policyOf(const ip::address& a) {
  const Bytes16 b = asV6Bytes(a);
  for (const auto& p : policyTable())
    if (prefixMatch(b, p.Prefix, p.Bits)) return p;
  return policyTable().back();
}

constexpr int scopeLinkLocal = 0x2;
constexpr int scopeSiteLocal = 0x5;
constexpr int scopeGlobal = 0xe;

// RFC 6724 section 3.1 (IPv6) and 3.2 (IPv4: loopback and autoconfiguration
// addresses are link-local, everything else global).
int scopeOf(const ip::address& a) {
  const Bytes16 b = asV6Bytes(a);
  if (isV4(a)) {
    if (b[12] == 127 || (b[12] == 169 && b[13] == 254)) return scopeLinkLocal;
    return scopeGlobal;
  }
  if (b[0] == 0xff) return b[1] & 0x0f;  // multicast carries its scope
  if (a.to_v6().is_loopback()) return scopeLinkLocal;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return scopeLinkLocal;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return scopeSiteLocal;
  return scopeGlobal;
}

int commonPrefixLen(const Bytes16& a, const Bytes16& b, int limit) {
  int n = 0;
  while (n < limit) {
    const int byte = n / 8, bit = 7 - n % 8;
    if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) break;
    ++n;
  }
  return n;
}

struct Attrs {
  bool Usable;
  int DestScope, SourceScope;
  int DestLabel, SourceLabel;
  int DestPrecedence;
  bool V6;
  int MatchLen;
};

Attrs attrsOf(const SortCandidate& c) {
  Attrs at{};
  at.Usable = c.Source.has_value();
  at.DestScope = scopeOf(c.Dest);
  at.DestLabel = policyOf(c.Dest).Label;
  at.DestPrecedence = policyOf(c.Dest).Precedence;
  at.V6 = !isV4(c.Dest);
  if (at.Usable) {
    at.SourceScope = scopeOf(*c.Source);
    at.SourceLabel = policyOf(*c.Source).Label;
    // Rule 9 counts bits only up to the end of the source's prefix; the
    // prefix length is not known here, so the usual /64 of an IPv6 link.
    if (at.V6 && !isV4(*c.Source)) at.MatchLen = commonPrefixLen(asV6Bytes(c.Dest), asV6Bytes(*c.Source), 64);
  }
  return at;
}

// True when `a` is preferred over `b`.
bool prefer(const Attrs& a, const Attrs& b) {
  // Rule 1: avoid unusable destinations.
  if (a.Usable != b.Usable) return a.Usable;
  if (!a.Usable) return false;
  // Rule 2: prefer matching scope.
  const bool sa = a.DestScope == a.SourceScope, sb = b.DestScope == b.SourceScope;
  if (sa != sb) return sa;
  // Rules 3, 4 and 7 need address state the kernel does not report to a
  // connected socket (deprecated, home, native); they leave the order alone.
  // Rule 5: prefer matching label.
  const bool la = a.DestLabel == a.SourceLabel, lb = b.DestLabel == b.SourceLabel;
  if (la != lb) return la;
  // Rule 6: prefer higher precedence.
  if (a.DestPrecedence != b.DestPrecedence) return a.DestPrecedence > b.DestPrecedence;
  // Rule 8: prefer smaller scope.
  if (a.DestScope != b.DestScope) return a.DestScope < b.DestScope;
  // Rule 9: longest matching prefix, IPv6 only: for IPv4 it would undo the
  // server's round-robin order on nothing better than address similarity.
  if (a.V6 && b.V6 && a.MatchLen != b.MatchLen) return a.MatchLen > b.MatchLen;
  // Rule 10: leave the order unchanged.
  return false;
}

}  // namespace

std::string addressText(const ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_string();
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  const auto b = v6.to_bytes();
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = (unsigned(b[2 * i]) << 8) | b[2 * i + 1];
  // The first longest run of zero groups, if it is at least two long.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) { bestStart = i; bestLen = j - i; }
    i = j;
  }
  if (bestLen < 2) bestStart = -1;
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

void sortByRfc6724(std::vector<SortCandidate>& candidates) {
  if (candidates.size() < 2) return;
  std::vector<Attrs> attrs;
  attrs.reserve(candidates.size());
  for (const auto& c : candidates) attrs.push_back(attrsOf(c));
  std::vector<std::size_t> order(candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return prefer(attrs[x], attrs[y]); });
  std::vector<SortCandidate> sorted;
  sorted.reserve(candidates.size());
  for (const std::size_t i : order) sorted.push_back(std::move(candidates[i]));
  candidates = std::move(sorted);
}

std::optional<ip::address> sourceAddressFor(const ip::address& dest) {
  // A plain socket: connect on UDP only picks a route, nothing is sent and
  // nothing blocks.
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = 0;
  if (dest.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = family = AF_INET;
    sin->sin_port = htons(9);
    const auto b = dest.to_v4().to_bytes();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    len = sizeof *sin;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = family = AF_INET6;
    sin6->sin6_port = htons(9);
    const auto b = dest.to_v6().to_bytes();
    std::memcpy(&sin6->sin6_addr, b.data(), 16);
    sin6->sin6_scope_id = static_cast<std::uint32_t>(dest.to_v6().scope_id());
    len = sizeof *sin6;
  }
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<ip::address> result;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    sockaddr_storage local{};
    socklen_t llen = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0) {
      if (local.ss_family == AF_INET) {
        ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, 4);
        result = ip::address_v4(b);
      } else if (local.ss_family == AF_INET6) {
        ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, 16);
        result = ip::address_v6(b);
      }
    }
  }
  ::close(fd);
  return result;
}

std::vector<std::string> orderedAddressTexts(const std::vector<ip::address>& dests) {
  std::vector<SortCandidate> cands;
  cands.reserve(dests.size());
  for (const auto& d : dests)
    cands.push_back({d, dests.size() > 1 ? sourceAddressFor(d) : std::nullopt});
  sortByRfc6724(cands);
  std::vector<std::string> out;
  out.reserve(cands.size());
  for (const auto& c : cands) out.push_back(addressText(c.Dest));
  return out;
}

}  // namespace tarnwell::proxy
