// Forwarding through the real binary as seen by HTTP/2 clients on port 443,
// with the key cases repeated for HTTP/1.1 on port 80 and over TLS.
#include "backend.h"
#include "bytes.h"
#include "command.h"
#include "service_under_test.h"

#include "../unit/proxy/server/h2_test_client.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

namespace tarnwell::e2e {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
// Operations given this token return their error code as a tuple element instead of throwing.
// Backends can therefore ignore a connection the peer has closed, and a wait that ends in an error
// still counts as a normal completion.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using namespace asio::experimental::awaitable_operators;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // shadow memory and quarantine make RSS meaningless
#else
constexpr bool kSanitized = false;
#endif

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The three ways a client reaches the service.
struct Client {
  // More than a trace label: tests compare it with "h2" to choose the expected status line and
  // line count.
  const char* Name;
  // The port in --resolve has to fit the scheme in Origin, 80 for http and 443 for https, or curl
  // would look the name up through DNS instead.
  std::string CurlArgs;  // protocol flags and --resolve
  std::string Origin;    // scheme and host
  std::string Protocol;  // as the rule-match line names it
};
// The order matters to tests that count log lines: HTTPS/1.1 and h2 log the same text, so h2,
// coming second, finds a total of two.
const Client kClients[] = {
    {"HTTP/1.1", "--http1.1 --resolve app.lan:80:127.0.0.1", "http://app.lan", "HTTP"},
    {"HTTPS/1.1", "--http1.1 -k --resolve app.lan:443:127.0.0.1", "https://app.lan", "HTTPS"},
    {"h2", "--http2 -k --resolve app.lan:443:127.0.0.1", "https://app.lan", "HTTPS"},
};

// Reads a request head off `s`; empty on failure.
asio::awaitable<http::request<http::empty_body>> readHead(tcp::socket& s, beast::flat_buffer& buf) {
  // Only the head is parsed. Body bytes that arrived with it stay in `buf`, so the caller must
  // keep that buffer if it wants to read on.
  http::request_parser<http::empty_body> parser;
  auto [ec, n] = co_await http::async_read_header(s, buf, parser, kTuple);
  // A failed read gives a request with an empty target and no fields, so handlers that look at it
  // take their default branch rather than stop.
  if (ec) co_return http::request<http::empty_body>{};
  co_return parser.release();
}

// Fixture that starts the service with a fixed set of rules. Each test creates its Backend first,
// because the port goes into the configuration, and then drives the service with curl or a raw h2
// client.
class H2Forward : public ServiceUnderTest {
 protected:
  // app.lan and example.lan go to `port`, dead.lan nowhere, tls.lan to `tlsPort`.
  void startFor(std::uint16_t port, std::uint16_t tlsPort = 1) {
    // Port 1, used for dead.lan and as the default for tls.lan, is expected to have no listener,
    // so connecting to it fails.
    std::string backend = "http://127.0.0.1:" + std::to_string(port);
    start(R"({"smartdns_ip": "127.0.0.1", "smartdns_conf": "smartdns.conf", "smartdns_reload": "true",)"
          R"( "cert": "@DIR@/cert.pem", "key": "@DIR@/key.pem", "rules": [)"
          R"({"host": "app.lan", "target": ")" + backend + R"("},)"
          R"({"host": "example.lan", "target": ")" + backend + R"("},)"
          R"({"host": "dead.lan", "target": "http://127.0.0.1:1"},)"
          R"({"host": "tls.lan", "target": "https://127.0.0.1:)" + std::to_string(tlsPort) + R"("}]})");
    // The log line alone is not enough: both ports must also accept connections before a test
    // sends its first request.
    ASSERT_TRUE(waitForLine("=== 全部服务已启动 ===")) << ::testing::PrintToString(messages());
    ASSERT_TRUE(waitForPort(80));
    ASSERT_TRUE(waitForPort(443));
  }
  // Compares whole lines and looks at everything logged so far, without waiting. Totals therefore
  // grow across the clients of one test.
  int count(const std::string& message) const {
    int n = 0;
    for (const auto& m : messages()) n += m == message;
    return n;
  }
};

// Echoes what the target saw, in a chunked answer with an announced trailer
// and one it did not announce.
asio::awaitable<void> trailerBackend(tcp::socket s) {
  beast::flat_buffer buf;
  auto req = co_await readHead(s, buf);
  // A field missing from the request yields an empty value, so its line is still present and the
  // test's failure output shows it.
  std::string body = "host=" + std::string(req["Host"]) + "\nxff=" + std::string(req["X-Forwarded-For"]) + "\n";
  // Chunk sizes are written in hex. With a five-digit client port the body is 13 bytes of host
  // line and 31 of xff line, so 44, sent as "2c".
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  // The trailer fields stand between the zero-size chunk and the final blank line. Only X-Checksum
  // is named in the Trailer field; X-Late is the unannounced one.
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
                       "Trailer: X-Checksum\r\n\r\n" +
                       std::string(size) + "\r\n" + body + "\r\n0\r\nX-Checksum: abc123\r\nX-Late: yes\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(answer), kTuple);
}

TEST_F(H2Forward, TrailersAndForwardedForOverEveryClient) {
  Backend backend(trailerBackend);
  startFor(backend.port());
  for (const auto& c : kClients) {
    SCOPED_TRACE(c.Name);
    // Emptied for each client, so a curl that fails early cannot leave the previous client's head
    // to be checked.
    writeFile("head.txt", "");
    std::string body = curl(c.CurlArgs + " -D " + path("head.txt") + " " + c.Origin + "/t");
    std::string head = lower(readFile(path("head.txt")));
    // rfind with position 0 can only match at the start, which makes this a prefix test.
    EXPECT_EQ(head.rfind(std::string(c.Name) == "h2" ? "http/2 200" : "http/1.1 200", 0), 0u) << head;
    // curl's -D file receives trailers as well as the head. The leading newline and the value keep
    // the "trailer: x-checksum" announcement from matching.
    EXPECT_NE(head.find("\nx-checksum: abc123\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\nx-late: yes\r\n"), std::string::npos) << head;
    EXPECT_NE(body.find("host=app.lan\n"), std::string::npos) << body;
    // "<client address>:<port>, <client address>"
    auto at = body.find("xff=");
    // Fatal, because the substr below would otherwise start from a wrapped-around position.
    ASSERT_NE(at, std::string::npos) << body;
    auto xff = body.substr(at + 4);
    EXPECT_EQ(xff.rfind("127.0.0.1:", 0), 0u) << xff;
    EXPECT_TRUE(xff.size() > 12 && xff.substr(xff.size() - 12) == ", 127.0.0.1\n") << xff;
    // The total expected after this client's turn: 1 for plain HTTP, 1 after HTTPS/1.1, and 2 once
    // h2 has added the same line again.
    EXPECT_EQ(count("[Proxy] 规则匹配 app.lan → http://127.0.0.1:" + std::to_string(backend.port()) + " (客户端" +
                    c.Protocol + ")"),
              c.Protocol == "HTTP" ? 1 : (std::string(c.Name) == "h2" ? 2 : 1));
  }
  EXPECT_EQ(proxyErrors(), std::vector<std::string>{});
}

TEST_F(H2Forward, EventStreamFirstEventBeforeTheAnswerEnds) {
  // Both are atomic because the backend uses them while the test thread is blocked reading curl's
  // output.
  std::atomic<bool> firstSeen{false};
  std::atomic<int> heldOpen{0};
  Backend backend([&](tcp::socket s) -> asio::awaitable<void> {
    beast::flat_buffer buf;
    co_await readHead(s, buf);
    // The odd capitals and the charset parameter make the service recognise the type without an
    // exact string match. With no length given, the answer ends when the connection closes.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: Text/Event-Stream; charset=utf-8\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(head + "data: one\n\n"), kTuple);
    asio::steady_timer t(s.get_executor());
    // Waits at most 1000 times 10 ms, about 10 s and so within curl's 20 s. If the first event is
    // held back, the second still goes out and the test fails on the count instead of hanging.
    for (int i = 0; i < 1000 && !firstSeen; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(kTuple);
    }
    // Counted before the second event is written, so a client that has read that event also sees
    // the new count.
    if (firstSeen) ++heldOpen;
    co_await asio::async_write(s, asio::buffer(std::string("data: two\n\n")), kTuple);
  });
  startFor(backend.port());
  for (const auto& c : kClients) {
    SCOPED_TRACE(c.Name);
    // Must be cleared before curl starts, or the backend would see the previous client's flag and
    // not wait at all.
    firstSeen = false;
    int before = heldOpen;
    // -N turns off curl's own output buffering, which could otherwise delay the first event and
    // look like a delay in the service.
    Command events("curl -sS -N --max-time 20 " + c.CurlArgs + " " + c.Origin + "/events");
    ASSERT_TRUE(events.readUntil("data: one\n\n")) << events.Out;
    firstSeen = true;
    EXPECT_TRUE(events.readUntil("data: two\n\n")) << events.Out;
    EXPECT_EQ(heldOpen, before + 1) << "the first event only arrived with the end of the answer";
  }
}

TEST_F(H2Forward, UnreachableTargetIs502WithOneLineOverEveryClient) {
  Backend backend(trailerBackend);
  startFor(backend.port());
  std::size_t lines = 0;
  for (const auto& c : kClients) {
    SCOPED_TRACE(c.Name);
    std::string args = c.CurlArgs;
    // Turns "--resolve app.lan:80:..." into "--resolve dead.lan:80:...". The loop ends because
    // "dead.lan" does not itself contain "app.lan".
    for (std::size_t at; (at = args.find("app.lan")) != std::string::npos;) args.replace(at, 7, "dead.lan");
    std::string got = curl(args + " -o /dev/null -w '%{http_code} %{size_download}' " + c.Origin.substr(0, c.Origin.find("app.lan")) +
                           "dead.lan/");
    // The 502 comes with an empty body.
    EXPECT_EQ(got, "502 0");
    // This request's own line, not the one before it; a second line for it
    // would be there too, as the line is written before the answer.
    ++lines;
    // Waits for at least the expected number of lines; the check after it then rejects any
    // surplus.
    ASSERT_TRUE(waitUntil([&] { return proxyErrors().size() >= lines; })) << ::testing::PrintToString(proxyErrors());
    EXPECT_EQ(proxyErrors().size(), lines) << ::testing::PrintToString(proxyErrors());
  }
}

TEST_F(H2Forward, BigUploadToASlowBackendKeepsMemoryFlat) {
  // 64 MiB is four times the 16 MiB growth allowed below, so a service that gathered the whole
  // body would clearly exceed the limit.
  constexpr std::size_t kSize = 64u << 20;
  constexpr std::size_t kBlock = 1u << 20;
  Backend backend([&](tcp::socket s) -> asio::awaitable<void> {
    beast::flat_buffer buf;
    http::request_parser<http::buffer_body> parser;
    // Beast limits request bodies to 1 MB by default, which would end this upload early.
    parser.body_limit(boost::none);
    auto [hec, hn] = co_await http::async_read_header(s, buf, parser, kTuple);
    if (hec) co_return;
    std::size_t total = 0;
    Sha256 sha;
    std::vector<char> chunk(64 * 1024);
    asio::steady_timer pause(s.get_executor());
    // Each round takes at most 64 KiB, so 64 MiB needs at least 1024 rounds, and the 1 ms pauses
    // alone stretch the upload past a second.
    while (!parser.is_done()) {
      // buffer_body writes into memory supplied by the caller, so pointer and size must be set
      // again before every read.
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      auto [ec, n] = co_await http::async_read(s, buf, parser, kTuple);
      // need_buffer only says that the chunk is full and is the normal result here. Any other
      // error ends the loop, and the short total and its hash then fail the comparison in the
      // test.
      if (ec && ec != http::error::need_buffer) break;
      // After the read, size holds the space left over: with 1000 bytes unused, 65536 - 1000 =
      // 64536 were received.
      std::size_t got = chunk.size() - parser.get().body().size;
      sha.add(chunk.data(), got);
      total += got;
      // A slow reader: the client must be held back, not buffered for.
      pause.expires_after(1ms);
      co_await pause.async_wait(kTuple);
    }
    std::string hash = sha.hex();
    std::string body = hash + " " + std::to_string(total);
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    co_await asio::async_write(s, asio::buffer(answer), kTuple);
  });
  startFor(backend.port());

  // Given a path, patternDigest also leaves the pattern in that file, which curl then uploads.
  // This is done before the memory baseline is taken.
  const std::string want = patternDigest(kSize, kBlock, path("big.bin"));
  // Growth from here to the peak: under qemu the emulator's own memory is
  // part of the figure.
  ASSERT_TRUE(resetPeakResident(pid()));
  // Read after the peak is reset, so start-up memory counts in neither figure.
  const long before = residentKiB(pid());
  // The empty Expect field makes curl drop that header, so it does not wait for a 100 Continue.
  // --data-binary sends the file byte for byte.
  std::string got = curl("--http2 -k --resolve app.lan:443:127.0.0.1 -H 'Expect:' --data-binary @" + path("big.bin") +
                         " https://app.lan/up");
  EXPECT_EQ(got, want + " " + std::to_string(kSize));
  const long grown = peakResidentKiB(pid()) - before;
  // Sanitized builds skip only the memory limit; content and error log are checked in every build.
  if (!kSanitized) {
    EXPECT_LT(grown, 16 * 1024) << "resident memory grew by " << grown << " KiB at its peak: the upload was buffered";
  }
  EXPECT_EQ(proxyErrors(), std::vector<std::string>{});
}

// A fast target and a client that reads slowly over h2: the client's pace
// holds the target back, so the download is not gathered in the service.
TEST_F(H2Forward, BigDownloadToASlowClientKeepsMemoryFlat) {
  constexpr std::size_t kSize = 64u << 20;
  constexpr std::size_t kBlock = 1u << 20;
  Backend backend([&](tcp::socket s) -> asio::awaitable<void> {
    beast::flat_buffer buf;
    co_await readHead(s, buf);
    co_await answerWithPattern(s, kSize, kBlock);
  });
  startFor(backend.port());
  const std::string want = patternDigest(kSize, kBlock);
  ASSERT_TRUE(resetPeakResident(pid()));
  const long before = residentKiB(pid());
  // At 32 MiB per second the 64 MiB take about two seconds, long enough for a target that is not
  // held back to run far ahead of the client.
  std::string got = curl("--http2 -k --resolve app.lan:443:127.0.0.1 --limit-rate 32M -o " + path("down.bin") +
                         " -w '%{http_code} %{size_download}' https://app.lan/down");
  EXPECT_EQ(got, "200 " + std::to_string(kSize));
  // The size alone would not reveal reordered or damaged blocks, so the saved file is hashed too.
  EXPECT_EQ(fileDigest(path("down.bin")), want);
  const long grown = peakResidentKiB(pid()) - before;
  if (!kSanitized) {
    EXPECT_LT(grown, 16 * 1024) << "resident memory grew by " << grown << " KiB at its peak: the download was gathered";
  }
  EXPECT_EQ(proxyErrors(), std::vector<std::string>{});
}

// A gzip answer to a client that did not ask for one is decoded on its
// way, whatever the client's protocol: no Content-Encoding, and no length
// of the coded bytes.
TEST_F(H2Forward, GzipDecodedOverEveryClient) {
  std::string text;
  // Gives 113890 bytes: 5000 times 19 fixed characters plus 18890 digits. The coded form is far
  // smaller, so the two lengths cannot be confused.
  for (int i = 0; i < 5000; ++i) text += "compressible line " + std::to_string(i) + "\n";
  const std::string coded = gzipOf(text);
  Backend backend([&](tcp::socket s) -> asio::awaitable<void> {
    beast::flat_buffer buf;
    co_await readHead(s, buf);
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\nContent-Length: " +
                         std::to_string(coded.size()) + "\r\n\r\n" + coded;
    co_await asio::async_write(s, asio::buffer(answer), kTuple);
  });
  startFor(backend.port());
  for (const auto& c : kClients) {
    SCOPED_TRACE(c.Name);
    writeFile("head.txt", "");
    // No --compressed here, so curl neither asks for gzip nor decodes it: a body equal to the text
    // was decoded by the service.
    std::string body = curl(c.CurlArgs + " -D " + path("head.txt") + " " + c.Origin + "/gzip");
    std::string head = lower(readFile(path("head.txt")));
    EXPECT_EQ(head.find("content-encoding"), std::string::npos) << head;
    EXPECT_EQ(head.find("content-length: " + std::to_string(coded.size()) + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(body.size(), text.size());
    // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print both texts of over 100 KB;
    // the size check above gives the first hint.
    EXPECT_TRUE(body == text);
  }
  EXPECT_EQ(proxyErrors(), std::vector<std::string>{});
}

// HEAD: the target's head with its length and no body, over every client;
// the service does not wait for body bytes the target never sends.
TEST_F(H2Forward, HeadOverEveryClient) {
  Backend backend([&](tcp::socket s) -> asio::awaitable<void> {
    beast::flat_buffer buf;
    auto req = co_await readHead(s, buf);
    // Any other method gets a 405, so a service that forwarded HEAD as GET would fail the status
    // check.
    std::string answer = req.method() == http::verb::head
                             ? "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n\r\n"
                             : "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(answer), kTuple);
    // Held open, as a keep-alive target would: the end of the answer is its head.
    char byte;
    // Whichever finishes first, the read or the 20 s timer, cancels the other, so the handler
    // cannot hang.
    asio::steady_timer limit(s.get_executor(), 20s);
    co_await (s.async_read_some(asio::buffer(&byte, 1), kTuple) || limit.async_wait(kTuple));
  });
  startFor(backend.port());
  for (const auto& c : kClients) {
    SCOPED_TRACE(c.Name);
    writeFile("head.txt", "");
    // curl gives up after 10 s, before the backend's 20 s limit. A service waiting for the 1000
    // body bytes therefore shows up as a failure here.
    std::string got = curl(c.CurlArgs + " --max-time 10 -I -D " + path("head.txt") +
                           " -o /dev/null -w '%{http_code} %{size_download}' " + c.Origin + "/head");
    EXPECT_EQ(got, "200 0");
    std::string head = lower(readFile(path("head.txt")));
    EXPECT_NE(head.find("\ncontent-length: 1000\r\n"), std::string::npos) << head;
  }
  EXPECT_EQ(proxyErrors(), std::vector<std::string>{});
}

// A TLS connection to port 443 that agreed on h2.
struct H2Connection {
  // Declaration order matters: Stream uses Ctx and Tls, and Client uses Stream. Members are
  // destroyed in reverse, so each goes before what it refers to.
  asio::io_context Ctx;
  ssl::context Tls{ssl::context::tls_client};
  // Both stay empty until open() fills them, and Client only after a successful handshake; the
  // destructor relies on this.
  std::optional<ssl::stream<tcp::socket>> Stream;
  std::optional<testing_support::H2Client<ssl::stream<tcp::socket>>> Client;

  // Connects and shakes hands with blocking calls, then starts the HTTP/2 client. Returns false on
  // any connect or handshake error, and Client must not be used then.
  bool open() {
    // ALPN lists carry a length byte before each name: 2, then 'h' and '2', three bytes in all.
    // The hex escape ends at 'h', which is not a hex digit.
    SSL_CTX_set_alpn_protos(Tls.native_handle(), reinterpret_cast<const unsigned char*>("\x02h2"), 3);
    Tls.set_verify_mode(ssl::verify_none);
    Stream.emplace(Ctx, Tls);
    boost::system::error_code ec;
    Stream->lowest_layer().connect({asio::ip::make_address("127.0.0.1"), 443}, ec);
    if (!ec) Stream->handshake(ssl::stream_base::client, ec);
    if (ec) return false;
    Client.emplace(*Stream);
    Client->start();
    return true;
  }
  // Closing the socket makes pending operations complete with an error. The context is then run
  // for up to 2 s so that they finish while Client and Stream still exist.
  ~H2Connection() {
    if (!Stream) return;
    boost::system::error_code ec;
    Stream->lowest_layer().close(ec);
    if (Client) testing_support::runUntil(Ctx, [&] { return Client->Ended; }, 2s);
  }
};

TEST_F(H2Forward, StreamResetMidAnswerClosesTheUpstreamConnection) {
  std::atomic<bool> upstreamClosed{false};
  Backend backend([&](tcp::socket s) -> asio::awaitable<void> {
    beast::flat_buffer buf;
    auto req = co_await readHead(s, buf);
    // Serves the follow-up request, which must get a complete answer after the other stream was
    // reset.
    if (req.target() != "/hold") {
      std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      co_await asio::async_write(s, asio::buffer(ok), kTuple);
      co_return;
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\nfirst piece";
    co_await asio::async_write(s, asio::buffer(head), kTuple);
    // Never ends the answer by itself; only the service closing the
    // connection ends this wait.
    char byte;
    asio::steady_timer limit(s.get_executor(), 20s);
    auto waited = co_await (s.async_read_some(asio::buffer(&byte, 1), kTuple) || limit.async_wait(kTuple));
    // Index 0 means the read finished, with an end of file or an error alike, since errors do not
    // throw here. On a timeout the index is 1 and the flag stays false.
    if (waited.index() == 0) upstreamClosed = true;
  });
  startFor(backend.port());
  H2Connection h2;
  ASSERT_TRUE(h2.open());
  auto& client = *h2.Client;
  int32_t id = client.request("GET", "/hold");
  // The body has to arrive first, so that the reset hits an answer already under way and not one
  // still being set up.
  ASSERT_TRUE(testing_support::runUntil(h2.Ctx, [&] { return client.Answers[id].Body == "first piece"; }, 10s))
      << client.Answers[id].Body;
  // Shows the upstream connection was still open before the reset, so the close seen below follows
  // from it.
  EXPECT_FALSE(upstreamClosed);
  client.reset(id);
  // The 10 s here are shorter than the backend's own 20 s limit, which does not set the flag in
  // any case.
  EXPECT_TRUE(testing_support::runUntil(h2.Ctx, [&] { return upstreamClosed.load(); }, 10s));
  // Only the stream was cut: the connection serves the next request.
  int32_t next = client.request("GET", "/next");
  ASSERT_TRUE(testing_support::runUntil(h2.Ctx, [&] { return client.Answers[next].Closed; }, 10s));
  EXPECT_EQ(client.Answers[next].Status, 200);
  EXPECT_EQ(client.Answers[next].Body, "ok");
  EXPECT_FALSE(client.GoawayReceived);
  EXPECT_EQ(proxyErrors(), std::vector<std::string>{});
}

TEST_F(H2Forward, SwitchingProtocolsToAnHttp2ClientIs502) {
  Backend backend([](tcp::socket s) -> asio::awaitable<void> {
    beast::flat_buffer buf;
    auto req = co_await readHead(s, buf);
    // Only /named says which protocol it switches to; /bare sends the 101 without an Upgrade
    // field.
    std::string upgrade = req.target() == "/named" ? "Upgrade: websocket\r\n" : "";
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n" + upgrade + "\r\n";
    co_await asio::async_write(s, asio::buffer(answer), kTuple);
    char byte;
    // Keeps the connection open after the 101, so the error logged comes from the refused switch
    // and not from a target that hung up.
    co_await s.async_read_some(asio::buffer(&byte, 1), kTuple);
  });
  startFor(backend.port());
  struct Case {
    // Each path selects a backend answer, and Error is the complete log line expected for it. The
    // client asks for no upgrade in either case, hence the empty requested name in the second.
    const char* Path;
    std::string Error;
  } cases[] = {
      {"/bare", "http: proxy error: can't switch protocols: the client connection cannot be taken over"},
      {"/named", "http: proxy error: backend tried to switch protocol \"websocket\" when \"\" was requested"},
  };
  std::size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    std::string got = curl("--http2 -k --resolve app.lan:443:127.0.0.1 -o /dev/null -w '%{http_code} %{http_version}' "
                           "https://app.lan" + std::string(c.Path));
    // The 2 is curl's %{http_version}: the refusal reached the client over HTTP/2, with no
    // fallback to HTTP/1.1.
    EXPECT_EQ(got, "502 2");
    ASSERT_TRUE(waitForLine(c.Error)) << ::testing::PrintToString(messages());
    // Exactly one new error line per case, so the total is 1 after /bare and 2 after /named.
    EXPECT_EQ(proxyErrors().size(), ++lines) << ::testing::PrintToString(proxyErrors());
  }
}

TEST_F(H2Forward, HttpsTargetUsedAsIsForTlsClients) {
  // A handler that takes an ssl::stream instead of a tcp::socket makes this a TLS backend.
  Backend tlsBackend([](ssl::stream<tcp::socket>& s) -> asio::awaitable<void> {
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    auto [ec, n] = co_await http::async_read(s, buf, req, kTuple);
    if (ec) co_return;
    std::string body = "over tls, host=" + std::string(req["Host"]);
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    co_await asio::async_write(s, asio::buffer(answer), kTuple);
    // Ends the TLS session with a close_notify, so the service sees an orderly end and not a cut
    // connection.
    co_await s.async_shutdown(kTuple);
  });
  Backend plain(trailerBackend);
  startFor(plain.port(), tlsBackend.port());
  const std::string port = std::to_string(tlsBackend.port());
  for (const char* flag : {"--http2", "--http1.1"}) {
    SCOPED_TRACE(flag);
    std::string got = curl(std::string(flag) + " -k --resolve tls.lan:443:127.0.0.1 https://tls.lan/");
    EXPECT_EQ(got, "over tls, host=tls.lan");
  }
  // One line for each of the two requests above; HTTP/2 and HTTP/1.1 over TLS are logged alike.
  EXPECT_EQ(count("[Proxy] 规则匹配 tls.lan → https://127.0.0.1:" + port + " (客户端HTTPS)"), 2);
  // A plain client is sent to the same port in plain HTTP, which that
  // backend refuses.
  std::string got = curl("--resolve tls.lan:80:127.0.0.1 -o /dev/null -w '%{http_code}' http://tls.lan/");
  EXPECT_EQ(got, "502");
  // The logged target has its scheme changed to http while host and port stay as configured.
  EXPECT_EQ(count("[Proxy] 规则匹配 tls.lan → http://127.0.0.1:" + port + " (客户端HTTP)"), 1);
}

TEST_F(H2Forward, MismatchedPairLeavesPort443ClosedAndTheRestRunning) {
  // A key from a different pair, so cert.pem and the key each load but do not belong together.
  writeFile("other-key.pem", otherPemPair().Key);
  start(R"({"smartdns_ip": "127.0.0.1", "smartdns_conf": "smartdns.conf", "smartdns_reload": "true",)"
        R"( "cert": "@DIR@/cert.pem", "key": "@DIR@/other-key.pem", "rules": [{"host": "dead.lan", "target": "http://127.0.0.1:1"}]})");
  ASSERT_TRUE(waitForLine("=== 全部服务已启动 ==="));
  // count() does not wait, so this also requires the warning to be logged before the line that
  // announces the start.
  EXPECT_EQ(count("[Cert] 警告: private key does not match public key"), 1) << ::testing::PrintToString(messages());
  // This line is expected even though the port stays closed, so it is no proof of a working
  // listener; the port check below decides that.
  EXPECT_EQ(count("[Proxy] HTTPS 监听 :443"), 1);
  EXPECT_TRUE(waitForLine("[Proxy] HTTPS 证书加载失败: private key does not match public key"))
      << ::testing::PrintToString(messages());
  EXPECT_TRUE(waitForPort(80));
  // The wait is short because running out of time is the expected result.
  EXPECT_FALSE(waitForPort(443, 300ms));
  // Port 80 still forwards.
  std::string got = curl("--resolve dead.lan:80:127.0.0.1 -o /dev/null -w '%{http_code}' http://dead.lan/");
  // The 502 proves that the request passed through port 80 and the rule, since dead.lan has no
  // target to answer it.
  EXPECT_EQ(got, "502");
  // No exit status within 100 ms means the process is still running despite the failed HTTPS
  // listener.
  EXPECT_FALSE(exitStatus(100ms));
}

}  // namespace
}  // namespace tarnwell::e2e
