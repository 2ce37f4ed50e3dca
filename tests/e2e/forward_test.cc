// Forwarding through the real binary on port 80, to backends that this test
// runs on loopback.
#include "backend.h"
#include "bytes.h"
#include "command.h"
#include "service_under_test.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>

namespace tarnwell::e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string headerValue(const std::string& response, const std::string& name) {
  std::string lower = response;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string key = "\n" + name + ":";
  for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
  auto end = lower.find("\r\n\r\n");
  auto pos = lower.find(key);
  if (pos == std::string::npos || pos > end) return "<absent>";
  pos += key.size();
  auto eol = response.find("\r\n", pos);
  std::string v = response.substr(pos, eol - pos);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

std::string bodyOf(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// CPU time (user and system) the process has used so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state ... cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// What has arrived on the loopback connection from port `local` to port
// `remote` and its owner has not read yet (its receive queue), asked of the
// kernel's socket diagnostics for that one connection; -1 when there is no
// such connection.
class UnreadBytes {
 public:
  UnreadBytes() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~UnreadBytes() { ::close(fd_); }
  long operator()(std::uint16_t local, std::uint16_t remote) const {
    struct {
      nlmsghdr Head;
      inet_diag_req_v2 Req;
    } q{};
    q.Head.nlmsg_len = sizeof q;
    q.Head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    q.Head.nlmsg_flags = NLM_F_REQUEST;
    q.Req.sdiag_family = AF_INET;
    q.Req.sdiag_protocol = IPPROTO_TCP;
    q.Req.idiag_states = ~0u;
    q.Req.id.idiag_sport = htons(local);
    q.Req.id.idiag_dport = htons(remote);
    q.Req.id.idiag_src[0] = q.Req.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    q.Req.id.idiag_cookie[0] = q.Req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (::send(fd_, &q, sizeof q, 0) != ssize_t(sizeof q)) return -1;
    alignas(nlmsghdr) char buf[1024];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    if (n < ssize_t(sizeof(nlmsghdr)) || !NLMSG_OK(h, std::size_t(n)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return -1;
    return long(static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_rqueue);
  }

 private:
  int fd_;
};

class ForwardE2E : public ServiceUnderTest {
 protected:
  // app.lan goes to the backend, dead.lan to a port nobody listens on.
  void startFor(std::uint16_t backendPort) {
    start(R"({"smartdns_ip": "127.0.0.1", "smartdns_conf": "smartdns.conf", "smartdns_reload": "true", "rules": [)"
          R"({"host": "app.lan", "target": "http://127.0.0.1:)" +
          std::to_string(backendPort) + R"("}, {"host": "dead.lan", "target": "http://127.0.0.1:1/x"}]})");
    ASSERT_TRUE(waitForPort(80)) << ::testing::PrintToString(messages());
  }
};

// Reads one request; answers with what the test needs to see of it.
asio::awaitable<void> echoHeadersBackend(tcp::socket s) {
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  auto [ec, n] = co_await http::async_read(s, buf, req, kTuple);
  if (ec) co_return;
  std::string out = "xff=" + std::string(req["X-Forwarded-For"]) + "\nhost=" + std::string(req["Host"]) +
                    "\nae=" + std::string(req["Accept-Encoding"]) + "\nconnection=" + std::string(req["Connection"]) +
                    "\ncustom=" + std::string(req["X-Custom"]) + "\n";
  std::string body;
  std::string encoding;
  if (req.target() == "/gzip") {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "compressible line " + std::to_string(i) + "\n";
    body = gzipOf(text);
    encoding = "Content-Encoding: gzip\r\n";
  } else {
    body = out;
  }
  std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + encoding +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  co_await asio::async_write(s, asio::buffer(raw), kTuple);
}

TEST_F(ForwardE2E, ForwardedForAndHopByHopHeaders) {
  Backend backend(echoHeadersBackend);
  startFor(backend.port());
  std::string r = curl("-i -H 'Host: app.lan' -H 'X-Forwarded-For: 6.6.6.6' -H 'Connection: keep-alive, X-Custom' "
                       "-H 'X-Custom: secret' http://127.0.0.1/");
  EXPECT_NE(r.find("HTTP/1.1 200"), std::string::npos) << r;
  std::string body = bodyOf(r);
  EXPECT_NE(body.find("host=app.lan\n"), std::string::npos) << body;
  EXPECT_NE(body.find("ae=gzip\n"), std::string::npos) << body;
  EXPECT_NE(body.find("custom=\n"), std::string::npos) << body;
  EXPECT_NE(body.find("connection=\n"), std::string::npos) << body;
  // "127.0.0.1:<port>, 127.0.0.1"
  auto xff = body.substr(body.find("xff=") + 4, body.find('\n') - 4);
  EXPECT_EQ(xff.rfind("127.0.0.1:", 0), 0u) << xff;
  EXPECT_EQ(xff.substr(xff.size() - 11), ", 127.0.0.1") << xff;
  EXPECT_EQ(proxyErrors(), std::vector<std::string>{});
}

TEST_F(ForwardE2E, GzipDecodedForClientsThatDidNotAsk) {
  Backend backend(echoHeadersBackend);
  startFor(backend.port());
  std::string plain = curl("-i -H 'Host: app.lan' http://127.0.0.1/gzip");
  EXPECT_EQ(headerValue(plain, "Content-Encoding"), "<absent>") << plain.substr(0, 300);
  EXPECT_NE(bodyOf(plain).find("compressible line 4999\n"), std::string::npos);

  std::string packed = curl("-i -H 'Host: app.lan' -H 'Accept-Encoding: gzip' http://127.0.0.1/gzip");
  EXPECT_EQ(headerValue(packed, "Content-Encoding"), "gzip");
  EXPECT_EQ(headerValue(packed, "Content-Length"), std::to_string(bodyOf(packed).size()));
}

TEST_F(ForwardE2E, UnreachableTargetAnswers502WithOneLine) {
  Backend backend(echoHeadersBackend);
  startFor(backend.port());
  std::string r = curl("-i -H 'Host: dead.lan' http://127.0.0.1/");
  EXPECT_EQ(r.rfind("HTTP/1.1 502", 0), 0u) << r;
  EXPECT_EQ(bodyOf(r), "");
  ASSERT_TRUE(waitForLine("http: proxy error:"));
  EXPECT_EQ(proxyErrors(), std::vector<std::string>{"http: proxy error: dial tcp 127.0.0.1:1: connect: connection refused"});
}

TEST_F(ForwardE2E, EventStreamArrivesPieceByPiece) {
  std::atomic<bool> firstSeen{false};
  std::atomic<bool> heldOpen{false};
  Backend backend([&](tcp::socket s) -> asio::awaitable<void> {
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    auto [ec, n] = co_await http::async_read(s, buf, req, kTuple);
    if (ec) co_return;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nContent-Length: 22\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(head + "data: one\n\n"), kTuple);
    asio::steady_timer t(s.get_executor());
    for (int i = 0; i < 500 && !firstSeen; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(kTuple);
    }
    heldOpen = firstSeen.load();
    co_await asio::async_write(s, asio::buffer(std::string("data: two\n\n")), kTuple);
  });
  startFor(backend.port());
  std::string got;
  ASSERT_TRUE(runClient([&](asio::io_context& ctx) -> asio::awaitable<void> {
    tcp::socket s(ctx);
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 80), kTuple);
    std::string req = "GET /events HTTP/1.1\r\nHost: app.lan\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(req), kTuple);
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(got), "data: one\n\n", kTuple);
    if (ec) co_return;
    firstSeen = true;
    co_await asio::async_read_until(s, asio::dynamic_buffer(got), "data: two\n\n", kTuple);
  }));
  EXPECT_TRUE(heldOpen) << "the first event only arrived with the end of the answer";
  EXPECT_NE(got.find("data: two\n\n"), std::string::npos) << got;
}

