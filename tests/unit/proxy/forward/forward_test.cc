// Forwarding against in-memory fakes of the client side and small loopback
// backends that answer with scripted bytes.
#include "proxy/forward/forward.h"
#include "proxy/rule_target.h"
#include "proxy/server/gone_watch.h"
#include "../../support/test_cert.h"
#include "../../support/gzip.h"
#include "../../support/stderr_capture.h"
#include "util/text.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdlib.h>
#include <unistd.h>

namespace tarnwell::proxy {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class FakeBody final : public BodySource {
 public:
  explicit FakeBody(std::string data = {}, bool lengthKnown = true, HeaderFields trailers = {})
      : data_(std::move(data)), known_(lengthKnown), trailers_(std::move(trailers)) {}
  std::optional<std::uint64_t> declaredLength() const override {
    return known_ ? std::optional<std::uint64_t>(data_.size()) : std::nullopt;
  }
  asio::awaitable<util::Result<std::size_t>> read(asio::mutable_buffer buf) override {
    std::size_t n = std::min({buf.size(), data_.size() - pos_, std::size_t(10000)});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  const HeaderFields& trailers() const override { return trailers_; }

 private:
  std::string data_;
  bool known_;
  HeaderFields trailers_;
  std::size_t pos_ = 0;
};

class SocketStream final : public ClientStream {
 public:
  explicit SocketStream(tcp::socket s) : s_(std::move(s)) {}
  asio::awaitable<util::Result<std::size_t>> readSome(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await s_.async_read_some(buf, kTuple);
    if (ec) co_return util::Error(ec.message(), ec);
    co_return n;
  }
  asio::awaitable<util::Result<void>> writeAll(asio::const_buffer buf) override {
    auto [ec, n] = co_await asio::async_write(s_, buf, kTuple);
    if (ec) co_return util::Error(ec.message(), ec);
    co_return util::Result<void>();
  }
  void close() override {
    boost::system::error_code ignored;
    s_.close(ignored);
  }

 private:
  tcp::socket s_;
};

class FakeSink final : public ResponseSink {
 public:
  explicit FakeSink(asio::any_io_executor ex) : gone_(std::move(ex)) {}

  int Status = 0;
  HeaderFields Fields;
  std::string Body;
  std::vector<std::size_t> PieceSizes;
  std::vector<bool> PieceFlushed;
  bool HeadFlushed = false;
  bool Finished = false;
  HeaderFields Trailers;
  bool Cut = false;
  std::function<void()> OnWrite;
  bool CanTakeOver = true;
  std::optional<tcp::socket> TakeOverSocket;
  std::string Leftover;

  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& f : Fields) {
      if (util::iequals(f.Name, name)) out.emplace_back(f.Value);
    }
    return out;
  }
  // The client leaves; the watch hears of it on a later turn, as with the
  // real front ends.
  void goAway() { gone_.clientLeft(); }

  void setHead(int status, HeaderFields fields) override {
    Status = status;
    Fields = std::move(fields);
  }
  asio::awaitable<util::Result<void>> write(asio::const_buffer data, bool flush) override {
    sent_ = true;
    Body.append(static_cast<const char*>(data.data()), data.size());
    PieceSizes.push_back(data.size());
    PieceFlushed.push_back(flush);
    if (OnWrite) OnWrite();
    co_return util::Result<void>();
  }
  asio::awaitable<util::Result<void>> flush() override {
    if (!sent_) HeadFlushed = true;
    sent_ = true;
    co_return util::Result<void>();
  }
  asio::awaitable<util::Result<void>> finish(HeaderFields trailers) override {
    if (ThrowOnFinish) throw std::runtime_error("finish failed");
    sent_ = true;
    Finished = true;
    Trailers = std::move(trailers);
    co_return util::Result<void>();
  }
  void cut() override { Cut = true; }
  bool headSent() const override { return sent_; }
  void watchGone(std::function<void()> onGone) override {
    ++Watches;
    gone_.watch(std::move(onGone));
  }
  void unwatchGone() override {
    ++Unwatches;
    gone_.unwatch();
  }
  bool clientGone() override { return gone_.left(); }
  int Watches = 0;
  int Unwatches = 0;
  bool ThrowOnFinish = false;
  bool canTakeOver() const override { return CanTakeOver; }
  util::Result<TakenOver> takeOver() override {
    if (!TakeOverSocket) return util::Error("no socket");
    TakenOver t{std::make_unique<SocketStream>(std::move(*TakeOverSocket)), Leftover};
    TakeOverSocket.reset();
    return t;
  }

