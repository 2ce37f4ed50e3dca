// What many clients together can make the service hold: unfinished request
// heads and TLS handshakes stay within a process-wide bound however many
// connections carry them, and other clients keep being served meanwhile.
#include "service_under_test.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <linux/sockios.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarnwell::e2e {
namespace {

using namespace std::chrono_literals;

// The answer to OPTIONS *, which the service gives itself: proof that it
// still serves, with no target involved.
constexpr std::string_view kOptionsStar = "OPTIONS * HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";

// Sends what it can of `bytes` within the socket's bounded waits; a peer
// that refuses and closes ends it early.
void sendBounded(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += std::size_t(n);
  }
}

// Sockets closed when the test ends, whatever way it ends.
struct Sockets {
  std::vector<int> Fds;
  ~Sockets() {
    for (int fd : Fds) ::close(fd);
  }
  // Opens `count` connections to `port`, each sent `bytes`; false (with the
  // failure added) when one cannot be opened.
  bool open(int count, std::uint16_t port, const std::string& bytes) {
    for (int i = 0; i < count; ++i) {
      int fd = connectLoopback(port);
      if (fd < 0) {
        ADD_FAILURE() << "connection " << i << " to port " << port << " failed";
        return false;
      }
      Fds.push_back(fd);
      sendBounded(fd, bytes);
    }
    return true;
  }
};

// Connections waiting in the accept queues of the listening sockets on
// `port` (this namespace's /proc/net/tcp and tcp6: a listening socket's
// receive queue is its accept queue), or -1 when unreadable.
long acceptQueue(std::uint16_t port) {
  long total = -1;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the header
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state, queues;
      in >> slot >> local >> remote >> state >> queues;
      if (state != "0A" || std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
      total = std::max(total, 0L) + long(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
    }
  }
  return total;
}

class Limits : public ServiceUnderTest {
 protected:
  void startTls() {
    writeFile("cert.pem", testPemPair().Cert);
    writeFile("key.pem", testPemPair().Key);
    start(R"({"smartdns_ip": "127.0.0.1", "cert": "@DIR@/cert.pem", "key": "@DIR@/key.pem"})");
    ASSERT_TRUE(waitForPort(80));
    ASSERT_TRUE(waitForPort(443));
  }
  // The service has taken every connection made to `port` off its queues.
  void waitAccepted(std::uint16_t port) {
    // Slow builds (sanitizers, emulators) take longer, never differently.
    ASSERT_TRUE(waitUntil([&] { return acceptQueue(port) == 0; }, 60s)) << "accept queue: " << acceptQueue(port);
  }
};

