#include "backend.h"
#include "command.h"
#include "service_under_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <regex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwell::e2e {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const std::string kBanner = "=== 全部服务已启动 ===";
const std::string kReloadOk = "[SmartDNS] ✅ 配置已更新并 reload";

class Startup : public ServiceUnderTest {
 protected:
  // The lines start-up itself writes, in order; listener lines are left out.
  Lines startupMessages() const {
    Lines out;
    for (const std::string& m : messages())
      if (m.rfind("[Cert]", 0) == 0 || m.rfind("[SmartDNS]", 0) == 0 || m.rfind("[Config]", 0) == 0 || m == kBanner)
        out.push_back(m);
    return out;
  }
  bool exists(const std::string& name) const { return ::access(path(name).c_str(), F_OK) == 0; }
  // Starts with `json` and waits for the banner.
  void startUp(std::string_view json) {
    start(json);
    ASSERT_TRUE(waitForLine(kBanner)) << ::testing::PrintToString(messages());
  }
};

TEST_F(Startup, NoOptionLogsCertWarningAndBannerOnly) {
  startWithArgs({});
  ASSERT_TRUE(waitForLine(kBanner));
  std::this_thread::sleep_for(300ms);  // room for any stray line
  EXPECT_EQ(messages(), (Lines{"[Cert] 警告: open : no such file or directory", kBanner}));
  for (const std::string& l : lines())
    EXPECT_TRUE(std::regex_match(l, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)"))) << l;
  EXPECT_FALSE(exitStatus()) << "the service must keep running";
  EXPECT_EQ(stdoutText(), "");
}

TEST_F(Startup, UnloadableConfigurationEndsWithStatusOne) {
  writeFile("smartdns.conf", "old");
  struct Case {
    std::string file;
    std::string content;  // written when not empty
    std::string reasonPrefix;
  } cases[] = {
      {"missing.json", "", "open @DIR@/missing.json: no such file or directory"},
      {"number.json", R"({"interval": 30, "smartdns_conf": "smartdns.conf", "rules": [{"host": "a.com"}]})", ""},
      {"broken.json", R"({"smartdns_conf": "smartdns.conf", "rules": [{"host": "a.com"}],})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    if (!c.content.empty()) writeFile(c.file, c.content);
    startWithArgs({"-config", path(c.file)});
    EXPECT_EQ(exitStatus(10s), 1);
    Lines got = messages();
    ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0].rfind("[Config] 加载失败: " + expand(c.reasonPrefix), 0), 0u) << got[0];
    EXPECT_EQ(readFile(path("smartdns.conf")), "old");
    EXPECT_EQ(stdoutText(), "");
  }
}

TEST_F(Startup, HelpAndCommandLineErrorsEndBeforeAnything) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  } cases[] = {
      {{"-h"}, 0, "Usage of " TARNWELL_BINARY ":"},
      {{"--help"}, 0, "Usage of " TARNWELL_BINARY ":"},
      {{"-config"}, 2, "flag needs an argument: -config"},
      {{"-port", "80"}, 2, "flag provided but not defined: -port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    startWithArgs(c.args);
    EXPECT_EQ(exitStatus(10s), c.status);
    Lines got = lines();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], c.firstLine);
    EXPECT_EQ(got.back(), "    \tJSON 配置文件路径");
    EXPECT_EQ(stdoutText(), "");
  }
}

