#include "proxy/server/http2_session.h"

#include "proxy/server/tls.h"

#include "../../support/gone_wait.h"
#include "../../support/pool_filler.h"
#include "../../support/stderr_capture.h"
#include "../../support/test_cert.h"
#include "h2_test_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

namespace tarnwell::proxy {
namespace {

using asio::ip::tcp;
using testing_support::H2Answer;
using testing_support::runUntil;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One frame as it goes on the wire.
std::string frame(uint8_t type, uint8_t flags, int32_t id, std::string_view payload) {
  std::string f;
  for (int shift : {16, 8, 0}) f.push_back(char(payload.size() >> shift));
  f.push_back(char(type));
  f.push_back(char(flags));
  for (int shift : {24, 16, 8, 0}) f.push_back(char(uint32_t(id) >> shift));
  return f.append(payload);
}

// A HEADERS frame of `fields`, coded by `deflater` (one per connection).
std::string headersFrame(nghttp2_hd_deflater* deflater, int32_t id, bool endStream,
                         std::vector<std::pair<std::string, std::string>> fields) {
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields)
    nva.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  std::string block(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()), '\0');
  auto n = nghttp2_hd_deflate_hd(deflater, (uint8_t*)block.data(), block.size(), nva.data(), nva.size());
  block.resize(n < 0 ? 0 : std::size_t(n));
  uint8_t flags = NGHTTP2_FLAG_END_HEADERS | (endStream ? NGHTTP2_FLAG_END_STREAM : 0);
  return frame(NGHTTP2_HEADERS, flags, id, block);
}

// The resident anonymous memory the process has mapped besides the heap:
// blocks mapped on their own, as nghttp2's frame buffer is.
long mappedAnonymousKiB() {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  long total = 0;
  bool counted = false;  // the mapping whose figures follow is one to count
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range;
    if (range.find('-') != std::string::npos && !range.empty() && range.back() != ':') {
      fields >> perms >> offset >> dev >> inode >> path;
      counted = path.empty();
    } else if (counted && range == "Anonymous:") {
      long kib = 0;
      fields >> kib;
      total += kib;
    }
  }
  return total;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The server session on one end of a loopback connection, a client session