// 300 clients each send 900 KiB of one header field and nothing more: on
// their own each is within its head's bound (1 MiB), together they would
// hold 270 MiB. The process's pool stops them at its size; those past it
// get 431 and the close.
TEST_F(Limits, UnfinishedHeadsTogetherStayWithinTheProcessBound) {
  ASSERT_GE(raiseOpenFileLimit(), 400) << "too few descriptors for the test";
  start(R"({"smartdns_ip": "127.0.0.1"})");
  ASSERT_TRUE(waitForPort(80));
  long before = residentKiB(pid());
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(900 * 1024, 'a');
  Sockets clients;
  ASSERT_TRUE(clients.open(300, 80, head));
  waitAccepted(80);
  // Each connection ends up refused (431 and the close, or only the reset
  // when the close met bytes still coming), or holding its head with every
  // byte taken off our side.
  std::vector<bool> refused(clients.Fds.size(), false);
  auto settled = [&] {
    bool all = true;
    for (std::size_t i = 0; i < clients.Fds.size(); ++i) {
      if (refused[i]) continue;
      char first[12] = {};
      ssize_t n = ::recv(clients.Fds[i], first, sizeof first, MSG_DONTWAIT | MSG_PEEK);
      bool answered431 = n > 0 && std::string_view(first, std::size_t(n)).starts_with("HTTP/1.1 431");
      if (answered431 || n == 0 || (n < 0 && errno == ECONNRESET)) {
        refused[i] = true;
        continue;
      }
      int unsent = 0;
      if (::ioctl(clients.Fds[i], SIOCOUTQ, &unsent) != 0 || unsent > 0) all = false;
    }
    return all;
  };
  ASSERT_TRUE(waitUntil(settled, 60s));
  long grown = residentKiB(pid()) - before;
  EXPECT_GT(std::count(refused.begin(), refused.end(), true), 200) << "most heads found the pool full";
#if !defined(__SANITIZE_ADDRESS__)  // shadow memory and the free quarantine make RSS meaningless there
  EXPECT_LT(grown, 64 * 1024) << "resident memory grew by " << grown << " KiB";
#endif
  EXPECT_EQ(exchangeRaw(80, std::string(kOptionsStar)).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

// A ClientHello made by a real TLS client, never taken further.
std::string clientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_connect(ssl);  // wants the server's answer; the hello is in `out`
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string hello(data, std::size_t(n > 0 ? n : 0));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return hello;
}

// A TLS client on port 443 that makes one request after another on one
// connection (OPTIONS *, answered by the service itself).
class TlsClient {
 public:
  TlsClient() : ctx_(SSL_CTX_new(TLS_client_method())) {
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof alpn - 1);
  }
  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool connect() {
    fd_ = connectLoopback(443);
    if (fd_ < 0) return false;
    // A service busy with thousands of connections under a sanitizer takes
    // its time.
    timeval patient{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patient, sizeof patient);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patient, sizeof patient);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }
  // The status line of the answer to one OPTIONS * on this connection.
  std::string ask() {
    std::string request = "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n";
    if (SSL_write(ssl_, request.data(), int(request.size())) <= 0) return "<write failed>";
    std::string got;
    char buf[1024];
    while (got.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return "<read failed>";
      got.append(buf, std::size_t(n));
    }
    return got.substr(0, got.find("\r\n"));
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

// Half a ClientHello holds no TLS state at all: thousands of them cost the
// service little, and a new client still gets its handshake.
TEST_F(Limits, HalfClientHellosHoldLittleAndOthersAreServed) {
  ASSERT_GE(raiseOpenFileLimit(), 2200) << "too few descriptors for the test";
  startTls();
  const std::string half = clientHello().substr(0, 105);
  ASSERT_EQ(half.size(), 105u);
  long before = residentKiB(pid());
  Sockets clients;
  ASSERT_TRUE(clients.open(2000, 443, half));
  waitAccepted(443);
  long grown = residentKiB(pid()) - before;
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(grown, 16 * 1024) << "2000 half hellos took " << grown << " KiB";
#endif
  TlsClient client;
  ASSERT_TRUE(client.connect());
  EXPECT_EQ(client.ask(), "HTTP/1.1 200 OK");
}

// Whole hellos whose handshakes then stall hold OpenSSL's state; past the
// process's bound new handshakes are refused (the connection closes) and a
// connection that finished its handshake before goes on being served.
TEST_F(Limits, StalledHandshakesAreBoundedForTheProcess) {
  ASSERT_GE(raiseOpenFileLimit(), 800) << "too few descriptors for the test";
  startTls();
  TlsClient established;
  ASSERT_TRUE(established.connect());
  ASSERT_EQ(established.ask(), "HTTP/1.1 200 OK");

  const std::string hello = clientHello();
  ASSERT_GT(hello.size(), 105u);
  long before = residentKiB(pid());
  Sockets clients;
  ASSERT_TRUE(clients.open(700, 443, hello));
  waitAccepted(443);
  // Each connection gets the server's hello flight (a handshake under way)
  // or the end of the stream (one refused).
  int closed = 0, underWay = 0;
  for (int fd : clients.Fds) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "no answer to a hello";
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) ++closed;
    if (n > 0) ++underWay;
  }
  long grown = residentKiB(pid()) - before;
  EXPECT_EQ(closed + underWay, 700);
  EXPECT_GE(closed, 150) << "handshakes past the bound are refused";
  EXPECT_LT(closed, 700) << "handshakes within the bound go on";
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(grown, 48 * 1024) << "700 stalled handshakes took " << grown << " KiB";
#endif
  EXPECT_EQ(established.ask(), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace tarnwell::e2e