TEST_F(ForwardE2E, WebSocketStyleUpgradeOverRawSocket) {
  Backend backend([](tcp::socket s) -> asio::awaitable<void> {
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    auto [ec, n] = co_await http::async_read(s, buf, req, kTuple);
    if (ec) co_return;
    std::string head = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " +
                       std::string(req["Upgrade"]) + "\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(head), kTuple);
    // Echo in upper case until the client leaves; what Beast read past the
    // head belongs to the tunnel too.
    std::string leftover = beast::buffers_to_string(buf.data());
    for (char& c : leftover) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (!leftover.empty()) co_await asio::async_write(s, asio::buffer(leftover), kTuple);
    std::array<char, 1024> chunk;
    for (;;) {
      auto [rec, rn] = co_await s.async_read_some(asio::buffer(chunk), kTuple);
      if (rec) co_return;
      for (std::size_t i = 0; i < rn; ++i) chunk[i] = char(std::toupper(static_cast<unsigned char>(chunk[i])));
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(chunk.data(), rn), kTuple);
      if (wec) co_return;
    }
  });
  startFor(backend.port());
  std::string got;
  ASSERT_TRUE(runClient([&](asio::io_context& ctx) -> asio::awaitable<void> {
    tcp::socket s(ctx);
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 80), kTuple);
    std::string req = "GET /ws HTTP/1.1\r\nHost: app.lan\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nhello";
    co_await asio::async_write(s, asio::buffer(req), kTuple);
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(got), "HELLO", kTuple);
    if (ec) co_return;
    co_await asio::async_write(s, asio::buffer(std::string("again")), kTuple);
    co_await asio::async_read_until(s, asio::dynamic_buffer(got), "AGAIN", kTuple);
  }));
  EXPECT_EQ(got.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("Upgrade: websocket\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("HELLO"), std::string::npos) << got;
  EXPECT_NE(got.find("AGAIN"), std::string::npos) << got;
}

TEST_F(ForwardE2E, BigUploadAndDownloadStreamInSmallMemory) {
  constexpr std::size_t kSize = 64u << 20;
  constexpr std::size_t kBlock = 1u << 20;
  Backend backend([&](tcp::socket s) -> asio::awaitable<void> {
    beast::flat_buffer buf;
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    auto [hec, hn] = co_await http::async_read_header(s, buf, parser, kTuple);
    if (hec) co_return;
    std::string answer;
    if (parser.get().method() == http::verb::post) {
      // Hash the upload as it streams in.
      Sha256 sha;
      std::vector<char> chunk(kBlock);
      std::size_t total = 0;
      while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        auto [ec, n] = co_await http::async_read(s, buf, parser, kTuple);
        if (ec && ec != http::error::need_buffer) co_return;
        std::size_t got = chunk.size() - parser.get().body().size;
        sha.add(chunk.data(), got);
        total += got;
      }
      std::string body = sha.hex() + " " + std::to_string(total);
      answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      co_await asio::async_write(s, asio::buffer(answer), kTuple);
      co_return;
    }
    co_await answerWithPattern(s, kSize, kBlock);
  });
  startFor(backend.port());

  // The pattern, written once to a file for upload and hashed for both checks.
  const std::string want = patternDigest(kSize, kBlock, path("big.bin"));
  // Growth from here to the peak, not the peak itself: under qemu the
  // emulator's own memory is part of the figure.
  ASSERT_TRUE(resetPeakResident(pid()));
  const long before = residentKiB(pid());

  std::string up = curl("-H 'Host: app.lan' -H 'Expect:' --data-binary @" + path("big.bin") + " http://127.0.0.1/up");
  EXPECT_EQ(up, want + " " + std::to_string(kSize));

  std::string down = curl("-H 'Host: app.lan' -H 'Accept-Encoding: identity' -o " + path("down.bin") +
                          " -w '%{http_code} %{size_download}' http://127.0.0.1/down");
  EXPECT_EQ(down, "200 " + std::to_string(kSize));
  EXPECT_EQ(fileDigest(path("down.bin")), want);

  const long grown = peakResidentKiB(pid()) - before;
#if !defined(__SANITIZE_ADDRESS__)  // shadow memory and the free quarantine make RSS meaningless there
  EXPECT_LT(grown, 16 * 1024) << "resident memory grew by " << grown << " KiB at its peak: a body was held in memory";
#endif
  EXPECT_EQ(proxyErrors(), std::vector<std::string>{});
}