// on the other, both on one io_context.
class Http2Session : public ::testing::Test {
 protected:
  void serve(Handler handler) {
    tcp::acceptor acceptor(ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client_.connect(acceptor.local_endpoint());
    tcp::socket server(ctx_);
    acceptor.accept(server);
    // Room for a test's burst of frames written in one piece.
    client_.set_option(asio::socket_base::send_buffer_size(1 << 20));
    asio::co_spawn(ctx_, serveHttp2Cleartext(std::move(server), std::move(handler), "127.0.0.1:4321"),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
    h2_.emplace(client_);
    h2_->start();
  }

  H2Answer& answer(int32_t id) { return h2_->Answers[id]; }
  // Writes `frames` in one piece, past the client session's own writer.
  void writeAtOnce(std::string frames) {
    burst_ = std::move(frames);
    asio::async_write(client_, asio::buffer(burst_), [](boost::system::error_code, std::size_t) {});
  }
  bool closed(int32_t id) { return answer(id).Closed; }

  asio::io_context ctx_;
  tcp::socket client_{ctx_};
  std::optional<testing_support::H2Client<tcp::socket>> h2_;
  std::string burst_;
};

TEST_F(Http2Session, GetWithBodyAndTrailers) {
  Request seen;
  std::optional<std::uint64_t> declared{99};
  std::size_t firstRead = 99;
  serve([&](const Request& req, BodySource& body, ResponseSink& sink) -> asio::awaitable<void> {
    seen = req;
    declared = body.declaredLength();
    std::array<char, 16> buf;
    auto n = co_await body.read(asio::buffer(buf));
    firstRead = n.value();
    sink.setHead(200, {{"X-Test", "a"}, {"Connection", "close"}});
    co_await sink.write(asio::buffer(std::string_view("hello world")), false);
    HeaderFields trailers{{"X-Checksum", "abc"}};  // built outside the await: g++ 12 does not compile an initializer list there
    co_await sink.finish(std::move(trailers));
  });
  auto id = h2_->request("GET", "/x?y=1", {{"cookie", "a=1"}, {"accept", "*/*"}, {"cookie", "b=2"}});
  ASSERT_TRUE(runUntil(ctx_, [&] { return closed(id); }));

  EXPECT_EQ(seen.Method, "GET");
  EXPECT_EQ(seen.Target, "/x?y=1");
  EXPECT_EQ(seen.HostValue, "example.lan");
  EXPECT_EQ(seen.Version, 20);
  EXPECT_EQ(seen.RemoteAddr, "127.0.0.1:4321");
  ASSERT_EQ(seen.Fields.size(), 2u);
  EXPECT_EQ(seen.Fields[0].Name, "accept");
  EXPECT_EQ(seen.Fields[1].Name, "cookie");
  EXPECT_EQ(seen.Fields[1].Value, "a=1; b=2");
  EXPECT_EQ(declared, std::optional<std::uint64_t>(0));  // HEADERS ended the stream
  EXPECT_EQ(firstRead, 0u);

  auto& a = answer(id);
  EXPECT_EQ(a.CloseCode, NGHTTP2_NO_ERROR);
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.header("x-test"), "a");
  EXPECT_EQ(a.header("connection"), "<none>");
  EXPECT_EQ(a.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_NE(a.header("date"), "<none>");
  EXPECT_EQ(a.Body, "hello world");
  ASSERT_EQ(a.Trailers.size(), 1u);
  EXPECT_EQ(a.Trailers[0].Name, "x-checksum");
  EXPECT_EQ(a.Trailers[0].Value, "abc");
}

TEST_F(Http2Session, DeclaredLengthAndServerAnswers) {
  std::map<std::string, std::optional<std::uint64_t>> declared;
  std::map<std::string, std::string> bodies;
  serve([&](const Request& req, BodySource& body, ResponseSink& sink) -> asio::awaitable<void> {
    declared[req.Target] = body.declaredLength();
    std::array<char, 64> buf;
    for (;;) {
      auto n = co_await body.read(asio::buffer(buf));
      if (!n || *n == 0) break;
      bodies[req.Target].append(buf.data(), *n);
    }
    // Returning without finish() still ends the answer.
    sink.setHead(204, {});
  });
  std::string five = "12345";
  auto withLength = h2_->request("POST", "/len", {{"content-length", "5"}}, &five);
  auto without = h2_->request("POST", "/nolen", {}, &five);
  auto options = h2_->request("OPTIONS", "*");
  ASSERT_TRUE(runUntil(ctx_, [&] { return closed(withLength) && closed(without) && closed(options); }));
  EXPECT_EQ(declared["/len"], std::optional<std::uint64_t>(5));
  EXPECT_EQ(declared["/nolen"], std::nullopt);
  EXPECT_EQ(bodies["/len"], "12345");
  EXPECT_EQ(bodies["/nolen"], "12345");
  EXPECT_EQ(answer(withLength).Status, 204);
  EXPECT_EQ(declared.count("*"), 0u);  // the server answers OPTIONS * itself
  EXPECT_EQ(answer(options).Status, 200);
  EXPECT_EQ(answer(options).header("content-length"), "0");
}

// The client may run ahead of the handler by one window, never more.
TEST_F(Http2Session, RequestBodyFollowsTheReadersPace) {
  const std::string big = pattern(1024 * 1024);
  std::string got;
  std::size_t worstLead = 0;
  int32_t id = 0;
  serve([&](const Request&, BodySource& body, ResponseSink& sink) -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::array<char, 4096> buf;
    for (;;) {
      pause.expires_after(std::chrono::microseconds(300));
      co_await pause.async_wait(tuple);
      auto n = co_await body.read(asio::buffer(buf));
      if (!n || *n == 0) break;
      got.append(buf.data(), *n);
      worstLead = std::max(worstLead, answer(id).BodySent - got.size());
    }
    sink.setHead(200, {{"Content-Length", "2"}});
    co_await sink.write(asio::buffer(std::string_view("ok")), false);
    co_await sink.finish({});
  });
  id = h2_->request("PUT", "/up", {{"content-length", std::to_string(big.size())}}, &big);
  ASSERT_TRUE(runUntil(ctx_, [&] { return closed(id); }, std::chrono::seconds(20)));
  EXPECT_EQ(answer(id).Status, 200);
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  EXPECT_LE(worstLead, std::size_t(256 * 1024));
  EXPECT_GT(worstLead, std::size_t(128 * 1024));  // the window was used, not just a trickle
}

TEST_F(Http2Session, LargeAnswerStreamsThroughTheClientsWindow) {
  const std::string big = pattern(3 * 1024 * 1024 + 17);
  serve([&](const Request&, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    sink.setHead(200, {{"Content-Type", "application/x-test"}});
    for (std::size_t at = 0; at < big.size(); at += 50000) {
      auto r = co_await sink.write(asio::buffer(big.data() + at, std::min<std::size_t>(50000, big.size() - at)),
                                   false);
      if (!r) co_return;
    }
    co_await sink.finish({});
  });
  auto id = h2_->request("GET", "/big");
  ASSERT_TRUE(runUntil(ctx_, [&] { return closed(id); }, std::chrono::seconds(20)));
  EXPECT_EQ(answer(id).CloseCode, NGHTTP2_NO_ERROR);
  EXPECT_EQ(answer(id).Body.size(), big.size());
  EXPECT_TRUE(answer(id).Body == big);
}

TEST_F(Http2Session, ClientResetEndsTheExchange) {
  bool gone = false, writeFailed = false;
  serve([&](const Request&, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    sink.setHead(200, {});
    co_await sink.flush();
    gone = co_await test_support::waitForGone(sink, std::chrono::seconds(5));
    auto r = co_await sink.write(asio::buffer(std::string_view("late")), true);
    writeFailed = !r;
  });
  auto id = h2_->request("GET", "/r");
  ASSERT_TRUE(runUntil(ctx_, [&] { return answer(id).Status == 200; }));
  runUntil(ctx_, [] { return false; }, std::chrono::milliseconds(50));
  EXPECT_FALSE(gone);
  h2_->reset(id);
  ASSERT_TRUE(runUntil(ctx_, [&] { return writeFailed; }));
  EXPECT_TRUE(gone);
}

TEST_F(Http2Session, ConnectionCloseEndsEveryExchange) {
  int gone = 0;
  serve([&](const Request&, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    if (co_await test_support::waitForGone(sink, std::chrono::seconds(5))) ++gone;
  });
  h2_->request("GET", "/a");
  h2_->request("GET", "/b");
  runUntil(ctx_, [] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(gone, 0);
  client_.close();
  // Nothing of the connection is left to run or to wait.
  ASSERT_TRUE(runUntil(ctx_, [&] { return gone == 2 && ctx_.stopped(); }));
}

TEST_F(Http2Session, CutResetsTheStream) {
  bool headSentAfterFlush = false;
  serve([&](const Request&, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    sink.setHead(200, {{"Content-Type", "text/plain"}});
    co_await sink.write(asio::buffer(std::string_view("some")), true);
    headSentAfterFlush = sink.headSent();
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await t.async_wait(tuple);  // a relay that breaks later, after bytes went out
    sink.cut();
    auto r = co_await sink.write(asio::buffer(std::string_view("more")), true);
    EXPECT_FALSE(r);
  });
  auto id = h2_->request("GET", "/cut");
  auto other = h2_->request("GET", "/cut2");
  ASSERT_TRUE(runUntil(ctx_, [&] { return closed(id) && closed(other); }));
  EXPECT_TRUE(headSentAfterFlush);
  EXPECT_EQ(answer(id).Status, 200);
  EXPECT_EQ(answer(id).Body, "some");
  EXPECT_TRUE(answer(id).ResetByServer);
  EXPECT_EQ(answer(id).CloseCode, NGHTTP2_INTERNAL_ERROR);
  EXPECT_FALSE(h2_->GoawayReceived);  // only the stream, not the connection
}

// /slow cannot finish until /fast has run: only concurrent streams pass.
TEST_F(Http2Session, StreamsRunConcurrently) {
  bool fastRan = false;
  serve([&](const Request& req, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    if (req.Target == "/slow") {
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 500 && !fastRan; ++i) {
        t.expires_after(std::chrono::milliseconds(2));
        co_await t.async_wait(tuple);
      }
    } else {
      fastRan = true;
    }
    sink.setHead(fastRan ? 200 : 500, {});
    co_await sink.finish({});
  });
  auto slow = h2_->request("GET", "/slow");
  auto fast = h2_->request("GET", "/fast");
  ASSERT_TRUE(runUntil(ctx_, [&] { return closed(slow) && closed(fast); }));
  EXPECT_EQ(answer(slow).Status, 200);
  EXPECT_EQ(answer(fast).Status, 200);
}

// An answer complete while the client is still sending: the rest is
// refused without error, and the connection goes on.
TEST_F(Http2Session, EarlyAnswerStopsTheUpload) {
  const std::string big = pattern(1024 * 1024);
  serve([&](const Request& req, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    // Time for the client to fill the stream's window before the answer.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await t.async_wait(tuple);
    sink.setHead(req.Target == "/up" ? 413 : 200, {});
    co_await sink.finish({});
  });
  auto up = h2_->request("POST", "/up", {}, &big);
  ASSERT_TRUE(runUntil(ctx_, [&] { return closed(up); }));
  EXPECT_EQ(answer(up).Status, 413);
  EXPECT_EQ(answer(up).CloseCode, NGHTTP2_NO_ERROR);
  EXPECT_LT(answer(up).BodySent, big.size());
  EXPECT_GE(answer(up).BodySent, std::size_t(60000));
  // Unread bytes of dropped streams do not shrink the connection's window
  // (1 MiB, which these 24 windows' worth would otherwise use up).
  for (int i = 0; i < 24; ++i) {
    auto next = h2_->request("POST", "/next", {}, &big);
    ASSERT_TRUE(runUntil(ctx_, [&] { return closed(next); })) << i;
    EXPECT_GE(answer(next).BodySent, std::size_t(60000)) << i;
  }
}

// Requests reset right behind themselves (rapid reset): however the reads
// split the bytes, a stream reset before its handler ran starts none, so it
// costs no target a lookup or a connection. The bodies carry two resets past
// the end of a read.
TEST_F(Http2Session, RequestsResetRightBehindStartNoHandler) {
  std::vector<std::string> started;
  serve([&](const Request& req, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    started.push_back(req.Target);
    sink.setHead(200, {{"Content-Length", "0"}});
    co_await sink.finish({});
  });
  const std::string body = pattern(20000);
  std::string frames = h2_->takeFrames();
  for (int i = 0; i < 202; ++i) {
    auto id = i < 200 ? h2_->request("GET", "/reset") : h2_->request("POST", "/reset-upload", {}, &body);
    frames += h2_->takeFrames();
    h2_->reset(id);
    frames += h2_->takeFrames();
  }
  auto last = h2_->request("GET", "/last");
  frames += h2_->takeFrames();
  ASSERT_LT(frames.size(), std::size_t(60000));  // one loopback window: all there at the first read
  writeAtOnce(std::move(frames));
  ASSERT_TRUE(runUntil(ctx_, [&] { return closed(last); }));
  EXPECT_EQ(answer(last).Status, 200);
  EXPECT_EQ(started, std::vector<std::string>{"/last"});
  EXPECT_FALSE(h2_->GoawayReceived);
}

// Past the reset rate limit the connection is told to go away.
TEST_F(Http2Session, ResetFloodEndsTheConnection) {
  int started = 0;
  serve([&](const Request&, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    ++started;
    sink.setHead(204, {});
    co_await sink.finish({});
  });
  std::string frames = h2_->takeFrames();
  for (int i = 0; i < 1100; ++i) {
    auto id = h2_->request("GET", "/flood");
    frames += h2_->takeFrames();
    h2_->reset(id);
    frames += h2_->takeFrames();
  }
  ASSERT_LT(frames.size(), std::size_t(60000));
  writeAtOnce(std::move(frames));
  ASSERT_TRUE(runUntil(ctx_, [&] { return h2_->GoawayReceived; }));
  EXPECT_EQ(started, 0);
}

// nghttp2 keeps up to 100 closed streams and 100 idle ones (made by
// PRIORITY frames); both at once grow its stream table past 8 KiB, a block
// that, unlike the frame buffer, keeps its contents when the connection falls
// idle: a frame on any of the closed streams is still a STREAM_CLOSED error
// after that. Which stream lands in which part of the table is nghttp2's
// hash, so a few of them are tried.
class Http2SessionClosedStream : public Http2Session, public ::testing::WithParamInterface<int32_t> {};

TEST_P(Http2SessionClosedStream, StaysClosedOnceTheConnectionIsIdle) {
  serve([](const Request&, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    sink.setHead(200, {});
    std::string body(100, 'a');
    co_await sink.write(asio::buffer(body), false);
    co_await sink.finish({});
  });
  std::string frames = h2_->takeFrames();
  const std::string priority("\0\0\0\0\x0f", 5);  // on stream 0, weight 16
  for (int32_t id = 1001; id <= 1199; id += 2) frames += frame(NGHTTP2_PRIORITY, 0, id, priority);
  std::vector<int32_t> ids;
  for (int i = 0; i < 100; ++i) {
    ids.push_back(h2_->request("GET", "/"));
    frames += h2_->takeFrames();
  }
  writeAtOnce(std::move(frames));
  ASSERT_TRUE(runUntil(ctx_, [&] { return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return closed(id); }); }));
  // The last answer's frames have gone: the connection is idle.
  runUntil(ctx_, [] { return false; }, std::chrono::milliseconds(20));

  writeAtOnce(frame(NGHTTP2_DATA, 0, GetParam(), "abc"));
  ASSERT_TRUE(runUntil(ctx_, [&] { return h2_->GoawayReceived; }, std::chrono::seconds(1)));
  EXPECT_EQ(h2_->GoawayCode, uint32_t(NGHTTP2_STREAM_CLOSED));
}

