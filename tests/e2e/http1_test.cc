// The real binary on port 80: refusals, OPTIONS *, the rule path to a
// loopback backend, a target that does not parse, a port already taken.
#include "backend.h"
#include "service_under_test.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

namespace tarnwell::e2e {
namespace {

using namespace std::chrono_literals;

class Http1 : public ServiceUnderTest {
 protected:
  void startWithRules(const std::string& rules) {
    start(R"({"smartdns_ip": "127.0.0.1", "smartdns_conf": "smartdns.conf", "smartdns_reload": "true", "rules": )" +
          rules + "}");
    ASSERT_TRUE(waitForPort(80)) << ::testing::PrintToString(messages());
  }
  bool logged(std::string_view text) const {
    for (const auto& m : messages())
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(Http1, MalformedRequestsGet400AndClose) {
  startWithRules("[]");
  const std::string cases[] = {
      "GET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: bad host\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
  };
  for (const auto& c : cases) {
    std::string got = exchangeRaw(80, c);  // returns only once the service has closed
    EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << c << "\n" << got;
  }
  EXPECT_NE(exchangeRaw(80, cases[0]).find("missing required Host header"), std::string::npos);
  EXPECT_NE(exchangeRaw(80, cases[1]).find("malformed Host header"), std::string::npos);
  for (const auto& m : messages()) EXPECT_EQ(m.find("http:"), std::string::npos) << m;
}

TEST_F(Http1, OptionsStarAnsweredByTheServer) {
  startWithRules("[]");
  std::string got = exchangeRaw(80, "OPTIONS * HTTP/1.1\r\nHost: nas.lan\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("\r\nContent-Length: 0\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nDate: "), std::string::npos) << got;
}

TEST_F(Http1, RuleMatchedRequestReachesTheBackend) {
  std::mutex mu;
  std::string head;
  Backend backend([&](tcp::socket s) -> asio::awaitable<void> {
    std::string buf;
    std::string got = co_await readRequestHead(s, buf);
    {
      std::lock_guard lock(mu);
      head = got;
    }
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nX-Backend: yes\r\n\r\nbackend";
    co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  });
  std::string target = "http://user:pw@127.0.0.1:" + std::to_string(backend.port()) + "/app";
  startWithRules(R"([{"host": "nas.lan", "target": ")" + target + R"("}])");
  std::string got = exchangeRaw(80, "GET /x?y=1 HTTP/1.1\r\nHost: nas.lan:80\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("X-Backend: yes\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "backend");
  std::lock_guard lock(mu);  // the head was read before the answer went
  EXPECT_EQ(head.rfind("GET /x?y=1 HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Host: nas.lan:80\r\n"), std::string::npos) << head;
  std::string want = "[Proxy] 规则匹配 nas.lan → http://127.0.0.1:" + std::to_string(backend.port()) + "/app (客户端HTTP)";
  EXPECT_TRUE(waitForLine(want, 3s)) << ::testing::PrintToString(messages());
  EXPECT_FALSE(logged("pw@"));
}

TEST_F(Http1, UnparsableTargetAnswers502) {
  startWithRules(R"([{"host": "nas.lan", "target": "http://user:secret@nas.lan:port"}])");
  std::string got = exchangeRaw(80, "GET / HTTP/1.1\r\nHost: nas.lan\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << got;
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "");
  EXPECT_TRUE(waitForLine("http: proxy error: parse \"http://nas.lan:port\": ", 3s))
      << ::testing::PrintToString(messages());
  EXPECT_FALSE(logged("secret"));
  EXPECT_FALSE(logged("规则匹配"));
}

TEST_F(Http1, HostWithoutTargetGoesToDirectMode) {
  startWithRules(R"([{"host": "nas.lan", "target": "http://127.0.0.1:1"}])");
  // No route out of the test's namespace: the lookup fails and DIRECT answers.
  std::string got = exchangeRaw(80, "GET / HTTP/1.1\r\nHost: other.lan\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << got << ::testing::PrintToString(messages());
  EXPECT_TRUE(waitForLine("[Proxy] DIRECT 模式: other.lan (TLS=false)", 3s)) << ::testing::PrintToString(messages());
  EXPECT_FALSE(logged("规则匹配"));
}

TEST_F(Http1, PortTakenIsReportedAndTheServiceRunsOn) {
  int taken = ::socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0, on = 1;
  ::setsockopt(taken, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ::setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // earlier tests leave TIME_WAIT on :80
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(80);
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 4), 0);
  start(R"({"smartdns_ip": "127.0.0.1", "smartdns_conf": "smartdns.conf", "smartdns_reload": "true"})");
  EXPECT_TRUE(waitForLine("[Proxy] 端口 :80 监听失败: bind: address already in use"))
      << ::testing::PrintToString(messages());
  EXPECT_TRUE(waitForLine("=== 全部服务已启动 ==="));
  EXPECT_FALSE(exitStatus(200ms));
  ::close(taken);
}

}  // namespace
}  // namespace tarnwell::e2e
