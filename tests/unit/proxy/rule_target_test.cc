#include "proxy/rule_target.h"

#include <gtest/gtest.h>

namespace tarnwell::proxy {
namespace {

TEST(RuleTarget, DowngradeAndSerialiseTable) {
  struct Case {
    std::string_view In;
    bool Tls;
    std::string_view Target;
    std::string_view Logged;
  };
  const Case cases[] = {
      {"https://nas.lan", false, "http://nas.lan:80", "http://nas.lan:80"},
      {"https://nas.lan/", false, "http://nas.lan:80/", "http://nas.lan:80/"},
      {"https://nas.lan:443", false, "http://nas.lan:80", "http://nas.lan:80"},
      {"https://nas.lan:", false, "http://nas.lan:80", "http://nas.lan:80"},
      {"https://nas.lan:5001", false, "http://nas.lan:5001", "http://nas.lan:5001"},
      {"https://[fd00::1]:443", false, "http://[fd00::1]:80", "http://[fd00::1]:80"},
      {"https://[fd00::1]", false, "http://[fd00::1]:80", "http://[fd00::1]:80"},
      {"HTTPS://nas.lan", false, "http://nas.lan:80", "http://nas.lan:80"},
      {"HTTPS://nas.lan", true, "https://nas.lan", "https://nas.lan"},
      {"https://nas.lan:443", true, "https://nas.lan:443", "https://nas.lan:443"},
      {"http://nas.lan:8080/app", false, "http://nas.lan:8080/app", "http://nas.lan:8080/app"},
      {"https://nas.lan/app", false, "http://nas.lan:80/app", "http://nas.lan:80/app"},
      {"HTTP://nas.lan", true, "http://nas.lan", "http://nas.lan"},
      {"https://user:pw@nas.lan", false, "http://user:pw@nas.lan:80", "http://nas.lan:80"},
      {"http://user@nas.lan:81/x", true, "http://user@nas.lan:81/x", "http://nas.lan:81/x"},
      // Parse, but forwarding refuses them: another scheme, no host.
      {"nas.lan:5000", false, "nas.lan:5000", "nas.lan:5000"},
      {"ftp://nas.lan", false, "ftp://nas.lan", "ftp://nas.lan"},
      {"/just/a/path", false, "/just/a/path", "/just/a/path"},
  };
  for (const auto& c : cases) {
    auto r = ruleTarget(c.In, c.Tls);
    ASSERT_TRUE(r) << c.In;
    EXPECT_EQ(r->Target, c.Target) << c.In << " tls=" << c.Tls;
    EXPECT_EQ(r->Logged, c.Logged) << c.In << " tls=" << c.Tls;
  }
}

TEST(RuleTarget, UnparsableTargetsNameTheTargetWithoutCredentials) {
  struct Case {
    std::string_view In;
    std::string_view MessageStart;
  };
  const Case cases[] = {
      {"http://nas.lan:port", "parse \"http://nas.lan:port\": "},
      {"http://user:secret@nas.lan:x", "parse \"http://nas.lan:x\": "},
      {"1nas:80", "parse \"1nas:80\": "},
      {"http://nas.lan/%zz", "parse \"http://nas.lan/%zz\": "},
      {"http://nas\x01.lan", "parse \"http://nas\\x01.lan\": "},
      {"user:secret@bad host", "parse \"bad host\": "},
  };
  for (const auto& c : cases) {
    auto r = ruleTarget(c.In, false);
    ASSERT_FALSE(r) << c.In;
    EXPECT_EQ(r.error().Message.rfind(c.MessageStart, 0), 0u) << r.error().Message;
    EXPECT_EQ(r.error().Message.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnwell::proxy