INSTANTIATE_TEST_SUITE_P(Ids, Http2SessionClosedStream, ::testing::Values(1, 51, 101, 151, 181, 199));

// Longer than a connection idle after a request takes to park and give back
// nghttp2's frame buffer (two sweep periods).
constexpr auto kIdleRelease = std::chrono::milliseconds(700);

// An idle connection parks and gives back nghttp2's frame buffer; a request
// after that is served whole, its fields read through the HPACK state the
// first request left and the answer's coded through the server's. Over TLS
// the bytes that wake the parked connection have been read out of the
// socket already.
TEST(Http2SessionIdle, ARequestAfterIdleIsServedWhole) {
  const std::string body = pattern(100 * 1024);
  Handler handler = [&body](const Request& req, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    std::string echo;
    for (const auto& f : req.Fields)
      if (f.Name == "x-field") echo = f.Value;
    sink.setHead(200, {{"X-Echo", echo}, {"X-Same", "the same on every answer"}});
    co_await sink.write(asio::buffer(body), false);
    HeaderFields trailers{{"X-Done", "yes"}};
    co_await sink.finish(std::move(trailers));
  };
  auto twoRequests = [&](auto& h2, asio::io_context& ctx) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      if (round == 1) runUntil(ctx, [] { return false; }, kIdleRelease);
      auto id = h2.request("GET", "/r", {{"x-field", "a value long enough to be worth indexing"}});
      ASSERT_TRUE(runUntil(ctx, [&] { return h2.Answers[id].Closed; }));
      const H2Answer& a = h2.Answers[id];
      EXPECT_EQ(a.CloseCode, NGHTTP2_NO_ERROR);
      EXPECT_EQ(a.Status, 200);
      EXPECT_EQ(a.header("x-echo"), "a value long enough to be worth indexing");
      EXPECT_EQ(a.header("x-same"), "the same on every answer");
      EXPECT_TRUE(a.Body == body) << a.Body.size() << " bytes";
      ASSERT_EQ(a.Trailers.size(), 1u);
      EXPECT_EQ(a.Trailers[0].Value, "yes");
    }
  };
  {
    SCOPED_TRACE("plain");
    asio::io_context ctx;
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(ctx), server(ctx);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    asio::co_spawn(ctx, serveHttp2Cleartext(std::move(server), handler, "127.0.0.1:4321"), asio::detached);
    testing_support::H2Client<tcp::socket> h2(client);
    h2.start();
    twoRequests(h2, ctx);
    client.close();
    ASSERT_TRUE(runUntil(ctx, [&] { return h2.Ended; }));
  }
  {
    SCOPED_TRACE("TLS");
    asio::io_context ctx;
    auto made = test_support::makeTestCert("example.lan", "");
    util::CertPair pair;
    pair.Key.reset(made.Key.release());
    pair.Chain.emplace_back(made.Cert.release());
    asio::ssl::context serverCtx = makeServerContext(pair).value();
    asio::ssl::context clientCtx(asio::ssl::context::tls_client);
    static const unsigned char alpn[] = "\x02h2";
    SSL_CTX_set_alpn_protos(clientCtx.native_handle(), alpn, sizeof alpn - 1);
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::ssl::stream<tcp::socket> client(tcp::socket(ctx), clientCtx);
    client.lowest_layer().connect(acceptor.local_endpoint());
    tcp::socket server(ctx);
    acceptor.accept(server);
    asio::co_spawn(ctx, serveTlsConnection(std::move(server), serverCtx, handler), asio::detached);
    bool handshook = false;
    client.async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code ec) {
      EXPECT_FALSE(ec) << ec.message();
      handshook = true;
    });
    ASSERT_TRUE(runUntil(ctx, [&] { return handshook; }));
    testing_support::H2Client<asio::ssl::stream<tcp::socket>> h2(client);
    h2.start();
    twoRequests(h2, ctx);
    client.lowest_layer().close();
    ASSERT_TRUE(runUntil(ctx, [&] { return h2.Ended; }));
  }
}