// A long body of declared length that the target ends early: the client gets
// what came and then a closed connection, never a complete-looking answer.
TEST_F(ForwardE2E, LongBodyEndingEarlyIsCutForTheClient) {
  constexpr std::size_t kDeclared = 1u << 20;
  constexpr std::size_t kSent = 300u << 10;
  Backend backend([&](tcp::socket s) -> asio::awaitable<void> {
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    auto [ec, n] = co_await http::async_read(s, buf, req, kTuple);
    if (ec) co_return;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(kDeclared) + "\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(head), kTuple);
    std::vector<char> body(kSent);
    fillPattern(body.data(), body.size(), 7);
    co_await asio::async_write(s, asio::buffer(body), kTuple);
  });
  startFor(backend.port());
  std::string r = curl("-H 'Host: app.lan' -H 'Accept-Encoding: identity' -o /dev/null "
                       "-w '%{http_code} %{size_download}' http://127.0.0.1/short");
  EXPECT_EQ(r, "200 " + std::to_string(kSent));
  ASSERT_TRUE(waitForLine("http: proxy error:"));
  EXPECT_EQ(proxyErrors(), std::vector<std::string>{"http: proxy error: read body: unexpected EOF"});
}


// Chunk lines and trailer sections that never end cost the service no more
// memory than its fixed bound per request; the client gets a 502.
TEST_F(ForwardE2E, EndlessChunkFramingKeepsMemoryBounded) {
  std::atomic<int> requests{0};
  Backend backend([&](tcp::socket s) -> asio::awaitable<void> {
    std::string buf;
    if ((co_await readRequestHead(s, buf)).empty()) co_return;
    ++requests;
    // Holds the connection: the answer waits for a body that never completes.
    std::array<char, 4096> chunk;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), kTuple);
      if (ec) co_return;
    }
  });
  startFor(backend.port());
  const std::string head = "POST /up HTTP/1.1\r\nHost: app.lan\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::string start : {head + "5;ext=", head + "5\r\nhello\r\n0\r\nX-Trailer: "}) {
    // Each flood from its own baseline: the peak is what this one added.
    ASSERT_TRUE(resetPeakResident(pid()));
    long before = residentKiB(pid());
    std::string answer;
    std::size_t sent = 0;
    ASSERT_TRUE(runClient([&](asio::io_context& ctx) -> asio::awaitable<void> {
      tcp::socket s(ctx);
      co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 80), kTuple);
      co_await asio::async_write(s, asio::buffer(start), kTuple);
      // 16 MiB of one line, or until the service stops taking it.
      std::string block(64 * 1024, 'x');
      for (int i = 0; i < 256; ++i) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(block), kTuple);
        sent += n;
        if (ec) break;
        std::array<char, 4096> in;
        std::size_t avail = s.available();
        if (avail > 0) {
          auto [rec, rn] = co_await s.async_read_some(asio::buffer(in), kTuple);
          answer.append(in.data(), rn);
          if (rec) break;
        }
      }
      for (int i = 0; i < 100; ++i) {
        std::array<char, 4096> in;
        auto [rec, rn] = co_await s.async_read_some(asio::buffer(in), kTuple);
        answer.append(in.data(), rn);
        if (rec) break;
      }
    }));
    long growth = peakResidentKiB(pid()) - before;