// The lines start-up writes, in order, for configurations that differ in
// one thing; each run has files of its own names.
TEST_F(Startup, LinesInOrder) {
  writeFile("other-key.pem", otherPemPair().Key);
  const std::string noCert = "[Cert] 警告: open : no such file or directory";
  struct Case {
    const char* Name;
    std::string Json;
    Lines Want;
    const char* Written;     // a file start-up must have written, or null
    const char* NotWritten;  // one it must not have, or null
  } cases[] = {
      {"rules, cert and key",
       R"({"smartdns_ip": "127.0.0.1", "smartdns_conf": "a.conf", "smartdns_reload": "true",
           "cert": "cert.pem", "key": "key.pem",
           "rules": [{"host": "a.com", "target": "http://127.0.0.1:9"}, {"host": "b.com"}]})",
       {"[SmartDNS] Rules 域名更新: 2 个", kReloadOk, kBanner}, "a.conf", nullptr},
      {"the certificate warning first",
       R"({"smartdns_conf": "b.conf", "cert": "cert.pem", "key": "other-key.pem", "rules": [{"host": "a.com"}]})",
       {"[Cert] 警告: private key does not match public key", "[SmartDNS] Rules 域名更新: 1 个", kReloadOk, kBanner},
       "b.conf", nullptr},
      {"a failing reload",
       R"({"smartdns_ip": "10.0.0.1", "smartdns_conf": "c.conf", "smartdns_reload": "exit 3",
           "rules": [{"host": "a.com"}]})",
       {noCert, "[SmartDNS] Rules 域名更新: 1 个", "[SmartDNS] reload 失败: exit status 3", kBanner}, "c.conf", nullptr},
      {"no SmartDNS path: no write, no reload",
       R"({"smartdns_ip": "10.0.0.1", "smartdns_reload": "touch reloaded", "rules": [{"host": "a.com"}]})",
       {noCert, "[SmartDNS] Rules 域名更新: 1 个", "[SmartDNS] 写文件失败: open : no such file or directory", kBanner},
       nullptr, "reloaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    startUp(c.Json);
    EXPECT_EQ(startupMessages(), c.Want);
    if (c.Written) EXPECT_TRUE(exists(c.Written));
    if (c.NotWritten) EXPECT_FALSE(exists(c.NotWritten));
    EXPECT_EQ(stdoutText(), "");
    stop();
  }
}

