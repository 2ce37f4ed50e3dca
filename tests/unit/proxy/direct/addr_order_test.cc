/*
 * Checks the text form of addresses, the RFC 6724 ordering of destinations, and the source address
 * found for a destination. The ordering rows are pairs of address texts that sorted() turns into
 * candidates, sorts and turns back into text. Sources are given in the rows, so the order does not
 * depend on the machine's network; only the last test looks up a real one.
 */
#include "proxy/direct/addr_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwell::proxy {
namespace {

namespace ip = boost::asio::ip;

TEST(AddrOrder, TextForms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:DB8::A", "2001:db8::a"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},         // the longest run wins
      {"fe80:0:0:0:1:0:0:0", "fe80::1:0:0:0"},         // the first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:192.0.2.1", "192.0.2.1"},  // IPv4-mapped: the IPv4 text
      {"::102:304", "::102:304"},         // not mapped: plain hex groups
  };
  // The input is parsed first, so the result depends on the address and not on how it was spelled.
  for (const auto& c : cases) EXPECT_EQ(addressText(ip::make_address(c.in)), c.want) << c.in;
}

std::vector<std::string> sorted(std::vector<std::pair<const char*, const char*>> in) {
  std::vector<SortCandidate> cands;
  // An empty source text becomes nullopt, which marks a destination that cannot be reached. Other
  // text has to be valid, as make_address() throws on a bad address.
  for (auto [d, s] : in)
    cands.push_back({ip::make_address(d), *s ? std::optional(ip::make_address(s)) : std::nullopt});
  sortByRfc6724(cands);
  std::vector<std::string> out;
  for (const auto& c : cands) out.push_back(c.Dest.to_string());
  return out;
}

// Where a rule should act, the input is in the losing order, so a sort that did nothing would
// fail; the last two rows must stay as they are. In the prefix row, 2001:db8:3ffe::1 and its
// source share 40 bits, since 3ffe and 3f44 part after 8, while the other pair shares 126 and
// wins.
TEST(AddrOrder, DestinationSelectionTable) {
  using V = std::vector<std::string>;
  struct Case {
    const char* why;
    std::vector<std::pair<const char*, const char*>> in;  // destination, source ("" = none)
    V want;
  } cases[] = {
      {"global IPv6 over IPv4 (precedence)",
       {{"198.51.100.121", "198.51.100.117"}, {"2001:db8:1::1", "2001:db8:1::2"}},
       V{"2001:db8:1::1", "198.51.100.121"}},
      {"no IPv6 route: unusable destination last",
       {{"2001:db8:1::1", ""}, {"198.51.100.121", "198.51.100.117"}},
       V{"198.51.100.121", "2001:db8:1::1"}},
      {"matching scope: IPv6 source only link-local",
       {{"2001:db8:1::1", "fe80::1"}, {"198.51.100.121", "198.51.100.117"}},
       V{"198.51.100.121", "2001:db8:1::1"}},
      {"matching scope: IPv4 source link-local",
       {{"198.51.100.121", "169.254.13.78"}, {"2001:db8:1::1", "2001:db8:1::2"}},
       V{"2001:db8:1::1", "198.51.100.121"}},
      {"smaller scope",
       {{"2001:db8:1::1", "2001:db8:1::2"}, {"fe80::1", "fe80::2"}},
       V{"fe80::1", "2001:db8:1::1"}},
      {"longest matching prefix",
       {{"2001:db8:3ffe::1", "2001:db8:3f44::2"}, {"2001:db8:1::1", "2001:db8:1::2"}},
       V{"2001:db8:1::1", "2001:db8:3ffe::1"}},
      {"matching label (6to4 source)",
       {{"2001:db8:1::1", "2002:c633:6401::2"}, {"2002:c633:6401::1", "2002:c633:6401::2"}},
       V{"2002:c633:6401::1", "2001:db8:1::1"}},
      {"higher precedence over 6to4",
       {{"2002:c633:6401::1", "2002:c633:6401::2"}, {"2001:db8:1::1", "2001:db8:1::2"}},
       V{"2001:db8:1::1", "2002:c633:6401::1"}},
      {"loopback IPv6 over loopback IPv4",
       {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}},
       V{"::1", "127.0.0.1"}},
      {"ULA below IPv4",
       {{"fd00::1", "fd00::2"}, {"192.0.2.1", "192.0.2.2"}},
       V{"192.0.2.1", "fd00::1"}},
      {"IPv4 keeps the server's order (stable, no prefix rule)",
       {{"203.0.113.9", "192.0.2.2"}, {"192.0.2.1", "192.0.2.2"}, {"198.51.100.1", "192.0.2.2"}},
       V{"203.0.113.9", "192.0.2.1", "198.51.100.1"}},
      {"all unusable: unchanged",
       {{"2001:db8::2", ""}, {"2001:db8::1", ""}},
       V{"2001:db8::2", "2001:db8::1"}},
  };
  for (auto& c : cases) EXPECT_EQ(sorted(c.in), c.want) << c.why;
}

TEST(AddrOrder, LoopbackSourcesFromTheKernel) {
  auto src = sourceAddressFor(ip::make_address("127.0.0.1"));
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(src);
  EXPECT_TRUE(src->is_v4() && src->to_v4().is_loopback());
  // Link-local without a zone cannot be connected to.
  EXPECT_FALSE(sourceAddressFor(ip::make_address("fe80::1")));
}

}  // namespace
}  // namespace tarnwell::proxy