#if !defined(__SANITIZE_ADDRESS__)  // shadow memory and the free quarantine make RSS meaningless there
    EXPECT_LT(growth, 6 * 1024) << "peak resident memory grew by " << growth << " KiB";
#endif
    EXPECT_LT(sent, 8u << 20) << "the service kept taking the line";
    EXPECT_EQ(answer.rfind("HTTP/1.1 502", 0), 0u) << answer.substr(0, 200);
  }
  EXPECT_EQ(requests.load(), 2);
}

// A Transfer-Encoding other than the one coding "chunked" is refused before
// anything reaches the target, so no body can be read as a next request.
TEST_F(ForwardE2E, TransferEncodingOtherThanOneChunkedIsRefused) {
  std::atomic<int> connections{0};
  Backend backend([&](tcp::socket s) -> asio::awaitable<void> {
    ++connections;
    co_await echoHeadersBackend(std::move(s));
  });
  startFor(backend.port());
  for (std::string coding : {"chunked, chunked", "gzip, chunked", "identity, chunked"}) {
    std::string r = exchangeRaw(80, "POST / HTTP/1.1\r\nHost: app.lan\r\nTransfer-Encoding: " + coding +
                                        "\r\n\r\n5\r\nhello\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: app.lan\r\n\r\n");
    EXPECT_EQ(r.rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0u) << coding << ": " << r;
    EXPECT_EQ(r.find("HTTP/1.1", 1), std::string::npos) << coding << ": " << r;
  }
  EXPECT_EQ(connections.load(), 0);
}