// Idle connections, each after a request, keep the session and little
// else: no coroutine, timer or write batch, and nghttp2's frame buffer given
// back. The clients are bare sockets, so the memory counted is the server's.
TEST(Http2SessionIdle, IdleConnectionsKeepLittleMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__GLIBC__)
  GTEST_SKIP() << "needs the C library's own heap figures (a sanitizer keeps its own heap)";
#else
  constexpr int kConnections = 200;
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  Handler handler = [](const Request&, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    sink.setHead(200, {});
    std::string body(1000, 'a');
    co_await sink.write(asio::buffer(body), false);
    co_await sink.finish({});
  };
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i <= kConnections; ++i) {
          auto [ec, s] = co_await acceptor.async_accept(tuple);
          if (ec) co_return;
          asio::co_spawn(ctx, serveHttp2Cleartext(std::move(s), handler, "127.0.0.1:4321"), asio::detached);
        }
      },
      asio::detached);
  // The preface, SETTINGS and their ACK of the server's, and one request
  // coded from the static table only (GET http://a/).
  std::string hello = NGHTTP2_CLIENT_MAGIC + frame(NGHTTP2_SETTINGS, 0, 0, "") +
                      frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, "") +
                      frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1,
                            std::string_view("\x82\x86\x84\x01\x01" "a"));
  std::vector<int> clients;
  auto oneConnection = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(acceptor.local_endpoint().port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), 0), ssize_t(hello.size()));
    // Read until the answer's last DATA frame (END_STREAM on stream 1).
    std::string in;
    bool answered = false;
    for (int i = 0; i < 500 && !answered; ++i) {
      ctx.run_for(std::chrono::milliseconds(1));
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) in.append(buf, std::size_t(n));
      for (std::size_t at = 0; at + 9 <= in.size();) {
        std::size_t len = (std::size_t(uint8_t(in[at])) << 16) | (std::size_t(uint8_t(in[at + 1])) << 8) |
                          uint8_t(in[at + 2]);
        if (in[at + 3] == NGHTTP2_DATA && (in[at + 4] & NGHTTP2_FLAG_END_STREAM)) answered = true;
        at += 9 + len;
      }
    }
    ASSERT_TRUE(answered);
  };
  oneConnection();
  runUntil(ctx, [] { return false; }, kIdleRelease);
  ::malloc_trim(0);
  std::size_t heapBefore = mallinfo2().uordblks;
  long mappedBefore = mappedAnonymousKiB();
  for (int i = 0; i < kConnections; ++i) oneConnection();
  runUntil(ctx, [] { return false; }, kIdleRelease);
  double heap = (double(mallinfo2().uordblks) - double(heapBefore)) / kConnections;
  double mapped = double(mappedAnonymousKiB() - mappedBefore) / kConnections;
  // nghttp2's own state is about 9 KiB of it, the closed stream it keeps 0.4.
  EXPECT_LT(heap, 11.5 * 1024) << "bytes of heap per idle connection";
  EXPECT_LT(mapped, 0.5) << "KiB of mapped pages per idle connection";
  for (int fd : clients) ::close(fd);
  runUntil(ctx, [] { return false; }, std::chrono::milliseconds(50));