TEST_F(Startup, SmartDNSFileBytesAndOneReload) {
  // Relative paths are taken from the working directory; the reload runs there too.
  startUp(R"({"smartdns_ip": "10.1.2.3", "smartdns_conf": "smartdns.conf", "interval": "1s",
              "smartdns_reload": "echo reloaded >> reloads.log",
              "rules": [{"host": "b.example"}, {"host": "*.wild.example"}, {"host": "b.example"},
                        {"host": ""}, {"host": "B.example"}]})");
  std::string text = readFile(path("smartdns.conf"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(^# Auto-generated by tarnwell @ \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n)")))
      << text;
  EXPECT_EQ(text.substr(size_t(m.length(0))),
            "# Total: 3 domains\n# Target IP: 10.1.2.3\n\n"
            "address /*.wild.example/10.1.2.3\naddress /B.example/10.1.2.3\naddress /b.example/10.1.2.3");
  EXPECT_EQ(readFile(path("reloads.log")), "reloaded\n");
  // Timed cycles every second find nothing new: no rewrite, no second reload, no line.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(readFile(path("smartdns.conf")), text);
  EXPECT_EQ(readFile(path("reloads.log")), "reloaded\n");
  EXPECT_EQ(startupMessages(), (Lines{"[Cert] 警告: open : no such file or directory",
                                      "[SmartDNS] Rules 域名更新: 3 个", kReloadOk, kBanner}));
  EXPECT_FALSE(exitStatus());
}

TEST_F(Startup, EndsOnTermination) {
  startWithArgs({});
  ASSERT_TRUE(waitForLine(kBanner));
  ASSERT_EQ(::kill(pid(), SIGTERM), 0);
  EXPECT_EQ(exitStatus(5s), 128 + SIGTERM);
}

// Only the HTTPS listener's clients make https DIRECT targets: when no
// trusted authority is found for their check, one line says so at start-up,
// once that listener runs.
TEST_F(Startup, MissingTrustedAuthoritiesAreSaidWhenTheHttpsListenerRuns) {
  const std::string warning =
      "[Proxy] 警告: 未找到受信任的 CA 证书, DIRECT 模式的 HTTPS 转发将失败, 请安装 CA 证书包 (OpenWrt: ca-bundle)";
  TestAuthority authority;
  writeFile("ca.pem", authority.certPem());
  for (const char* d : {"empty", "hashed", "unhashed"}) ::mkdir(path(d).c_str(), 0755);
  writeFile("hashed/" + authority.hashedName(), authority.certPem());
  writeFile("unhashed/ca.pem", authority.certPem());  // a name the directory lookup never reads
  writeFile("unhashed/0123abcd.0", "not a certificate");
  const std::string https = R"({"cert": "@DIR@/cert.pem", "key": "@DIR@/key.pem"})";
  struct Case {
    const char* what;
    std::string file, dir, config;
    bool warned;
  } cases[] = {
      {"none anywhere", path("missing.pem"), path("empty"), https, true},
      {"a bundle file", path("ca.pem"), path("empty"), https, false},
      {"a hashed directory", path("missing.pem"), path("hashed"), https, false},
      {"a directory without hashed names", path("missing.pem"), path("unhashed"), https, true},
      {"no HTTPS listener", path("missing.pem"), path("empty"), R"({"smartdns_ip": "127.0.0.1"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv file("SSL_CERT_FILE", c.file);
    ScopedEnv dir("SSL_CERT_DIR", c.dir);
    startUp(c.config);
    Lines got = messages();
    auto at = std::find(got.begin(), got.end(), warning);
    EXPECT_EQ(std::count(got.begin(), got.end(), warning), c.warned ? 1 : 0) << ::testing::PrintToString(got);
    if (c.warned) {
      EXPECT_LT(at, std::find(got.begin(), got.end(), kBanner)) << "said at start-up";
    }
    stop();
  }
}

// SIGTERM ends the service at once with exchanges in flight: a request
// waiting for its answer, an answer in the middle of its body (spliced), an
// upload in the middle of its body, an h2 stream. Every client and target
// connection ends with it.
TEST_F(Startup, TerminationEndsExchangesInFlight) {
  std::atomic<int> held{0}, ended{0};
  Backend target([&](tcp::socket s) -> asio::awaitable<void> {
    std::string buf;
    std::string head = co_await readRequestHead(s, buf);
    if (head.empty()) co_return;
    if (head.rfind("GET /body ", 0) == 0) {
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 10000000\r\n\r\n" +
                           std::string(200000, 'b');
      co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    }
    ++held;
    char byte;
    for (;;) {  // until the service's side ends
      auto [ec, n] = co_await s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    ++ended;
  });
  start(R"({"smartdns_ip": "127.0.0.1", "cert": "@DIR@/cert.pem", "key": "@DIR@/key.pem",
            "rules": [{"host": "app.lan", "target": "http://127.0.0.1:)" + std::to_string(target.port()) + R"("}]})");
  ASSERT_TRUE(waitForPort(80));
  ASSERT_TRUE(waitForPort(443));
  std::vector<int> clients;
  auto open = [&](const std::string& bytes) {
    int fd = connectLoopback(80);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    clients.push_back(fd);
  };
  ASSERT_NO_FATAL_FAILURE(open("GET /wait HTTP/1.1\r\nHost: app.lan\r\n\r\n"));
  ASSERT_NO_FATAL_FAILURE(open("GET /body HTTP/1.1\r\nHost: app.lan\r\nAccept-Encoding: identity\r\n\r\n"));
  ASSERT_NO_FATAL_FAILURE(open("POST /up HTTP/1.1\r\nHost: app.lan\r\nContent-Length: 10000000\r\n\r\n" + std::string(100000, 'u')));
  Command h2("curl -s --max-time 60 --http2 -k --resolve app.lan:443:127.0.0.1 -o /dev/null https://app.lan/h2", false);
  ASSERT_TRUE(waitUntil([&] { return held.load() == 4; })) << held.load() << " exchanges reached the target";
  // The body has begun to reach its client.
  std::string got;
  char buf[65536];
  while (got.find("bbbb") == std::string::npos) {
    ssize_t n = ::recv(clients[1], buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "the body did not arrive";
    got.append(buf, std::size_t(n));
  }

  ASSERT_EQ(::kill(pid(), SIGTERM), 0);
  EXPECT_EQ(exitStatus(5s), 128 + SIGTERM);
  for (int fd : clients) {
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "a client connection outlived the service: " << std::strerror(errno);
    ::close(fd);
  }
  h2.finish(10s);
  EXPECT_FALSE(h2.TimedOut) << "the h2 client's connection outlived the service";
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ended.load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended.load(), 4) << "target connections outlived the service";
}

}  // namespace
}  // namespace tarnwell::e2e