// Heads of many empty fields cost a small multiple of their bytes, and a
// keep-alive TLS connection keeps no more than a bounded capacity after one.
TEST_F(ForwardE2E, HeadsOfManySmallFieldsKeepMemorySmall) {
  // Freed blocks go back to the system at once, so resident memory shows what is held.
  ScopedEnv fixedThreshold("MALLOC_MMAP_THRESHOLD_", "131072");
  Backend backend([&](tcp::socket s) -> asio::awaitable<void> {
    std::string buf;
    if ((co_await readRequestHead(s, buf)).empty()) co_return;
    std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
    co_await asio::async_write(s, asio::buffer(ok), kTuple);
  });
  start(R"({"smartdns_ip": "127.0.0.1", "smartdns_conf": "smartdns.conf", "smartdns_reload": "true",)"
        R"( "cert": "@DIR@/cert.pem", "key": "@DIR@/key.pem", "rules": [{"host": "app.lan", "target": "http://127.0.0.1:)" +
        std::to_string(backend.port()) + R"("}]})");
  ASSERT_TRUE(waitForPort(443));
  std::string head = "GET /fields HTTP/1.1\r\nHost: app.lan\r\n";
  while (head.size() < 1000000 - 8) head += "a:\r\n";
  head += "\r\n";

  namespace ssl = asio::ssl;
  asio::io_context ctx;
  ssl::context tls(ssl::context::tls_client);
  tls.set_verify_mode(ssl::verify_none);
  std::vector<std::unique_ptr<ssl::stream<tcp::socket>>> idle;
  auto oneRequest = [&](const std::string& request) {
    auto s = std::make_unique<ssl::stream<tcp::socket>>(ctx, tls);
    boost::system::error_code ec;
    s->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 443), ec);
    if (!ec) s->handshake(ssl::stream_base::client, ec);
    if (!ec) asio::write(*s, asio::buffer(request), ec);
    std::string got;
    if (!ec) asio::read_until(*s, asio::dynamic_buffer(got), "\r\n\r\nok", ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 200);
    idle.push_back(std::move(s));
  };
  oneRequest("GET /warm HTTP/1.1\r\nHost: app.lan\r\n\r\n");
  ASSERT_TRUE(resetPeakResident(pid()));
  long rssBefore = residentKiB(pid());
  oneRequest(head);
  long peakGrowth = peakResidentKiB(pid()) - rssBefore;
  for (int i = 1; i < 16; ++i) oneRequest(head);
  long kept = residentKiB(pid()) - rssBefore;
#if !defined(__SANITIZE_ADDRESS__)  // shadow memory and the free quarantine make RSS meaningless there
  EXPECT_LT(peakGrowth, 12 * 1024) << "one 1 MB head of empty fields took " << peakGrowth << " KiB";
  EXPECT_LT(kept, 8 * 1024) << "16 idle connections after such heads hold " << kept << " KiB";
#else
  (void)peakGrowth;
  (void)kept;
#endif
}

// The Content-Type guessed from the body does not depend on how the
// target's bytes arrive: a long answer whose head comes alone gets one too.
TEST_F(ForwardE2E, ContentTypeGuessedWhenTheHeadArrivesAlone) {
  constexpr std::size_t kLength = 200000;
  Backend backend([&](tcp::socket s) -> asio::awaitable<void> {
    std::string buf;
    if ((co_await readRequestHead(s, buf)).empty()) co_return;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLength) + "\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(head), kTuple);
    asio::steady_timer pause(s.get_executor(), 100ms);
    co_await pause.async_wait(kTuple);
    std::string body = "<html><body>";
    body.resize(kLength, ' ');
    // In small pieces, as a slow device sends them.
    for (std::size_t at = 0; at < body.size(); at += 100) {
      co_await asio::async_write(s, asio::buffer(body.data() + at, std::min<std::size_t>(100, body.size() - at)), kTuple);
      if (at == 0) {
        pause.expires_after(100ms);
        co_await pause.async_wait(kTuple);
      }
    }
  });
  startFor(backend.port());
  std::string r = curl("-i -H 'Host: app.lan' -H 'Accept-Encoding: identity' http://127.0.0.1/page");
  EXPECT_EQ(headerValue(r, "Content-Type"), "text/html; charset=utf-8") << r.substr(0, 300);
  EXPECT_EQ(bodyOf(r).size(), kLength);
}