#endif
}

// The client-gone contract: a watch begun after the client has gone hears of
// it from a posted call, never from inside watchGone.
TEST_F(Http2Session, GoneIsReportedFromAPostedCall) {
  bool goneSeen = false, called = false, calledInside = false;
  serve([&](const Request&, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 1000 && !sink.clientGone(); ++i) {
      t.expires_after(std::chrono::milliseconds(2));
      co_await t.async_wait(tuple);
    }
    goneSeen = sink.clientGone();
    bool inside = true;
    sink.watchGone([&] {
      called = true;
      calledInside = inside;
    });
    inside = false;
    for (int i = 0; i < 100 && !called; ++i) {
      t.expires_after(std::chrono::milliseconds(2));
      co_await t.async_wait(tuple);
    }
    sink.unwatchGone();
  });
  auto id = h2_->request("GET", "/watch");
  runUntil(ctx_, [] { return false; }, std::chrono::milliseconds(50));
  h2_->reset(id);
  ASSERT_TRUE(runUntil(ctx_, [&] { return called; }));
  EXPECT_TRUE(goneSeen);
  EXPECT_FALSE(calledInside);
}

// HEAD gets the head GET would get and no DATA at all, also where the
// handler writes a body (DIRECT mode's 503) or flushes first.
TEST_F(Http2Session, HeadAnswersCarryNoData) {
  std::map<std::string, bool> allWent;
  serve([&](const Request& req, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    sink.setHead(503, {{"Content-Type", "text/plain; charset=utf-8"}});
    bool ok = true;
    if (req.Target == "/flushed") ok = bool(co_await sink.flush());
    auto wrote = co_await sink.write(asio::buffer(std::string_view("503 DNS lookup failed\n")), false);
    auto finished = co_await sink.finish({});
    allWent[req.Method + req.Target] = ok && wrote && finished;
  });
  auto plain = h2_->request("HEAD", "/plain");
  auto flushed = h2_->request("HEAD", "/flushed");
  auto get = h2_->request("GET", "/plain");
  ASSERT_TRUE(runUntil(ctx_, [&] { return closed(plain) && closed(flushed) && closed(get); }));
  for (auto id : {plain, flushed}) {
    EXPECT_EQ(answer(id).Status, 503) << id;
    EXPECT_EQ(answer(id).header("content-type"), "text/plain; charset=utf-8") << id;
    EXPECT_EQ(answer(id).DataFrames, 0) << id;
    EXPECT_EQ(answer(id).CloseCode, NGHTTP2_NO_ERROR) << id;
  }
  EXPECT_EQ(answer(get).Body, "503 DNS lookup failed\n");
  EXPECT_TRUE(allWent["HEAD/plain"]);
  EXPECT_TRUE(allWent["HEAD/flushed"]);
  EXPECT_TRUE(allWent["GET/plain"]);
}

