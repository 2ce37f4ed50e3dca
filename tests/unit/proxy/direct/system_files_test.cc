/*
 * Checks the parsers for hosts, resolv.conf and nsswitch.conf text, and the cache that keeps a
 * parsed file. The parser tests pass the text in as a string, for resolv.conf together with the
 * host name, so no system file is opened. The cache tests write temporary files and pass the time
 * in as an argument, so that intervals go by without waiting. The two meet at a missing file: the
 * cache parses it as empty text, for which the parsers give their defaults.
 */
#include "proxy/direct/system_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tarnwell::proxy {
namespace {

using V = std::vector<std::string>;

TEST(HostsFile, NamesMatchWithoutCaseOrTrailingDot) {
  // Refused lines are skipped without spoiling the rest: an address out of range, one with a
  // leading zero, an IPv4 address with a zone, and an address without a name.
  const auto t = parseHosts(
      "# comment line\n"
      "10.0.0.1   Multi.Example  alias\n"
      "  10.0.0.2\tmulti.example # trailing comment\n"
      "fe80::1%eth0 multi.example.\n"
      "2001:DB8:0:0::7 multi.example\n"
      "::ffff:192.0.2.9 mapped.example\n"
      "999.0.0.1 bad.example\n"
      "10.0.0.3\n"
      "010.0.0.4 bad.example\n"
      "1.2.3.4%eth0 bad.example\r\n");
  // Addresses come back in file order and in canonical text: 2001:DB8:0:0::7 turns into
  // 2001:db8::7, and below, a mapped address turns into plain IPv4.
  EXPECT_EQ(hostsAddresses(t, "multi.example"), (V{"10.0.0.1", "10.0.0.2", "fe80::1%eth0", "2001:db8::7"}));
  EXPECT_EQ(hostsAddresses(t, "MULTI.EXAMPLE."), hostsAddresses(t, "multi.example"));
  EXPECT_EQ(hostsAddresses(t, "ALIAS"), V{"10.0.0.1"});
  EXPECT_EQ(hostsAddresses(t, "mapped.example"), V{"192.0.2.9"});
  EXPECT_TRUE(hostsAddresses(t, "bad.example").empty());
  // One trailing dot is dropped from a name, not two.
  EXPECT_TRUE(hostsAddresses(t, "multi.example..").empty());
  EXPECT_TRUE(hostsAddresses(t, "").empty());
  EXPECT_TRUE(hostsAddresses(t, "trailing").empty());
}

// Without a search line the list comes from the host name, by cutting it after the first dot:
// router.lan.example gives lan.example. A name with nothing after the dot, or with no dot, gives
// an empty list.
TEST(ResolvConfFile, DefaultsWithoutAFile) {
  const auto c = parseResolvConf("", "router.lan.example");
  EXPECT_EQ(c.Servers, (V{"127.0.0.1:53", "[::1]:53"}));
  EXPECT_EQ(c.Search, V{"lan.example."});
  EXPECT_EQ(c.Ndots, 1);
  EXPECT_EQ(c.Timeout, std::chrono::seconds(5));
  EXPECT_EQ(c.Attempts, 2);
  EXPECT_FALSE(c.Rotate || c.SingleRequest || c.UseTcp);
  EXPECT_TRUE(parseResolvConf("", "router").Search.empty());
  EXPECT_TRUE(parseResolvConf("", "router.").Search.empty());
}

TEST(ResolvConfFile, KeywordsAndOptions) {
  const auto c = parseResolvConf(
      "; comment\n"
      "# comment\n"
      "nameserver 192.0.2.1\n"
      "nameserver bogus\n"
      "nameserver 2001:db8::53\n"
      "nameserver fe80::1%eth0\n"
      "nameserver 192.0.2.4\n"
      "domain ignored.example\n"
      "search a.example b.example. .\n"
      "options ndots:3 timeout:2 attempts:4\n"
      "options rotate single-request-reopen use-vc edns0 ndots:x\n",
      "host.other.example");
  EXPECT_EQ(c.Servers, (V{"192.0.2.1:53", "[2001:db8::53]:53", "[fe80::1%eth0]:53"}));
  EXPECT_EQ(c.Search, (V{"a.example.", "b.example."}));
  EXPECT_EQ(c.Ndots, 3);
  EXPECT_EQ(c.Timeout, std::chrono::seconds(2));
  EXPECT_EQ(c.Attempts, 4);
  EXPECT_TRUE(c.Rotate && c.SingleRequest && c.UseTcp);
}

// Numbers are pulled into range: ndots 0 to 15, timeout 1 to 30, attempts 1 to 5. Text that is no
// number leaves the default, so attempts:x gives 2.
TEST(ResolvConfFile, OptionBounds) {
  struct Case {
    const char* text;
    int ndots, timeout, attempts;
  } cases[] = {
      {"options ndots:0 timeout:0 attempts:0", 0, 1, 1},
      {"options ndots:40 timeout:1000 attempts:99", 15, 30, 5},
      {"options ndots:-1 timeout:-3 attempts:x", 0, 1, 2},
  };
  for (const auto& k : cases) {
    const auto c = parseResolvConf(k.text, "");
    EXPECT_EQ(c.Ndots, k.ndots) << k.text;
    EXPECT_EQ(c.Timeout.count(), k.timeout) << k.text;
    EXPECT_EQ(c.Attempts, k.attempts) << k.text;
  }
  // "domain" and "search" replace each other, the last line wins.
  EXPECT_EQ(parseResolvConf("search a b\ndomain c\n", "x.d").Search, V{"c."});
  // "search ." alone: no search list, not even the host's domain.
  EXPECT_TRUE(parseResolvConf("search .\n", "x.d").Search.empty());
}

// The first hosts line decides and bracketed actions are passed over. Both rows with an unknown
// source give FilesDns, so `dns myhostname` does not come out as Dns.
TEST(NsswitchFile, HostsLineOrder) {
  struct Case {
    const char* text;
    HostsOrder want;
  } cases[] = {
      {"", HostsOrder::FilesDns},
      {"passwd: files\n", HostsOrder::FilesDns},
      {"hosts: files dns\n", HostsOrder::FilesDns},
      {"hosts:   dns files # comment\n", HostsOrder::DnsFiles},
      {"hosts: files\n", HostsOrder::Files},
      {"hosts: dns\n", HostsOrder::Dns},
      {"hosts:dns\n", HostsOrder::Dns},
      {"hosts: dns [NOTFOUND=return] files\n", HostsOrder::DnsFiles},
      {"hosts: files mdns4_minimal [NOTFOUND=return] dns\n", HostsOrder::FilesDns},
      {"hosts: dns myhostname\n", HostsOrder::FilesDns},
      {"#hosts: dns\nhosts: files\nhosts: dns\n", HostsOrder::Files},
      {"hosts:\n", HostsOrder::FilesDns},
  };
  for (const auto& c : cases) EXPECT_EQ(parseNsswitchHosts(c.text), c.want) << c.text;
}

TEST(FileCache, RereadsOnlyAfterTheIntervalAndOnChange) {
  const auto dir = std::filesystem::temp_directory_path() / ("tarnwell-cache-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "f").string();
  auto write = [&](const char* s) { std::ofstream(path, std::ios::trunc) << s; };
  int parses = 0;
  FileCache<std::string> cache([&](const std::string& text) {
    ++parses;
    return text;
  });
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  write("one");
  EXPECT_EQ(*cache.get(path, t0), "one");
  write("two!");
  EXPECT_EQ(*cache.get(path, t0 + std::chrono::seconds(4)), "one");  // not tested yet
  // The file is looked at again once 5 seconds have passed, 4 being too few. The look at 11
  // seconds finds no change and parses nothing, which leaves `parses` at 2.
  EXPECT_EQ(*cache.get(path, t0 + std::chrono::seconds(5)), "two!");
  EXPECT_EQ(*cache.get(path, t0 + std::chrono::seconds(11)), "two!");  // unchanged: not re-read
  EXPECT_EQ(parses, 2);
  std::filesystem::remove(path);
  EXPECT_EQ(*cache.get(path, t0 + std::chrono::seconds(16)), "");  // gone: parsed as empty
  std::filesystem::remove_all(dir);
}

// A reload must not alter or free what an earlier get() returned, so a caller can go on using
// `held` while others already see the new text.
TEST(FileCache, OldSnapshotOutlivesAReload) {
  const auto dir = std::filesystem::temp_directory_path() / ("tarnwell-cache2-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "f").string();
  FileCache<std::string> cache([](const std::string& text) { return text; });
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::ofstream(path) << "old";
  auto held = cache.get(path, t0);
  std::ofstream(path, std::ios::trunc) << "newer";
  auto fresh = cache.get(path, t0 + std::chrono::seconds(6));
  EXPECT_EQ(*held, "old");
  EXPECT_EQ(*fresh, "newer");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnwell::proxy