// A client gone before its request is forwarded costs no target connection.
TEST_F(ForwardE2E, ClientGoneBeforeForwardingCostsNoTargetConnection) {
  std::atomic<int> connections{0};
  Backend backend([&](tcp::socket s) -> asio::awaitable<void> {
    ++connections;
    std::string buf;
    if ((co_await readRequestHead(s, buf)).empty()) co_return;
    // The first request is slow, so the second waits behind it.
    asio::steady_timer pause(s.get_executor(), 300ms);
    co_await pause.async_wait(kTuple);
    std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    co_await asio::async_write(s, asio::buffer(ok), kTuple);
  });
  startFor(backend.port());
  std::string got;
  ASSERT_TRUE(runClient([&](asio::io_context& ctx) -> asio::awaitable<void> {
    tcp::socket s(ctx);
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 80), kTuple);
    std::string two = "GET /1 HTTP/1.1\r\nHost: app.lan\r\n\r\nGET /2 HTTP/1.1\r\nHost: app.lan\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(two), kTuple);
    s.shutdown(tcp::socket::shutdown_send);
    for (int i = 0; i < 100; ++i) {
      std::array<char, 4096> in;
      auto [ec, n] = co_await s.async_read_some(asio::buffer(in), kTuple);
      got.append(in.data(), n);
      if (ec) break;
    }
  }));
  ASSERT_TRUE(waitForLine("http: proxy error:"));
  EXPECT_EQ(connections.load(), 1);
  EXPECT_EQ(proxyErrors(), std::vector<std::string>{"http: proxy error: the client went away before the answer"});
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
}

// The request body sent with an upgrade request reaches the target whole
// before the connection turns into the tunnel, and the tunnel loses nothing.
TEST_F(ForwardE2E, UpgradeRequestWithABodyKeepsTunnelBytes) {
  std::string atTarget;
  std::atomic<bool> backendDone{false};
  Backend backend([&](tcp::socket s) -> asio::awaitable<void> {
    std::string buf;
    std::string head = co_await readRequestHead(s, buf);
    if (head.empty()) co_return;
    // Switches at once, before the body has come.
    std::string up = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(up), kTuple);
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "TUNNEL", kTuple);
    atTarget = buf;
    if (!ec) co_await asio::async_write(s, asio::buffer(std::string("ECHO")), kTuple);
    backendDone = true;
  });
  startFor(backend.port());
  std::string got;
  ASSERT_TRUE(runClient([&](asio::io_context& ctx) -> asio::awaitable<void> {
    tcp::socket s(ctx);
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 80), kTuple);
    std::string first = "POST /ws HTTP/1.1\r\nHost: app.lan\r\nConnection: Upgrade\r\nUpgrade: echo\r\n"
                        "Content-Length: 10\r\n\r\n12345";
    co_await asio::async_write(s, asio::buffer(first), kTuple);
    asio::steady_timer pause(ctx, 200ms);
    co_await pause.async_wait(kTuple);
    co_await asio::async_write(s, asio::buffer(std::string("67890TUNNEL")), kTuple);
    asio::steady_timer limit(ctx, 5s);
    using namespace asio::experimental::awaitable_operators;
    co_await (asio::async_read_until(s, asio::dynamic_buffer(got), "ECHO", kTuple) || limit.async_wait(kTuple));
  }, 10s));
  // What the target read is looked at once its side is done with it.
  ASSERT_TRUE(waitUntil([&] { return backendDone.load(); }));
  EXPECT_EQ(atTarget, "1234567890TUNNEL");
  EXPECT_EQ(got.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("ECHO"), std::string::npos) << got;
}