TEST_F(Http2Session, SemicolonInQueryLoggedAfterTheRequest) {
  testing_support::StderrCapture log;
  serve([&](const Request&, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    sink.setHead(204, {});
    co_await sink.finish({});
  });
  auto semicolon = h2_->request("GET", "/a?x=1;y=2");
  auto inPath = h2_->request("GET", "/b;c?x=1");
  ASSERT_TRUE(runUntil(ctx_, [&] { return closed(semicolon) && closed(inPath); }));
  log.restore();
  EXPECT_EQ(count(log.text(), "semicolon"), 1u) << log.text();
}

// HPACK lets a client name a table entry in one byte: a head of a few bytes
// on the wire decodes to a megabyte. Decoded bytes are charged to the
// stream and to the connection while the stream lives.
TEST_F(Http2Session, DecodedHeadsAreChargedPerConnection) {
  serve([&](const Request& req, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    if (req.Target == "/hold") co_await test_support::waitForGone(sink, std::chrono::seconds(10));
    sink.setHead(204, {});
    co_await sink.finish({});
  });
  // 330 copies of one 3000-byte field: about 1 MB decoded, a few KB sent.
  const std::vector<std::pair<std::string, std::string>> bomb(330, {"x-bomb", std::string(3000, 'b')});
  // One after another, each closed before the next: nothing adds up.
  for (int i = 0; i < 8; ++i) {
    auto id = h2_->request("GET", "/done", bomb);
    ASSERT_TRUE(runUntil(ctx_, [&] { return closed(id); })) << i;
    EXPECT_EQ(answer(id).Status, 204) << i;
  }
  // Over a stream's own limit: that stream is reset, the connection goes on.
  auto tooBig = h2_->request("GET", "/done",
                             std::vector<std::pair<std::string, std::string>>(400, {"x-bomb", std::string(3000, 'b')}));
  ASSERT_TRUE(runUntil(ctx_, [&] { return closed(tooBig); }));
  EXPECT_TRUE(answer(tooBig).ResetByServer);
  EXPECT_FALSE(h2_->GoawayReceived);
  // Held open together, they exhaust the connection's budget.
  for (int i = 0; i < 8; ++i) h2_->request("GET", "/hold", bomb);
  ASSERT_TRUE(runUntil(ctx_, [&] { return h2_->GoawayReceived; }));
  EXPECT_EQ(h2_->GoawayCode, NGHTTP2_ENHANCE_YOUR_CALM);
}