 private:
  GoneWatch gone_;
  bool sent_ = false;
};

using Script = std::function<asio::awaitable<void>(tcp::socket&, beast::flat_buffer&)>;

// Accepts one connection on loopback, reads one request, then runs `script`.
class Backend {
 public:
  explicit Backend(asio::io_context& ctx) : acceptor_(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  void serve(Script script) {
    asio::co_spawn(acceptor_.get_executor(), run(std::move(script)), [](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "backend threw";
    });
  }

  http::request<http::string_body> Req;
  bool Accepted = false;
  bool GotRequest = false;
  bool Chunked = false;

  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& f : Req) {
      if (util::iequals(f.name_string(), name)) out.emplace_back(f.value());
    }
    return out;
  }

 private:
  asio::awaitable<void> run(Script script) {
    auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    Accepted = true;
    beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    auto [rec, n] = co_await http::async_read(sock, buf, parser, kTuple);
    if (rec) co_return;
    Chunked = parser.chunked();
    Req = parser.release();
    GotRequest = true;
    co_await script(sock, buf);
  }

  tcp::acceptor acceptor_;
};

Script answer(std::string raw) {
  return [raw](tcp::socket& s, beast::flat_buffer&) -> asio::awaitable<void> {
    co_await asio::async_write(s, asio::buffer(raw), kTuple);
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  };
}

Request clientRequest(std::string method = "GET", std::string target = "/path?q=1", HeaderFields fields = {}) {
  Request r;
  r.Method = std::move(method);
  r.Target = std::move(target);
  r.HostValue = "nas.lan:8080";
  r.RemoteAddr = "127.0.0.1:5555";
  r.Fields = std::move(fields);
  return r;
}

bool runUntil(asio::io_context& ctx, const bool& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    ctx.run_for(20ms);
    if (ctx.stopped()) ctx.restart();
  }
  return done;
}

// Runs forwardRequest to the target `url` names to its end (bounded in
// time); false when it hangs.
bool forward(asio::io_context& ctx, const Request& req, BodySource& body, FakeSink& sink, const std::string& url) {
  const util::Result<Target> target = parseTarget(url);
  bool done = false;
  asio::co_spawn(ctx, forwardRequest(req, body, sink, target), [&](std::exception_ptr e) {
    if (e) ADD_FAILURE() << "forwardRequest threw";
    done = true;
  });
  return runUntil(ctx, done);
}

using test_support::gzipOf;

std::string sampleText(std::size_t n) {
  std::string s;
  s.reserve(n + 16);
  for (std::size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7919 % 100003) + "\n";
  s.resize(n);
  return s;
}

using V = std::vector<std::string>;

TEST(Forward, RewritesRequestAndRelaysAnswer) {
  asio::io_context ctx;
  testing_support::StderrCapture log;
  Backend backend(ctx);
  backend.serve(answer(
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\nConnection: close, X-Hop\r\n"
      "X-Hop: 1\r\nKeep-Alive: timeout=1\r\nX-App: yes\r\n\r\nhello"));
  Request req = clientRequest("GET", "/path?q=1", {{"X-Forwarded-For", "1.1.1.1"}, {"Connection", "close"}});
  FakeBody body;
  FakeSink sink(ctx.get_executor());
  ASSERT_TRUE(forward(ctx, req, body, sink, backend.url() + "/ignored/path"));

  ASSERT_TRUE(backend.GotRequest);
  EXPECT_EQ(backend.Req.method_string(), "GET");
  EXPECT_EQ(backend.Req.target(), "/path?q=1");
  EXPECT_EQ(backend.Req.version(), 11);
  EXPECT_EQ(backend.values("Host"), V{"nas.lan:8080"});
  EXPECT_EQ(backend.values("X-Forwarded-For"), V{"127.0.0.1:5555, 127.0.0.1"});
  EXPECT_EQ(backend.values("Accept-Encoding"), V{"gzip"});
  EXPECT_EQ(backend.values("User-Agent"), V{"tarnwell"});
  EXPECT_EQ(backend.values("Connection"), V{});
  EXPECT_EQ(backend.values("Content-Length"), V{});
  EXPECT_TRUE(backend.Req.body().empty());

  EXPECT_EQ(sink.Status, 200);
  EXPECT_EQ(sink.values("Content-Length"), V{"5"});
  EXPECT_EQ(sink.values("X-App"), V{"yes"});
  EXPECT_EQ(sink.values("X-Hop"), V{});
  EXPECT_EQ(sink.values("Connection"), V{});
  EXPECT_EQ(sink.values("Keep-Alive"), V{});
  EXPECT_EQ(sink.Body, "hello");
  EXPECT_TRUE(sink.Finished);
  EXPECT_FALSE(sink.Cut);
  EXPECT_EQ(sink.PieceFlushed, std::vector<bool>{false});
  EXPECT_FALSE(sink.HeadFlushed);
  EXPECT_EQ(log.messages(), V{});
}

