/*
 * Checks how a target URL is split into scheme, host, port and derived names. Each table row goes
 * through parseTarget, and its fields are compared only when parsing is expected to succeed. A
 * last check pins the error text for an address given without a scheme.
 */
#include "proxy/target.h"

#include <gtest/gtest.h>

namespace tarnwell::proxy {
namespace {

TEST(ParseTarget, SchemeHostAndPort) {
  struct Case {
    std::string text;
    bool ok;
    bool tls;
    std::string host;
    int port;
    bool literal;
    std::string authority;
    std::string peerName;  // the server name a TLS handshake carries
  };
  const Case cases[] = {
      {"http://nas.lan", true, false, "nas.lan", 80, false, "nas.lan:80", ""},
      {"HTTPS://nas.lan/app?x=1", true, true, "nas.lan", 443, false, "nas.lan:443", "nas.lan"},
      {"https://user:pw@10.0.0.5:5001/x", true, true, "10.0.0.5", 5001, true, "10.0.0.5:5001", ""},
      {"http://[fd00::5]:8080", true, false, "fd00::5", 8080, true, "[fd00::5]:8080", ""},
      {"https://[fd00::5]", true, true, "fd00::5", 443, true, "[fd00::5]:443", ""},
      {"nas.lan:8080", false, false, "", 0, false, "", ""},
      {"ftp://nas.lan", false, false, "", 0, false, "", ""},
      {"http://", false, false, "", 0, false, "", ""},
      {"/just/a/path", false, false, "", 0, false, "", ""},
      {"http://nas.lan:99999", false, false, "", 0, false, "", ""},
      {"http://nas\x01.lan", false, false, "", 0, false, "", ""},
  };
  for (const auto& c : cases) {
    auto t = parseTarget(c.text);
    ASSERT_EQ(bool(t), c.ok) << c.text;
    if (!t) continue;
    EXPECT_EQ(t->Tls, c.tls) << c.text;
    EXPECT_EQ(t->Host, c.host) << c.text;
    EXPECT_EQ(t->Port, c.port) << c.text;
    EXPECT_EQ(t->Address.has_value(), c.literal) << c.text;
    if (t->Address) {
      EXPECT_EQ(t->Address->to_string(), c.host) << c.text;
    }
    EXPECT_EQ(t->Authority, c.authority) << c.text;
    EXPECT_EQ(t->PeerName, c.peerName) << c.text;
    EXPECT_EQ(t->Check, PeerCheck::None) << c.text;
  }
  // Everything before the first colon is read as the scheme, hence "nas.lan" in the message.
  EXPECT_EQ(parseTarget("nas.lan:8080").error().Message, "unsupported protocol scheme \"nas.lan\"");
}

}  // namespace
}  // namespace tarnwell::proxy