// Heads beyond their allowance draw on the process's pool, as HTTP/1 heads
// do. With the pool all but used up: a head that decodes large from few
// bytes (a field named again by its table index) resets its own stream, and
// a small head on the same connection is served; a header block that is
// itself large cannot be cut short, so the connection ends.
TEST_F(Http2Session, LargeHeadsNeedRoomInTheProcessPool) {
  serve([&](const Request&, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    sink.setHead(204, {});
    co_await sink.finish({});
  });
  test_support::PoolFiller full(headPool(), 1024);
  const std::vector<std::pair<std::string, std::string>> indexed(30, {"x-big", std::string(1500, 'b')});
  auto decodedLarge = h2_->request("GET", "/large", indexed);
  ASSERT_TRUE(runUntil(ctx_, [&] { return closed(decodedLarge); }));
  EXPECT_TRUE(answer(decodedLarge).ResetByServer);
  auto small = h2_->request("GET", "/small", {{"x-small", std::string(1000, 's')}});
  ASSERT_TRUE(runUntil(ctx_, [&] { return closed(small); }));
  EXPECT_EQ(answer(small).Status, 204);
  EXPECT_FALSE(h2_->GoawayReceived);

  h2_->request("GET", "/block", {{"x-block", pattern(40 * 1024)}});
  ASSERT_TRUE(runUntil(ctx_, [&] { return h2_->GoawayReceived; }));
  EXPECT_EQ(h2_->GoawayCode, NGHTTP2_ENHANCE_YOUR_CALM);
}