TEST(Forward, HeadWaitsForAHandshakeStillInProgress) {
  asio::io_context ctx;
  testing_support::StderrCapture log;
  // A listener whose accept queue is full drops the next SYN, so the
  // proxy's connect stays in progress until its SYN is sent again.
  tcp::acceptor acceptor(ctx);
  acceptor.open(tcp::v4());
  acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(0);
  tcp::socket filler(ctx);
  filler.connect(acceptor.local_endpoint());  // takes the queue's one place
  std::string gotTarget;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(ctx, 200ms);
        co_await t.async_wait(kTuple);
        auto [e1, first] = co_await acceptor.async_accept(kTuple);  // the filler: the queue has room again
        auto [e2, s] = co_await acceptor.async_accept(kTuple);
        if (e2) co_return;
        beast::flat_buffer buf;
        http::request<http::string_body> r;
        auto [rec, n] = co_await http::async_read(s, buf, r, kTuple);
        if (rec) co_return;
        gotTarget = std::string(r.target());
        co_await asio::async_write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")),
                                   kTuple);
      },
      [](std::exception_ptr e) {
        if (e) ADD_FAILURE() << "backend threw";
      });
  Request req = clientRequest();
  FakeBody body;
  FakeSink sink(ctx.get_executor());
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(forward(ctx, req, body, sink, "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())));
  // Only a lower bound: the dropped SYN is sent again after about a second,
  // so an answer sooner would mean the slow path was not taken.
  EXPECT_GT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(gotTarget, "/path?q=1");
  EXPECT_EQ(sink.Status, 200);
  EXPECT_EQ(sink.Body, "ok");
  EXPECT_EQ(log.messages(), V{});
}

TEST(Forward, GzipDecodedOnlyWhenWeAskedForIt) {
  const std::string text = sampleText(150000);
  const std::string packed = gzipOf(text);
  for (bool clientAsked : {false, true}) {
    asio::io_context ctx;
    Backend backend(ctx);
    backend.serve(answer("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(packed.size()) + "\r\n\r\n" + packed));
    Request req = clientRequest("GET", "/", clientAsked ? HeaderFields{{"Accept-Encoding", "gzip"}} : HeaderFields{});
    FakeBody body;
    FakeSink sink(ctx.get_executor());
    ASSERT_TRUE(forward(ctx, req, body, sink, backend.url()));
    EXPECT_TRUE(sink.Finished);
    EXPECT_FALSE(sink.Cut);
    if (clientAsked) {
      EXPECT_EQ(sink.Body, packed);
      EXPECT_EQ(sink.values("Content-Encoding"), V{"gzip"});
      EXPECT_EQ(sink.values("Content-Length"), V{std::to_string(packed.size())});
    } else {
      EXPECT_EQ(sink.Body, text);
      EXPECT_EQ(sink.values("Content-Encoding"), V{});
      EXPECT_EQ(sink.values("Content-Length"), V{});
      // No declared length any more: every piece goes out at once.
      for (bool f : sink.PieceFlushed) EXPECT_TRUE(f);
    }
    for (auto n : sink.PieceSizes) EXPECT_LE(n, 32768u);
  }
}

TEST(Forward, EventStreamPiecesReachClientBeforeTheAnswerEnds) {
  asio::io_context ctx;
  Backend backend(ctx);
  FakeSink sink(ctx.get_executor());
  const std::string ev1 = "data: one\n\n", ev2 = "data: two\n\n";
  asio::steady_timer firstArrived(ctx, 5s);
  bool signalled = false;
  sink.OnWrite = [&] {
    if (sink.Body == ev1) firstArrived.cancel();
  };
  backend.serve([&](tcp::socket& s, beast::flat_buffer&) -> asio::awaitable<void> {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: Text/Event-Stream; charset=utf-8\r\nContent-Length: " +
                       std::to_string(ev1.size() + ev2.size()) + "\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(head + ev1), kTuple);
    auto [ec] = co_await firstArrived.async_wait(kTuple);
    signalled = ec == asio::error::operation_aborted;
    co_await asio::async_write(s, asio::buffer(ev2), kTuple);
  });
  Request req = clientRequest();
  FakeBody body;
  ASSERT_TRUE(forward(ctx, req, body, sink, backend.url()));
  EXPECT_TRUE(signalled) << "the first event did not reach the client while the target held the answer open";
  EXPECT_TRUE(sink.HeadFlushed);
  EXPECT_EQ(sink.Body, ev1 + ev2);
  for (bool f : sink.PieceFlushed) EXPECT_TRUE(f);
  EXPECT_TRUE(sink.Finished);
}

TEST(Forward, TrailersAnnouncedAndRelayed) {
  asio::io_context ctx;
  Backend backend(ctx);
  backend.serve(answer(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 42\r\nX-Late: 1\r\n\r\n"));
  Request req = clientRequest("GET", "/", {{"Te", "trailers"}});
  FakeBody body;
  FakeSink sink(ctx.get_executor());
  ASSERT_TRUE(forward(ctx, req, body, sink, backend.url()));
  EXPECT_EQ(backend.values("Te"), V{"trailers"});
  EXPECT_EQ(sink.values("Trailer"), V{"X-Sum"});
  EXPECT_EQ(sink.values("Transfer-Encoding"), V{});
  EXPECT_EQ(sink.Body, "hello world");
  ASSERT_TRUE(sink.Finished);
  ASSERT_EQ(sink.Trailers.size(), 2u);
  EXPECT_EQ(sink.Trailers[0].Name, "X-Sum");
  EXPECT_EQ(sink.Trailers[0].Value, "42");
  EXPECT_EQ(sink.Trailers[1].Name, "X-Late");
  EXPECT_EQ(sink.Trailers[1].Value, "1");
}

TEST(Forward, RequestBodiesStreamedWithTheirFraming) {
  struct Case {
    const char* what;
    std::string method;
    std::string data;
    bool lengthKnown;
    HeaderFields trailers;
    V contentLength;
    bool chunked;
  };
  const Case cases[] = {
      {"known length", "POST", sampleText(100000), true, {}, {"100000"}, false},
      {"unknown length with trailers", "PUT", sampleText(70000), false, {{"X-Digest", "abc"}}, {}, true},
      {"empty POST", "POST", "", true, {}, {"0"}, false},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    Backend backend(ctx);
    backend.serve(answer("HTTP/1.1 204 No Content\r\n\r\n"));
    Request req = clientRequest(c.method, "/upload");
    FakeBody body(c.data, c.lengthKnown, c.trailers);
    FakeSink sink(ctx.get_executor());
    ASSERT_TRUE(forward(ctx, req, body, sink, backend.url())) << c.what;
    ASSERT_TRUE(backend.GotRequest) << c.what;
    EXPECT_EQ(backend.Req.body(), c.data) << c.what;
    EXPECT_EQ(backend.values("Content-Length"), c.contentLength) << c.what;
    EXPECT_EQ(backend.Chunked, c.chunked) << c.what;
    for (const auto& t : c.trailers) EXPECT_EQ(backend.values(t.Name), V{std::string(t.Value)}) << c.what;
    EXPECT_EQ(sink.Status, 204) << c.what;
    EXPECT_TRUE(sink.Finished) << c.what;
  }
}

TEST(Forward, UpgradeTunnelCarriesBytesBothWays) {
  asio::io_context ctx;
  testing_support::StderrCapture log;
  Backend backend(ctx);
  tcp::acceptor front(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket user(ctx);
  user.connect(front.local_endpoint());
  FakeSink sink(ctx.get_executor());
  sink.TakeOverSocket.emplace(front.accept());
  sink.Leftover = "LEFT";

  std::string backendGot;
  bool backendSawClose = false;
  backend.serve([&](tcp::socket& s, beast::flat_buffer&) -> asio::awaitable<void> {
    co_await asio::async_write(s,
                               asio::buffer(std::string("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                                                        "Upgrade: websocket\r\nSec-WebSocket-Accept: abc\r\n\r\nEARLY")),
                               kTuple);
    backendGot.resize(8);
    co_await asio::async_read(s, asio::buffer(backendGot), kTuple);
    co_await asio::async_write(s, asio::buffer(std::string("pong")), kTuple);
    char c;
    auto [eec, en] = co_await s.async_read_some(asio::buffer(&c, 1), kTuple);
    backendSawClose = eec == asio::error::eof;
  });

  std::string userGot;
  bool userDone = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto [ec, n] = co_await asio::async_read_until(user, asio::dynamic_buffer(userGot), "EARLY", kTuple);
        if (ec) co_return;
        co_await asio::async_write(user, asio::buffer(std::string("ping")), kTuple);
        std::string pong(4, '\0');
        co_await asio::async_read(user, asio::buffer(pong), kTuple);
        userGot += "|" + pong;
        user.close();
        userDone = true;
      },
      asio::detached);

  Request req = clientRequest("GET", "/ws", {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"}});
  FakeBody body;
  ASSERT_TRUE(forward(ctx, req, body, sink, backend.url()));
  runUntil(ctx, backendSawClose, 2s);
  EXPECT_TRUE(userDone);
  EXPECT_EQ(backend.values("Upgrade"), V{"websocket"});
  EXPECT_EQ(backend.values("Connection"), V{"Upgrade"});
  EXPECT_EQ(userGot,
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Accept: abc\r\n\r\nEARLY|pong");
  EXPECT_EQ(backendGot, "LEFTping");
  EXPECT_TRUE(backendSawClose);
  EXPECT_EQ(sink.Status, 0);  // the 101 went out over the taken-over connection
  EXPECT_EQ(log.messages(), V{});
}

TEST(Forward, UpgradeRefusals) {
  struct Case {
    const char* what;
    std::string answerUpgrade;
    bool canTakeOver;
    std::string line;
  };
  const Case cases[] = {
      {"other protocol", "Upgrade: h2c\r\n", true,
       "http: proxy error: backend tried to switch protocol \"h2c\" when \"websocket\" was requested"},
      {"no protocol", "", true,
       "http: proxy error: backend tried to switch protocol \"\" when \"websocket\" was requested"},
      {"HTTP/2 client", "Upgrade: WebSocket\r\n", false,
       "http: proxy error: can't switch protocols: the client connection cannot be taken over"},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    testing_support::StderrCapture log;
    Backend backend(ctx);
    backend.serve(answer("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n" + c.answerUpgrade + "\r\n"));
    Request req = clientRequest("GET", "/ws", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
    FakeBody body;
    FakeSink sink(ctx.get_executor());
    sink.CanTakeOver = c.canTakeOver;
    ASSERT_TRUE(forward(ctx, req, body, sink, backend.url())) << c.what;
    EXPECT_EQ(sink.Status, 502) << c.what;
    EXPECT_TRUE(sink.Finished) << c.what;
    EXPECT_EQ(sink.Body, "") << c.what;
    EXPECT_EQ(log.messages(), V{c.line}) << c.what;
  }
}

TEST(Forward, FailuresBeforeTheHeadAnswer502WithOneLine) {
  asio::io_context portCtx;
  tcp::acceptor probe(portCtx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string closedPort = std::to_string(probe.local_endpoint().port());
  probe.close();

  struct Case {
    const char* what;
    std::optional<std::string> backendAnswer;  // nullopt: no backend, use `target`
    std::string target;
    HeaderFields fields;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {"refused", std::nullopt, "http://127.0.0.1:" + closedPort, {}, 502,
       "http: proxy error: dial tcp 127.0.0.1:" + closedPort + ": connect: connection refused"},
      {"no scheme", std::nullopt, "nas.lan:8080", {}, 502, "http: proxy error: unsupported protocol scheme \"nas.lan\""},
      {"bad upgrade protocol", std::nullopt, "http://127.0.0.1:" + closedPort,
       {{"Connection", "upgrade"}, {"Upgrade", "ws\x7f"}}, 502,
       "http: proxy error: client tried to switch to invalid protocol \"ws\\x7f\""},
      {"loops back", std::nullopt, "http://127.0.0.1:80", {}, 508,
       "http: proxy error: dial tcp 127.0.0.1:80: the target leads back to this service"},
      {"closed without answer", std::string(""), "", {}, 502, "http: proxy error: read answer head: EOF"},
      {"not HTTP", std::string("SSH-2.0-OpenSSH\r\n\r\n"), "", {}, 502,
       "http: proxy error: malformed answer from the target: malformed HTTP status line"},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    testing_support::StderrCapture log;
    Backend backend(ctx);
    std::string target = c.target;
    if (c.backendAnswer) {
      backend.serve(answer(*c.backendAnswer));
      target = backend.url();
    }
    Request req = clientRequest("GET", "/", c.fields);
    FakeBody body;
    FakeSink sink(ctx.get_executor());
    ASSERT_TRUE(forward(ctx, req, body, sink, target)) << c.what;
    EXPECT_EQ(sink.Status, c.status) << c.what;
    EXPECT_EQ(sink.Body, "") << c.what;
    EXPECT_TRUE(sink.Finished) << c.what;
    EXPECT_EQ(log.messages(), V{c.line}) << c.what;
  }
}

// A rule's target with user information passes the rule check and then
// fails in forwarding: the line names the target without it.
TEST(Forward, TargetUserInformationNeverReachesTheLog) {
  asio::io_context portCtx;
  tcp::acceptor probe(portCtx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string closedPort = std::to_string(probe.local_endpoint().port());
  probe.close();

  struct Case {
    std::string rule;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {"http://user:secret@nas.lan:99999/app", 502,
       "http: proxy error: invalid port \"99999\" in target \"http://nas.lan:99999/app\""},
      {"https://user:secret@nas.lan:123456", 502,
       "http: proxy error: invalid port \"123456\" in target \"http://nas.lan:123456\""},
      {"http://user:secret@[v1.fe]", 502, "http: proxy error: unsupported address in \"http://[v1.fe]\""},
      {"http://user:secret@:8080", 502, "http: proxy error: no host in target \"http://:8080\""},
      {"http://user:secret@127.0.0.1:" + closedPort, 502,
       "http: proxy error: dial tcp 127.0.0.1:" + closedPort + ": connect: connection refused"},
      {"http://user:secret@127.0.0.1", 508,
       "http: proxy error: dial tcp 127.0.0.1:80: the target leads back to this service"},
  };
  for (const auto& c : cases) {
    auto rule = ruleTarget(c.rule, false);
    ASSERT_TRUE(rule) << c.rule;
    asio::io_context ctx;
    testing_support::StderrCapture log;
    Request req = clientRequest();
    FakeBody body;
    FakeSink sink(ctx.get_executor());
    ASSERT_TRUE(forward(ctx, req, body, sink, rule->Target)) << c.rule;
    EXPECT_EQ(sink.Status, c.status) << c.rule;
    EXPECT_EQ(log.messages(), V{c.line}) << c.rule;
    for (const auto& line : log.messages()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

TEST(Forward, BrokenBodyAfterTheHeadCutsTheAnswer) {
  struct Case {
    const char* what;
    std::string raw;
    std::string line;
  };
  const std::string packed = gzipOf(sampleText(50000));
  std::string corrupt = packed.substr(0, 200);
  for (std::size_t i = 20; i < corrupt.size(); i += 3) corrupt[i] = char(corrupt[i] ^ 0x5a);
  const Case cases[] = {
      {"target dies mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n0123456789",
       "http: proxy error: read body: unexpected EOF"},
      {"chunked answer cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       "http: proxy error: read body: unexpected EOF"},
      {"corrupt gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + corrupt, ""},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    testing_support::StderrCapture log;
    Backend backend(ctx);
    backend.serve(answer(c.raw));
    Request req = clientRequest();
    FakeBody body;
    FakeSink sink(ctx.get_executor());
    ASSERT_TRUE(forward(ctx, req, body, sink, backend.url())) << c.what;
    EXPECT_EQ(sink.Status, 200) << c.what;
    EXPECT_TRUE(sink.Cut) << c.what;
    EXPECT_FALSE(sink.Finished) << c.what;
    auto lines = log.messages();
    ASSERT_EQ(lines.size(), 1u) << c.what;
    if (!c.line.empty()) EXPECT_EQ(lines[0], c.line) << c.what;
    else EXPECT_EQ(lines[0].rfind("http: proxy error: read body: gzip: ", 0), 0u) << lines[0];
  }
}

TEST(Forward, ClientGoingAwayClosesTheUpstreamConnection) {
  asio::io_context ctx;
  testing_support::StderrCapture log;
  Backend backend(ctx);
  FakeSink sink(ctx.get_executor());
  bool backendSawClose = false;
  backend.serve([&](tcp::socket& s, beast::flat_buffer&) -> asio::awaitable<void> {
    sink.goAway();  // the client leaves while the target thinks
    char c;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1), kTuple);
    backendSawClose = ec == asio::error::eof || ec == asio::error::connection_reset;
  });
  Request req = clientRequest();
  FakeBody body;
  ASSERT_TRUE(forward(ctx, req, body, sink, backend.url()));
  runUntil(ctx, backendSawClose, 2s);
  EXPECT_TRUE(backendSawClose);
  EXPECT_EQ(log.messages(), V{"http: proxy error: the client went away before the answer"});
}

// A target that answers at once, before it has read the request, and keeps
// its side open: the client gets the whole answer, and the target's side
// ends with the reset that leaves no TIME-WAIT (the request was a head alone).
TEST(Forward, TargetAnsweringBeforeTheRequestIsResetOnceDone) {
  asio::io_context ctx;
  testing_support::StderrCapture log;
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  const std::string early = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  boost::system::error_code targetEnd;
  bool targetDone = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto [ec, s] = co_await acceptor.async_accept(kTuple);
        if (ec) co_return;
        co_await asio::async_write(s, asio::buffer(early), kTuple);
        char buf[4096];
        for (int i = 0; i < 100 && !targetEnd; ++i) {
          std::tie(targetEnd, std::ignore) = co_await s.async_read_some(asio::buffer(buf), kTuple);
        }
        targetDone = true;
      },
      asio::detached);
  FakeSink sink(ctx.get_executor());
  Request req = clientRequest();
  FakeBody body;
  ASSERT_TRUE(forward(ctx, req, body, sink, url));
  runUntil(ctx, targetDone, 2s);
  EXPECT_EQ(sink.Status, 200);
  EXPECT_EQ(sink.Body, "ok");
  EXPECT_EQ(log.messages(), V{});
  EXPECT_EQ(targetEnd, asio::error::connection_reset);
}

// A client that left before forwarding began costs no connection to the target.
TEST(Forward, ClientAlreadyGoneCostsNoTargetConnection) {
  asio::io_context ctx;
  testing_support::StderrCapture log;
  Backend backend(ctx);
  backend.serve(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  FakeSink sink(ctx.get_executor());
  sink.goAway();
  Request req = clientRequest();
  FakeBody body;
  ASSERT_TRUE(forward(ctx, req, body, sink, backend.url()));
  ctx.restart();
  ctx.run_for(100ms);
  EXPECT_FALSE(backend.Accepted);
  EXPECT_EQ(sink.Status, 502);
  EXPECT_EQ(log.messages(), V{"http: proxy error: the client went away before the answer"});
}

// However an exchange ends, exceptions included, it leaves no watch behind
// whose callback would reach a finished exchange.
TEST(Forward, ExceptionLeavesNoClientGoneWatch) {
  asio::io_context ctx;
  testing_support::StderrCapture log;
  tcp::acceptor probe(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string closed = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  FakeSink sink(ctx.get_executor());
  sink.ThrowOnFinish = true;
  Request req = clientRequest();
  FakeBody body;
  bool done = false, threw = false;
  // The 502 cannot be written: the sink's own failure reaches the caller.
  const auto target = parseTarget(closed);
  asio::co_spawn(ctx, forwardRequest(req, body, sink, target), [&](std::exception_ptr e) {
    threw = e != nullptr;
    done = true;
  });
  ASSERT_TRUE(runUntil(ctx, done));
  EXPECT_TRUE(threw);
  EXPECT_EQ(sink.Watches, 1);
  EXPECT_EQ(sink.Unwatches, 1);
  sink.goAway();
  ctx.restart();
  ctx.run_for(20ms);  // a late departure finds nobody to call
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_TRUE(log.messages()[0].ends_with("connect: connection refused")) << log.messages()[0];
}

TEST(Forward, HeadInterimAndUnframedAnswers) {
  struct Case {
    const char* what;
    std::string method;
    std::string raw;
    int status;
    std::string body;
    V contentLength;
    bool flushed;
  };
  const Case cases[] = {
      {"HEAD keeps its length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", 200, "", {"1234"}, false},
      {"interim answers skipped", "GET",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       201, "ok", {"2"}, false},
      {"body to the end of the connection", "GET", "HTTP/1.1 200 OK\r\n\r\nstreamed to close", 200,
       "streamed to close", {}, true},
      {"no content", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", {}, false},
      // What embedded targets send.
      {"length beside chunked: the coding decides", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200,
       "hello", {}, true},
      {"status line without a reason phrase", "GET", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", 200, "ok",
       {"2"}, false},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    testing_support::StderrCapture log;
    Backend backend(ctx);
    backend.serve(answer(c.raw));
    Request req = clientRequest(c.method, "/");
    FakeBody body;
    FakeSink sink(ctx.get_executor());
    ASSERT_TRUE(forward(ctx, req, body, sink, backend.url())) << c.what;
    EXPECT_EQ(sink.Status, c.status) << c.what;
    EXPECT_EQ(sink.Body, c.body) << c.what;
    EXPECT_EQ(sink.values("Content-Length"), c.contentLength) << c.what;
    EXPECT_EQ(sink.values("Link"), V{}) << c.what;
    EXPECT_TRUE(sink.Finished) << c.what;
    EXPECT_FALSE(sink.Cut) << c.what;
    for (bool f : sink.PieceFlushed) EXPECT_EQ(f, c.flushed) << c.what;
    EXPECT_EQ(log.messages(), V{}) << c.what;
    if (c.method == "HEAD") {
      EXPECT_EQ(backend.values("Accept-Encoding"), V{});
    }
  }
}

TEST(Forward, HttpsTargetWithoutVerificationOrServerNameForAnAddress) {
  asio::io_context ctx;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  test_support::useTestCert(tls);
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  bool handshook = false;
  std::string sni = "unset";
  std::string alpn = "unset";
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto [ec, sock] = co_await acceptor.async_accept(kTuple);
        if (ec) co_return;
        asio::ssl::stream<tcp::socket> s(std::move(sock), tls);
        auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, kTuple);
        if (hec) co_return;
        handshook = true;
        const char* name = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
        sni = name ? name : "";
        const unsigned char* proto = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(s.native_handle(), &proto, &len);
        alpn.assign(reinterpret_cast<const char*>(proto ? proto : reinterpret_cast<const unsigned char*>("")), len);
        beast::flat_buffer buf;
        http::request<http::empty_body> req;
        auto [rec, n] = co_await http::async_read(s, buf, req, kTuple);
        if (rec) co_return;
        std::string raw = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure";
        co_await asio::async_write(s, asio::buffer(raw), kTuple);
        co_await s.async_shutdown(kTuple);
      },
      asio::detached);
  Request req = clientRequest();
  FakeBody body;
  FakeSink sink(ctx.get_executor());
  ASSERT_TRUE(forward(ctx, req, body, sink, "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())));
  EXPECT_TRUE(handshook);
  EXPECT_EQ(sni, "");
  EXPECT_EQ(alpn, "");
  EXPECT_EQ(sink.Status, 200);
  EXPECT_EQ(sink.Body, "secure");
  EXPECT_TRUE(sink.Finished);
}

TEST(Forward, Ipv6TargetReached) {
  asio::io_context ctx;
  boost::system::error_code ec;
  tcp::acceptor acceptor(ctx);
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  acceptor.listen();
  bool served = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto [aec, sock] = co_await acceptor.async_accept(kTuple);
        if (aec) co_return;
        beast::flat_buffer buf;
        http::request<http::empty_body> req;
        auto [rec, n] = co_await http::async_read(sock, buf, req, kTuple);
        if (rec) co_return;
        served = true;
        co_await asio::async_write(sock, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6")),
                                   kTuple);
      },
      asio::detached);
  Request req = clientRequest();
  req.RemoteAddr = "[::1]:4000";
  FakeBody body;
  FakeSink sink(ctx.get_executor());
  ASSERT_TRUE(forward(ctx, req, body, sink, "http://[::1]:" + std::to_string(acceptor.local_endpoint().port())));
  EXPECT_TRUE(served);
  EXPECT_EQ(sink.Body, "v6");
}

}  // namespace
}  // namespace tarnwell::proxy
