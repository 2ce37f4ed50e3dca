// Rule targets named by a host name: every address the name has is tried in
// turn, and an https target is greeted with that name.
#include "backend.h"
#include "command.h"
#include "service_under_test.h"

#include "proxy/forward/upstream.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace tarnwell::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFarNetns = "twt-far";
constexpr const char* kFarAddress = "10.204.0.2";  // a target that is not this machine

int sh(const std::string& command) {
  int st = std::system(command.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class Targets : public ServiceUnderTest {
 protected:
  void TearDown() override {
    if (farMade_) sh(std::string("ip netns del ") + kFarNetns);  // the veth pair goes with it
  }
  // A second network namespace at kFarAddress, reached through a veth pair.
  void makeFarNetns() {
    ASSERT_EQ(sh(std::string("ip netns add ") + kFarNetns), 0);
    farMade_ = true;
    const std::string in = std::string("ip -n ") + kFarNetns + " ";
    ASSERT_EQ(sh(std::string("ip link add twt0 type veth peer name twt1 netns ") + kFarNetns), 0);
    ASSERT_EQ(sh("ip addr add 10.204.0.1/24 dev twt0 && ip link set twt0 up"), 0);
    ASSERT_EQ(sh(in + "addr add " + kFarAddress + "/24 dev twt1 && " + in + "link set twt1 up && " + in + "link set lo up"),
              0);
  }
  void startWithRules(const std::string& rules) {
    start(R"({"smartdns_ip": "127.0.0.1", "smartdns_conf": "smartdns.conf", "smartdns_reload": "true", "rules": )" +
          rules + "}");
    ASSERT_TRUE(waitForPort(80)) << ::testing::PrintToString(messages());
  }
  // The order the service will try a name's addresses in: its own lookup.
  static std::vector<std::string> addressesOf(const std::string& name) {
    std::vector<std::string> out;
    auto found = proxy::systemLookup(name, 80);
    if (found)
      for (const auto& ep : *found) out.push_back(ep.address().to_string());
    return out;
  }
  // Status line and body of a GET for `host` on port 80.
  static std::string get(const std::string& host) {
    std::string got = exchangeRaw(80, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    auto end = got.find("\r\n\r\n");
    return got.substr(0, got.find("\r\n")) + " " + (end == std::string::npos ? "" : got.substr(end + 4));
  }

 private:
  bool farMade_ = false;
};

// An address that refuses or leads back to the service itself is passed
// over for the next one; when none is left, the first failure is the one
// the line names.
TEST_F(Targets, EveryAddressOfTheNameIsTriedInTurn) {
  ASSERT_NO_FATAL_FAILURE(makeFarNetns());
  Backend near(answerWith("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnear"), {"127.0.0.2"});
  Backend far(answerWith("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nfar"), {kFarAddress, 80, kFarNetns});
  ASSERT_TRUE(near.ok() && far.ok());
  const std::string nearPort = std::to_string(near.port());
  overlayFile("/etc/hosts",
              "127.0.0.1 localhost\n"
              "127.0.0.1 refused.lan\n127.0.0.2 refused.lan\n"    // nothing on 127.0.0.1:nearPort
              "127.0.0.1 loop.lan\n" + std::string(kFarAddress) + " loop.lan\n"  // port 80: the service itself
              "127.0.0.1 gone.lan\n127.0.0.3 gone.lan\n"
              "127.0.0.1 self.lan\n");
  // The service tries them in the order its lookup gives: the bad one first.
  ASSERT_EQ(addressesOf("refused.lan"), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  ASSERT_EQ(addressesOf("loop.lan"), (std::vector<std::string>{"127.0.0.1", kFarAddress}));
  startWithRules(R"([{"host": "refused.lan", "target": "http://refused.lan:)" + nearPort + R"("},)"
                 R"( {"host": "loop.lan", "target": "http://loop.lan"},)"
                 R"( {"host": "gone.lan", "target": "http://gone.lan:1"},)"
                 R"( {"host": "self.lan", "target": "http://self.lan"}])");
  struct Case {
    const char* Host;
    std::string Want;
    std::string Line;  // empty: none
  } cases[] = {
      {"refused.lan", "HTTP/1.1 200 OK near", ""},
      {"loop.lan", "HTTP/1.1 200 OK far", ""},
      {"gone.lan", "HTTP/1.1 502 Bad Gateway ", "http: proxy error: dial tcp 127.0.0.1:1: connect: connection refused"},
      {"self.lan", "HTTP/1.1 508 Loop Detected ",
       "http: proxy error: dial tcp 127.0.0.1:80: the target leads back to this service"},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Host);
    EXPECT_EQ(get(c.Host), c.Want);
    if (!c.Line.empty()) lines.push_back(c.Line);
    // A line is written before its answer goes out.
    EXPECT_EQ(proxyErrors(), lines);
  }
  EXPECT_EQ(near.connections(), 1);
  EXPECT_EQ(far.connections(), 1);
}

// An https target named by a host name gets that name in its hello; one
// whose handshake fails answers 502 with a line saying so.
TEST_F(Targets, TlsTargetByName) {
  std::mutex mu;
  std::string serverName = "<no handshake>";
  Backend secure([&](ssl::stream<tcp::socket>& s) -> asio::awaitable<void> {
    {
      std::lock_guard lock(mu);
      const char* name = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
      serverName = name ? name : "";
    }
    std::string buf;
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure";
    co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  });
  // Speaks plain HTTP at once: the service's hello gets an HTTP answer.
  Backend plain([](tcp::socket s) -> asio::awaitable<void> {
    std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  });
  overlayFile("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 secure.lan\n");
  const std::string plainTarget = "secure.lan:" + std::to_string(plain.port());
  // An https target is used as it is for clients on the TLS port.
  start(R"({"cert": "@DIR@/cert.pem", "key": "@DIR@/key.pem", "rules": [)"
        R"({"host": "a.lan", "target": "https://secure.lan:)" + std::to_string(secure.port()) + R"("},)"
        R"( {"host": "b.lan", "target": "https://)" + plainTarget + R"("}]})");
  ASSERT_TRUE(waitForPort(443)) << ::testing::PrintToString(messages());
  auto getTls = [](const std::string& host) {
    return curl("-k --resolve " + host + ":443:127.0.0.1 -w ' %{http_code}' https://" + host + "/");
  };
  EXPECT_EQ(getTls("a.lan"), "secure 200");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(serverName, "secure.lan");
  }
  EXPECT_EQ(getTls("b.lan"), " 502");
  EXPECT_EQ(proxyErrors(), std::vector<std::string>{"http: proxy error: tls handshake with " + plainTarget +
                                                    ": wrong version number (SSL routines)"});
}

}  // namespace
}  // namespace tarnwell::e2e