// RFC 7540 5.1.1: a request on a stream id below one already used, which the
// client skipped, is a connection error; trailers on an earlier stream that
// is still open are not.
TEST_F(Http2Session, StreamIdsOutOfOrderEndTheConnection) {
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, int>> frames;  // stream id; 0 request, 1 request with END_STREAM, 2 trailers
    bool goaway;
    std::vector<int32_t> answered;  // checked where the connection goes on
  };
  const Case cases[] = {
      {"lower id than an earlier one", {{5, 1}, {3, 1}}, true, {}},
      {"trailers on an earlier open stream", {{1, 0}, {3, 1}, {1, 2}}, false, {1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(ctx), server(ctx);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    asio::co_spawn(ctx,
                   serveHttp2Cleartext(std::move(server),
                                       [](const Request&, BodySource& body, ResponseSink& sink)
                                           -> asio::awaitable<void> {
                                         std::array<char, 64> buf;
                                         while (true) {
                                           auto n = co_await body.read(asio::buffer(buf));
                                           if (!n || *n == 0) break;
                                         }
                                         sink.setHead(204, {});
                                         co_await sink.finish({});
                                       },
                                       "127.0.0.1:4321"),
                   asio::detached);
    nghttp2_hd_deflater* deflater = nullptr;
    ASSERT_EQ(nghttp2_hd_deflate_new(&deflater, 4096), 0);
    std::string out = NGHTTP2_CLIENT_MAGIC;
    out += frame(NGHTTP2_SETTINGS, 0, 0, "");
    for (auto [id, kind] : c.frames) {
      if (kind == 2) {
        out += headersFrame(deflater, id, true, {{"x-trailer", "t"}});
      } else {
        out += headersFrame(deflater, id, kind == 1,
                            {{":method", "POST"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/"}});
      }
    }
    nghttp2_hd_deflate_del(deflater);
    asio::write(client, asio::buffer(out));

    // The server's frames, read until GOAWAY or every expected answer.
    std::string in;
    std::array<char, 4096> buf;
    bool reading = false, closed = false;
    std::optional<uint32_t> goaway;
    std::vector<int32_t> answered;
    auto parse = [&] {
      answered.clear();
      for (std::size_t at = 0; at + 9 <= in.size();) {
        std::size_t len = (std::size_t(uint8_t(in[at])) << 16) | (std::size_t(uint8_t(in[at + 1])) << 8) |
                          uint8_t(in[at + 2]);
        if (at + 9 + len > in.size()) break;
        auto u32 = [&](std::size_t p) {
          return (uint32_t(uint8_t(in[p])) << 24) | (uint32_t(uint8_t(in[p + 1])) << 16) |
                 (uint32_t(uint8_t(in[p + 2])) << 8) | uint8_t(in[p + 3]);
        };
        int32_t id = int32_t(u32(at + 5) & 0x7fffffff);
        if (in[at + 3] == NGHTTP2_HEADERS) answered.push_back(id);
        if (in[at + 3] == NGHTTP2_GOAWAY && len >= 8) goaway = u32(at + 9 + 4);
        at += 9 + len;
      }
    };
    bool done = runUntil(ctx, [&] {
      if (!reading && !closed) {
        reading = true;
        client.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
          reading = false;
          if (ec) closed = true;
          in.append(buf.data(), n);
          parse();
        });
      }
      return goaway || closed || (!c.goaway && answered.size() == c.answered.size());
    });
    EXPECT_TRUE(done);
    // A GOAWAY would come at once; give it a moment where none is due.
    if (!c.goaway) runUntil(ctx, [&] { return goaway.has_value(); }, std::chrono::milliseconds(100));
    EXPECT_EQ(goaway.has_value(), c.goaway);
    if (c.goaway && goaway) {
      EXPECT_EQ(*goaway, uint32_t(NGHTTP2_PROTOCOL_ERROR));
    }
    if (!c.goaway) {
      std::sort(answered.begin(), answered.end());
      EXPECT_EQ(answered, c.answered);
    }
  }
}

}  // namespace
}  // namespace tarnwell::proxy
