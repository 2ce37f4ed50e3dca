// DIRECT mode through the real binary: hosts with no target are resolved and
// forwarded to an origin in a second network namespace, joined to the test's
// own namespace by a veth pair; an HTTPS origin's certificate is checked;
// failed lookups are answered 503.
#include "command.h"
#include "service_under_test.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

namespace tarnwell::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOriginAddr = "10.203.0.2";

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

// An origin in the origin namespace: HTTP on port 80, or, given a pair,
// HTTPS on port 443. It answers every request with the Host value it
// received, and keeps the server name each TLS handshake carried. Its
// thread enters the namespace with setns(), which changes only that thread,
// and ends with the object: no process is left behind when a test fails.
class Origin {
 public:
  explicit Origin(std::optional<PemPair> tls = std::nullopt) {
    if (tls && !makeContext(*tls)) {
      ready_ = -1;
      return;
    }
    thread_ = std::thread([this] {
      int ns = ::open("/run/netns/twd-origin", O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return ready_.store(-1);
      ::close(ns);
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(ctx_ ? 443 : 80);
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
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ready_ == 1; }
  // The server name of each TLS handshake so far, "" where there was none.
  std::vector<std::string> serverNames() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  bool makeContext(const PemPair& pair) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* c = BIO_new_mem_buf(pair.Cert.data(), int(pair.Cert.size()));
    BIO* k = BIO_new_mem_buf(pair.Key.data(), int(pair.Key.size()));
    X509* cert = PEM_read_bio_X509(c, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(k, nullptr, nullptr, nullptr);
    bool ok = cert && key && SSL_CTX_use_certificate(ctx_, cert) == 1 && SSL_CTX_use_PrivateKey(ctx_, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(c);
    BIO_free(k);
    // Called for every ClientHello, with or without a server name in it.
    SSL_CTX_set_tlsext_servername_callback(ctx_, +[](SSL* ssl, int*, void* self) {
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      auto* origin = static_cast<Origin*>(self);
      std::lock_guard lock(origin->mu_);
      origin->names_.emplace_back(name ? name : "");
      return SSL_TLSEXT_ERR_OK;
    });
    SSL_CTX_set_tlsext_servername_arg(ctx_, this);
    return ok;
  }

  void serve(int c) {
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) != 1) {  // the service refused the certificate
        SSL_free(ssl);
        ::close(c);
        return;
      }
    }
    auto in = [&](char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : int(::read(c, buf, size_t(n))); };
    std::string head;
    char buf[2048];
    while (head.find("\r\n\r\n") == std::string::npos) {
      int n = in(buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, size_t(n));
    }
    std::smatch m;
    std::string host = std::regex_search(head, m, std::regex("\r\nHost: ([^\r]*)\r\n")) ? m[1].str() : "?";
    std::string body = "host=" + host;
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
    if (ssl) {
      SSL_write(ssl, answer.data(), int(answer.size()));
      SSL_shutdown(ssl);
      SSL_free(ssl);
    } else {
      (void)!::write(c, answer.data(), answer.size());
    }
    ::close(c);
  }

  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
  std::atomic<int> ready_{0};
  std::atomic<bool> stop_{false};
  int listen_ = -1;
  std::mutex mu_;
  std::vector<std::string> names_;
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
  std::string out = curl("-H 'Host: 10.203.0.2:8080' http://127.0.0.1/path");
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
  EXPECT_EQ(curl("-H 'Host: origin.test.' http://127.0.0.1/"), "host=origin.test.");
  EXPECT_TRUE(waitForLine("[Proxy] ✅ DIRECT origin.test. → http://10.203.0.2:80"));
}

// A TLS client's request goes to port 443 of the host's address, and that
// origin must show a certificate from a trusted authority for the host the
// client named; the handshake names it when it is a name.
TEST_F(Direct, TlsOriginIsCheckedAgainstTheTrustedAuthoritiesAndTheClientsHost) {
  TestAuthority authority;
  ScopedEnv trusted("SSL_CERT_FILE", writeFile("ca.pem", authority.certPem()));
  ::mkdir(path("no-certs").c_str(), 0755);
  ScopedEnv noDirectory("SSL_CERT_DIR", path("no-certs"));  // the machine's own authorities play no part
  mountHosts(std::string("\n") + kOriginAddr + " origin.test other.test\n");
  startService(true);
  const std::string failed = "http: proxy error: tls handshake with 10.203.0.2:443: certificate verify failed for ";
  struct Case {
    const char* what;
    PemPair pair;
    std::string host;     // as the client sends it
    std::string status;
    std::string sni;      // what reached the origin
    std::string failure;  // the proxy error line
  };
  const Case cases[] = {
      {"the name it was made out to", authority.sign("DNS:origin.test"), "origin.test", "200", "origin.test", ""},
      {"that name fully qualified", authority.sign("DNS:origin.test"), "origin.test.", "200", "origin.test", ""},
      {"another name", authority.sign("DNS:origin.test"), "other.test", "502", "other.test",
       failed + "other.test: hostname mismatch"},
      {"the address it was made out to", authority.sign("IP:10.203.0.2"), "10.203.0.2", "200", "", ""},
      {"an address it was not made out to", authority.sign("DNS:origin.test"), "10.203.0.2", "502", "",
       failed + "10.203.0.2: IP address mismatch"},
      {"self-signed", selfSignedPair("DNS:origin.test"), "origin.test", "502", "origin.test",
       failed + "origin.test: self-signed certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Origin origin(c.pair);
    ASSERT_TRUE(origin.ok());
    std::string out = curl("-k --max-time 10 -w ' %{http_code}' -H 'Host: " + c.host + "' https://127.0.0.1/");
    EXPECT_EQ(out, c.status == "200" ? "host=" + c.host + " 200" : " 502");
    EXPECT_EQ(origin.serverNames(), std::vector<std::string>{c.sni});
    if (!c.failure.empty()) {
      EXPECT_TRUE(waitForLine(c.failure)) << ::testing::PrintToString(messages());
    }
  }
  EXPECT_TRUE(waitForLine("[Proxy] DIRECT 模式: 10.203.0.2 (TLS=true)"));
  EXPECT_TRUE(waitForLine("[Proxy] ✅ DIRECT 10.203.0.2 → https://10.203.0.2:443"));
  EXPECT_EQ(proxyErrors().size(), 3u);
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
