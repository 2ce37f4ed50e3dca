// The real binary on port 443: h2 and HTTP/1.1 through curl to a loopback
// backend, plain HTTP on the TLS port, a pair that does not load.
#include "backend.h"
#include "command.h"
#include "service_under_test.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>

namespace tarnwell::e2e {
namespace {

using namespace std::chrono_literals;

// curl's head and body for `url` on port 443.
std::string curlHttps(const std::string& protocolFlag, const std::string& url) {
  return curl("-k -D - " + protocolFlag + " --resolve nas.lan:443:127.0.0.1 '" + url + "'");
}

class Https : public ServiceUnderTest {
 protected:
  void startWithRules(const std::string& rules) {
    start(R"({"cert": "@DIR@/cert.pem", "key": "@DIR@/key.pem", "rules": )" + rules + "}");
    ASSERT_TRUE(waitForPort(443)) << ::testing::PrintToString(messages());
  }
};

TEST_F(Https, Http2AndHttp11ReachTheBackend) {
  Backend backend(answerWith("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nX-Backend: yes\r\nConnection: close\r\n\r\nbackend"));
  std::string target = "http://127.0.0.1:" + std::to_string(backend.port());
  startWithRules(R"([{"host": "nas.lan", "target": ")" + target + R"("}])");
  struct Case {
    std::string Flag;
    std::string StatusLine;
  } cases[] = {{"--http2", "HTTP/2 200"}, {"--http1.1", "HTTP/1.1 200 OK"}};
  for (const auto& c : cases) {
    std::string got = curlHttps(c.Flag, "https://nas.lan/x?y=1");
    EXPECT_EQ(got.rfind(c.StatusLine, 0), 0u) << c.Flag << "\n" << got;
    std::string lower = got;
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find("\r\nx-backend: yes\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "backend") << c.Flag;
  }
  std::string want = "[Proxy] 规则匹配 nas.lan → " + target + " (客户端HTTPS)";
  int matches = 0;
  for (const auto& m : messages()) matches += m == want;
  EXPECT_EQ(matches, 2) << ::testing::PrintToString(messages());
}

TEST_F(Https, PlainHttpOnTheTlsPortGetsTheFixed400) {
  startWithRules("[]");
  ASSERT_TRUE(waitForLine("=== 全部服务已启动 ==="));
  // The port probe's own handshake error must be in before the count is
  // taken; a slow (sanitizer) build logs it late.
  ASSERT_TRUE(waitForLine("http: TLS handshake error from "));
  std::size_t before = messages().size();
  std::string got = exchangeRaw(443, "GET / HTTP/1.1\r\nHost: nas.lan\r\n\r\n");
  EXPECT_EQ(got, "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  std::this_thread::sleep_for(100ms);
  auto after = messages();
  for (std::size_t i = before; i < after.size(); ++i) EXPECT_EQ(after[i].find("http:"), std::string::npos) << after[i];
}

TEST_F(Https, PairThatDoesNotLoadKeepsThePortClosed) {
  writeFile("empty.pem", "");
  start(R"({"cert": "@DIR@/cert.pem", "key": "@DIR@/empty.pem"})");
  ASSERT_TRUE(waitForLine("=== 全部服务已启动 ==="));
  EXPECT_TRUE(waitForLine("[Proxy] HTTPS 监听 :443"));
  EXPECT_TRUE(waitForLine("[Proxy] HTTPS 证书加载失败: ")) << ::testing::PrintToString(messages());
  EXPECT_FALSE(waitForPort(443, 300ms));
  EXPECT_FALSE(exitStatus(100ms));
}

}  // namespace
}  // namespace tarnwell::e2e
