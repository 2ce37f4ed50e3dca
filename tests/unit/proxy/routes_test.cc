#include "proxy/routes.h"

#include <gtest/gtest.h>

namespace tarnwell::proxy {
namespace {

// What a route gives a client: the rule line's text, or "-" for none.
std::string logged(const Route* route, bool tls) {
  if (!route) return "DIRECT";
  const auto& t = route->forClient(tls);
  return t.Logged ? *t.Logged : "-";
}

TEST(Routes, EachTargetParsedForTlsAndPlainClients) {
  struct Case {
    std::string text;
    bool tls;
    std::string logged;  // "-": no rule line
    std::string authority;  // of the value
    bool valueTls;
    std::string peerName;
    std::string error;  // the value's error instead, from its start
  };
  const Case cases[] = {
      {"https://user:pw@nas.lan:5001/app", true, "https://nas.lan:5001/app", "nas.lan:5001", true, "nas.lan", ""},
      {"https://user:pw@nas.lan:5001/app", false, "http://nas.lan:5001/app", "nas.lan:5001", false, "", ""},
      {"HTTPS://[fd00::1]", true, "https://[fd00::1]", "[fd00::1]:443", true, "", ""},
      {"HTTPS://[fd00::1]", false, "http://[fd00::1]:80", "[fd00::1]:80", false, "", ""},
      {"http://user:secret@nas.lan:port", true, "-", "", false, "", "parse \"http://nas.lan:port\": "},
      {"ftp://nas.lan", false, "ftp://nas.lan", "", false, "", "unsupported protocol scheme \"ftp\""},
      // The error names the target as this kind of client reaches it.
      {"https://nas.lan:123456", true, "https://nas.lan:123456", "", false, "",
       "invalid port \"123456\" in target \"https://nas.lan:123456\""},
      {"https://nas.lan:123456", false, "http://nas.lan:123456", "", false, "",
       "invalid port \"123456\" in target \"http://nas.lan:123456\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + (c.tls ? " over TLS" : " plain"));
    RoutedTarget r = routedTarget(c.text, c.tls);
    EXPECT_EQ(r.Logged ? *r.Logged : "-", c.logged);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.Value);
      EXPECT_EQ(r.Value.error().Message.rfind(c.error, 0), 0u) << r.Value.error().Message;
      EXPECT_EQ(r.Value.error().Message.find("secret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(r.Value) << r.Value.error().Message;
    EXPECT_EQ(r.Value->Authority, c.authority);
    EXPECT_EQ(r.Value->Tls, c.valueTls);
    EXPECT_EQ(r.Value->PeerName, c.peerName);
    EXPECT_EQ(r.Value->Check, PeerCheck::None);
  }
}

TEST(Routes, RuleOrderFallbacksAndDirect) {
  config::Config c;
  c.Rules = {{"*.home.lan", ""}, {"nas.lan", "http://nas/"}, {"nas.lan", "http://second/"}, {"tv.lan", ""},
             {"*.lan", "http://lan/"}, {"media.office", "http://media/"}};
  c.VorlaAPITarget = "http://api/";
  c.Proxy = "http://proxy/";
  const dnssync::DomainSet api{"media.office"};
  const dnssync::DomainSet none;
  struct Case {
    std::string host;
    const dnssync::DomainSet* api;
    std::string want;
  };
  const Case cases[] = {
      {"a.home.lan", &none, "http://api/"},  // first wildcard, empty target
      {"nas.lan", &none, "http://lan/"},     // wildcards come first
      {"media.office", &none, "http://media/"},
      {"media.office", &api, "http://api/"},
      {"other.example", &none, "http://api/"},
  };
  Routes routes(std::make_shared<const config::Config>(c));
  for (const auto& k : cases) EXPECT_EQ(logged(routes.match(k.host, *k.api), false), k.want) << k.host;

  // The exact rules decide once no wildcard matches; with no fallback at
  // all, what would take it goes DIRECT.
  c.Rules.erase(c.Rules.begin() + 4);
  c.VorlaAPITarget.clear();
  c.Proxy.clear();
  Routes exact(std::make_shared<const config::Config>(c));
  EXPECT_EQ(logged(exact.match("nas.lan", none), true), "http://nas/");
  EXPECT_EQ(logged(exact.match("tv.lan", none), true), "DIRECT");
  EXPECT_EQ(logged(exact.match("a.home.lan", none), true), "DIRECT");
  EXPECT_EQ(logged(exact.match("media.office", api), true), "DIRECT");
}

// The table follows every published configuration and API set at once,
// also on a thread that read the ones before.
TEST(Routes, FollowTheRequestPathsSnapshots) {
  auto config = std::make_shared<config::Config>();
  config->Rules = {{"files.office", "http://files/"}};
  config->Proxy = "http://proxy/";
  config::publishConfig(config);
  dnssync::apiDomains().store(std::make_shared<const dnssync::DomainSet>());
  auto first = currentRoutes();
  EXPECT_EQ(logged(first->match("files.office", dnssync::currentApiDomains()), false), "http://files/");
  EXPECT_EQ(currentRoutes(), first);  // nothing new: the same table

  dnssync::apiDomains().store(std::make_shared<const dnssync::DomainSet>(dnssync::DomainSet{"files.office"}));
  EXPECT_EQ(logged(currentRoutes()->match("files.office", dnssync::currentApiDomains()), false), "http://proxy/");

  config::publishConfig(std::make_shared<const config::Config>());
  EXPECT_EQ(logged(currentRoutes()->match("files.office", dnssync::currentApiDomains()), false), "DIRECT");
  // A request that began before keeps its table whole.
  EXPECT_EQ(logged(first->match("other.office", dnssync::currentApiDomains()), false), "http://proxy/");
  dnssync::apiDomains().store(std::make_shared<const dnssync::DomainSet>());
}

}  // namespace
}  // namespace tarnwell::proxy
