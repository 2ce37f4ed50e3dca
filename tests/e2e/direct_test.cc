// DIRECT mode through the real binary: hosts with no target are resolved and
// forwarded to an origin in a second network namespace, joined to the test's
// own namespace by a veth pair; failed lookups are answered 503.
#include "service_under_test.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

namespace tarnwell::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOriginAddr = "10.203.0.2";

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The origin's namespace, made once for the process; the suite runs with a
// private network namespace and /run/netns of its own, so nothing outlives it.
bool makeOriginNamespace() {
  static const bool ok = std::system(
      "ip netns add twd-origin && "
      "ip link add twd0 type veth peer name twd1 netns twd-origin && "
      "ip addr add 10.203.0.1/24 dev twd0 && ip link set twd0 up && "
      "ip -n twd-origin addr add 10.203.0.2/24 dev twd1 && ip -n twd-origin link set twd1 up && "
      "ip -n twd-origin link set lo up") == 0;
  return ok;
}

// An HTTP origin on port 80 of the origin namespace that answers every
// request with the Host value it received. Its thread enters the namespace
// with setns(), which changes only that thread.
class Origin {
 public:
  Origin() {
    thread_ = std::thread([this] {
      int ns = ::open("/run/netns/twd-origin", O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return ready_.store(-1);
      ::close(ns);
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(80);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
        return ready_.store(-1);
      timeval tv{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      listen_ = fd;
      ready_ = 1;
      for (int idle = 0; !stop_ && idle < 60;) {  // bounded: a minute without a request ends it
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) { ++idle; continue; }
        serve(c);
      }
    });
    for (int i = 0; i < 200 && ready_ == 0; ++i) std::this_thread::sleep_for(10ms);
  }
  ~Origin() {
    stop_ = true;
    thread_.join();
    if (listen_ >= 0) ::close(listen_);
  }
  bool ok() const { return ready_ == 1; }

 private:
  static void serve(int c) {
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head;
    char buf[2048];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, size_t(n));
    }
    std::smatch m;
    std::string host = std::regex_search(head, m, std::regex("\r\nHost: ([^\r]*)\r\n")) ? m[1].str() : "?";
    std::string body = "host=" + host;
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
    (void)!::write(c, answer.data(), answer.size());
    ::close(c);
  }

  std::thread thread_;
  std::atomic<int> ready_{0};
  std::atomic<bool> stop_{false};
  int listen_ = -1;
};

class Direct : public ServiceUnderTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeOriginNamespace()) << "cannot create the origin namespace";
  }
  void TearDown() override {
    if (hostsMounted_) ::umount("/etc/hosts");
  }
  // No rule and no fallback names a target, so every host goes DIRECT.
  void startService(bool tls) {
    start(tls ? R"({"smartdns_ip": "127.0.0.1", "cert": "@DIR@/cert.pem", "key": "@DIR@/key.pem"})"
              : R"({"smartdns_ip": "127.0.0.1"})");
    ASSERT_TRUE(waitForLine("=== 全部服务已启动 ==="));
    ASSERT_TRUE(waitForPort(80));
    if (tls) {
      ASSERT_TRUE(waitForPort(443));
    }
  }
  void mountHosts(const std::string& extra) {
    std::string path = writeFile("hosts", readFile("/etc/hosts") + extra);
    ASSERT_EQ(::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    hostsMounted_ = true;
  }
  bool hostsMounted_ = false;
};

TEST_F(Direct, AddressLiteralIsForwardedOnTheListenersPortWithHostKept) {
  Origin origin;
  ASSERT_TRUE(origin.ok());
  startService(false);
  std::string out = run("curl -s -H 'Host: 10.203.0.2:8080' http://127.0.0.1/path");
  EXPECT_EQ(out, "host=10.203.0.2:8080");  // port 80 by the listener; the client's Host as sent
  EXPECT_TRUE(waitForLine("[Proxy] ✅ DIRECT 10.203.0.2 → http://10.203.0.2:80"));
  auto msgs = messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "[Proxy] DIRECT 模式: 10.203.0.2 (TLS=false)"), msgs.end());
}

TEST_F(Direct, HostsFileNameIsForwardedWithItsHostKept) {
  Origin origin;
  ASSERT_TRUE(origin.ok());
  mountHosts(std::string("\n") + kOriginAddr + " Origin.Test\n");
  startService(false);
  // Matched without regard to case or one trailing dot, as written by the client.
  EXPECT_EQ(run("curl -s -H 'Host: origin.test.' http://127.0.0.1/"), "host=origin.test.");
  EXPECT_TRUE(waitForLine("[Proxy] ✅ DIRECT origin.test. → http://10.203.0.2:80"));
}

TEST_F(Direct, TlsClientsGoToPort443OfTheAddress) {
  // An HTTPS origin: the OpenSSL command-line server in the origin namespace.
  std::string cert = writeFile("origin-cert.pem", testPemPair().Cert);
  std::string key = writeFile("origin-key.pem", testPemPair().Key);
  std::string cmd = "ip netns exec twd-origin openssl s_server -quiet -www -accept 443 -cert " + cert + " -key " + key +
                    " >/dev/null 2>&1 & echo $!";
  pid_t server = std::atoi(run(cmd).c_str());
  ASSERT_GT(server, 0);
  startService(true);
  std::string code;
  for (int i = 0; i < 50; ++i) {  // until the origin listens
    code = run("curl -sk -o /dev/null -w '%{http_code}' -H 'Host: 10.203.0.2' https://127.0.0.1/");
    if (code == "200") break;
    std::this_thread::sleep_for(100ms);
  }
  ::kill(server, SIGTERM);
  EXPECT_EQ(code, "200");
  EXPECT_TRUE(waitForLine("[Proxy] DIRECT 模式: 10.203.0.2 (TLS=true)"));
  EXPECT_TRUE(waitForLine("[Proxy] ✅ DIRECT 10.203.0.2 → https://10.203.0.2:443"));
}

TEST_F(Direct, FailedLookupsAreAnswered503) {
  startService(false);
  struct Case {
    std::string host;
    std::string logTail;  // what follows "→ " in the failure line
  };
  // No route leaves this namespace, so the resolver's datagrams fail at once.
  const Case cases[] = {
      {"nowhere.test", "lookup nowhere.test on "},
      {"hidden.onion", "<nil>"},
  };
  for (const auto& c : cases) {
    std::string answer = exchangeRaw(80, "GET / HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    std::string masked = std::regex_replace(answer, std::regex("Date: [^\r]*\r\n"), "Date: X\r\n");
    EXPECT_EQ(masked,
              "HTTP/1.1 503 Service Unavailable\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "Date: X\r\n"
              "Content-Length: 22\r\n"
              "Connection: close\r\n"
              "\r\n"
              "503 DNS lookup failed\n")
        << c.host;
    EXPECT_TRUE(waitForLine("[Proxy] DIRECT 模式: " + c.host + " (TLS=false)"));
    EXPECT_TRUE(waitForLine("[Proxy] ❌ DNS 查询失败: " + c.host + " → " + c.logTail)) << c.host;
  }
}

}  // namespace
}  // namespace tarnwell::e2e
