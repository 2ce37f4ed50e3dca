#include "proxy/match_rule.h"
#include "proxy/routes.h"

#include <gtest/gtest.h>

namespace tarnwell::proxy {
namespace {

// The target the request path picks for `hostValue`, through the routing
// table it uses; "" for DIRECT. The tables name targets by a token, which
// the table is given as the path of a URL and read back from.
std::string matchRuleIn(std::string_view hostValue, config::Config c, const dnssync::DomainSet& api) {
  constexpr std::string_view kPrefix = "http://target.lan/";
  auto asUrl = [&](std::string& t) {
    if (!t.empty()) t = std::string(kPrefix) + t;
  };
  for (auto& rule : c.Rules) asUrl(rule.Target);
  asUrl(c.Proxy);
  asUrl(c.VorlaAPITarget);
  Routes routes(std::make_shared<const config::Config>(std::move(c)));
  const Route* route = routes.match(normalizeHost(hostValue), api);
  if (!route) return "";
  const auto& logged = route->forClient(false).Logged;
  EXPECT_TRUE(logged && logged->starts_with(kPrefix));
  return logged ? logged->substr(kPrefix.size()) : "?";
}

config::Config exampleConfig(std::string proxy) {
  config::Config c;
  c.Proxy = std::move(proxy);
  c.Rules = {
      {"*.home.lan", ""},        // 1
      {"*.lan", "T1"},           // 2
      {"nas.home.lan", "T2"},    // 3
      {"printer.office", ""},    // 4
      {"printer.office", "T5"},  // 5
      {"files.office", "T6"},    // 6
  };
  return c;
}

TEST(MatchRule, PrecedenceTable) {
  const dnssync::DomainSet none;
  const dnssync::DomainSet files{"files.office"};
  struct Case {
    std::string host;
    const dnssync::DomainSet* api;
    std::string want;  // with Proxy = "P"
  };
  const Case cases[] = {
      {"nas.home.lan", &none, "P"},      // first wildcard, empty target: fallback; rule 3 not reached
      {"a.b.home.lan", &none, "P"},
      {".home.lan", &none, "P"},         // the suffix itself matches
      {"home.lan", &none, "T1"},
      {"media.lan", &none, "T1"},
      {"lan", &none, "P"},
      {"files.office", &none, "T6"},
      {"files.office", &files, "P"},     // API set beats exact rules
      {"printer.office", &none, "P"},    // first exact rule decides, even empty
      {"FILES.office", &none, "P"},      // case-sensitive
      {"NAS.LAN", &none, "P"},
      {"files.office:8080", &none, "T6"},  // port never matches
      {"media.lan:80", &none, "T1"},
      {"nas.lan.", &none, "P"},          // trailing dot is kept
      {"[::1]:443", &none, "P"},         // cut at the first colon: "["
      {"", &none, "P"},
      {" \tfiles.office\r\n", &none, "T6"},
      {"\u3000files.office\u00a0", &none, "T6"},
      {"\u2028files.office\u205f\u1680", &none, "T6"},
      {"files\u3000office", &none, "P"},  // inside the name it stays
      {"\xe3\x80" "files.office", &none, "P"},  // a broken sequence is not white space
  };
  for (const auto& c : cases) {
    const auto cfg = exampleConfig("P");
    EXPECT_EQ(matchRuleIn(c.host, cfg, *c.api), c.want) << "host " << c.host;
    // with no fallback at all every P becomes "no target"
    const auto bare = exampleConfig("");
    EXPECT_EQ(matchRuleIn(c.host, bare, *c.api), c.want == "P" ? "" : c.want) << "host " << c.host;
  }
}

TEST(MatchRule, FallbackPrefersApiTargetAndSpecialRuleHosts) {
  config::Config c;
  c.VorlaAPITarget = "V";
  c.Proxy = "P";
  c.Rules = {{"*.", "DOT"}, {"", "EMPTY"}, {"[", "BRACKET"}, {" spaced.lan ", "S"}, {"*", "STAR"}, {"a:b", "COLON"}};
  const dnssync::DomainSet none;
  struct Case { std::string host, want; };
  const Case cases[] = {
      {"x.lan.", "DOT"},    // "*." matches every host ending in a full stop
      {".", "DOT"},
      {"", "EMPTY"},        // an empty host matches an exact rule with an empty host
      {"[::1]:80", "BRACKET"},
      {"spaced.lan", "V"},  // blanks in a rule host are part of it
      {"*", "STAR"},        // a lone asterisk is an exact rule
      {"a.star", "V"},
      {"a:b", "V"},         // a rule host with a colon never matches
  };
  for (const auto& k : cases) EXPECT_EQ(matchRuleIn(k.host, c, none), k.want) << k.host;

  c.Rules.clear();
  EXPECT_EQ(matchRuleIn("anything", c, none), "V");
  c.VorlaAPITarget.clear();
  EXPECT_EQ(matchRuleIn("anything", c, none), "P");
}

TEST(MatchRule, EarliestWildcardWinsOverLongerSuffixAndApiSet) {
  config::Config c;
  c.Proxy = "P";
  c.Rules = {{"a.home.lan", "EXACT"}, {"*.lan", "LAN"}, {"*.home.lan", "HOME"}};
  const dnssync::DomainSet api{"a.home.lan"};
  EXPECT_EQ(matchRuleIn("a.home.lan", c, api), "LAN");
}

TEST(MatchRule, NormalizeHost) {
  EXPECT_EQ(normalizeHost("nas.lan:80"), "nas.lan");
  EXPECT_EQ(normalizeHost("  nas.lan \t:80"), "nas.lan");
  EXPECT_EQ(normalizeHost("\u2000\u200a"), "");
  EXPECT_EQ(normalizeHost(":80"), "");
}

}  // namespace
}  // namespace tarnwell::proxy