// Heads that small devices send reach the client, and a client naming Host
// among its hop-by-hop fields still has its Host forwarded.
TEST_F(ForwardE2E, LenientAnswerHeadsAndConnectionNamingHost) {
  Backend backend([&](tcp::socket s) -> asio::awaitable<void> {
    std::string buf;
    std::string head = co_await readRequestHead(s, buf);
    std::string answer;
    if (head.find("GET /bare ") == 0) {
      answer = "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok";
    } else if (head.find("GET /both ") == 0) {
      answer = "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    } else {
      bool host = head.find("\r\nHost: app.lan\r\n") != std::string::npos;
      answer = std::string("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n") + (host ? "y" : "n");
    }
    co_await asio::async_write(s, asio::buffer(answer), kTuple);
  });
  startFor(backend.port());
  std::string bare = curl("-i -H 'Host: app.lan' http://127.0.0.1/bare");
  EXPECT_EQ(bare.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << bare;
  EXPECT_EQ(bodyOf(bare), "ok");
  std::string both = curl("-i -H 'Host: app.lan' http://127.0.0.1/both");
  EXPECT_EQ(both.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << both;
  EXPECT_EQ(bodyOf(both), "hello");
  EXPECT_EQ(headerValue(both, "Content-Length"), "<absent>") << both;
  EXPECT_EQ(bodyOf(curl("-i -H 'Host: app.lan' -H 'Connection: host' http://127.0.0.1/host")), "y");
  EXPECT_EQ(proxyErrors(), std::vector<std::string>{});
}

// A target may send the framing of its answer a few bytes at a time: here
// 256 KiB of head, of chunk line or of trailers, 32 bytes per write, each
// write read by the service before the next goes out. Each line is parsed
// once, so that costs the service CPU time in proportion to the bytes (a
// fraction of a second, mostly the reads themselves), not to their square
// (parsed again from the start on every arrival, the head took seconds).
TEST_F(ForwardE2E, FramingDribbledInSmallPiecesCostsTimeInProportionToItsSize) {
  constexpr std::size_t kSize = 256 * 1024;
  constexpr std::size_t kPiece = 32;
  constexpr double kBound = 1.5;  // CPU seconds for one such answer
  auto repeated = [](std::string_view unit) {
    std::string s;
    while (s.size() + unit.size() <= kSize) s += unit;
    return s;
  };
  struct Case {
    const char* what;
    std::string first, dribbled, last;
  };
  const Case cases[] = {
      {"answer head", "HTTP/1.1 200 OK\r\n", repeated("X-Field: value\r\n"), "Content-Length: 2\r\n\r\nok"},
      {"chunk line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2", repeated(";a=b"), "\r\nok\r\n0\r\n\r\n"},
      {"trailer section", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n",
       repeated("X-Trail: value\r\n"), "\r\n"},
  };
  std::uint16_t port = 0;
  int listener = listenLoopback(port);
  startFor(port);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string answer;
    // The client waits as long as the dribble may take.
    std::thread client([&] {
      int fd = connectLoopback(80);
      if (fd < 0) return;
      timeval wait{60, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      const std::string request = "GET / HTTP/1.1\r\nHost: app.lan\r\nConnection: close\r\n\r\n";
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char in[4096];
      for (ssize_t n; (n = ::recv(fd, in, sizeof in, 0)) > 0;) answer.append(in, std::size_t(n));
      ::close(fd);
    });
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
    if (fd < 0) {
      client.join();
      ::close(listener);
      FAIL() << "the service did not connect";
    }
    const std::uint16_t servicePort = ntohs(peer.sin_port);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string request;
    char buf[4096];
    for (ssize_t n; request.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      request.append(buf, std::size_t(n));

    const UnreadBytes unreadBytes;
    const double before = cpuSeconds(pid());
    double used = 0;
    bool lockstep = true;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    ::send(fd, c.first.data(), c.first.size(), MSG_NOSIGNAL);
    for (std::size_t at = 0; at < c.dribbled.size() && std::chrono::steady_clock::now() < deadline; at += kPiece) {
      ::send(fd, c.dribbled.data() + at, std::min(kPiece, c.dribbled.size() - at), MSG_NOSIGNAL);
      // Read by the service before the next write: one arrival per write.
      // (Loopback delivers within send(); its acknowledgement may wait.)
      long unread = 1;
      while ((unread = unreadBytes(servicePort, port)) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      lockstep = lockstep && unread == 0;
      // Far past the bound already: no need to wait for the rest.
      if ((at / kPiece) % 256 == 0 && (used = cpuSeconds(pid()) - before) > 2 * kBound) break;
    }
    ::send(fd, c.last.data(), c.last.size(), MSG_NOSIGNAL);
    ::close(fd);
    client.join();
    used = cpuSeconds(pid()) - before;
    EXPECT_TRUE(lockstep) << "the service's connection was not found";
    EXPECT_LT(used, kBound) << used << " s of CPU";
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
  }
  ::close(listener);
}

}  // namespace
}  // namespace tarnwell::e2e
