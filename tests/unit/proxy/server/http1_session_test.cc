#include "proxy/server/http1_session.h"

#include "../../support/gone_wait.h"
#include "../../support/pool_filler.h"
#include "../../support/stderr_capture.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarnwell::proxy {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// What the fake handler saw of one request.
struct Seen {
  Request Req;
  std::optional<std::uint64_t> Declared;
  std::string Body;
  HeaderFields Trailers;
};

asio::awaitable<std::string> readBody(BodySource& body, std::size_t piece = 3) {
  std::string out;
  std::vector<char> buf(piece);
  for (int i = 0; i < 100000; ++i) {
    auto n = co_await body.read(asio::buffer(buf));
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  co_return out;
}

// Reply decides the answer; the default echoes the target as a 200 body.
using Reply = std::function<asio::awaitable<void>(const Request&, BodySource&, ResponseSink&)>;

asio::awaitable<void> answerTarget(const Request& req, ResponseSink& sink) {
  sink.setHead(200, {{"Content-Length", std::to_string(req.Target.size())}, {"Content-Type", "text/plain"}});
  co_await sink.write(asio::buffer(req.Target), false);
  co_await sink.finish({});
}

asio::awaitable<void> echoTarget(const Request& req, BodySource&, ResponseSink& sink) {
  co_await answerTarget(req, sink);
}

// One client connection to serveHttp1 over loopback, all on the test thread.
class Session {
 public:
  explicit Session(Reply reply = echoTarget) : reply_(std::move(reply)) {
    Handler handler = [this](const Request& req, BodySource& body, ResponseSink& sink) -> asio::awaitable<void> {
      Seen s{req, body.declaredLength(), {}, {}};
      seen.push_back(s);
      std::size_t at = seen.size() - 1;
      co_await reply_(req, body, sink);
      seen[at].Trailers = body.trailers();
    };
    asio::co_spawn(
        ctx_,
        [this, handler]() -> asio::awaitable<void> {
          auto [ec, s] = co_await acceptor_.async_accept(kAwait);
          if (!ec) co_await serveHttp1(std::move(s), handler);
          serverEnded = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    client_.connect(acceptor_.local_endpoint());
  }

  // Queues `bytes` for the client to send. What the socket takes goes at
  // once; the rest follows while the test runs the event loop, so a request
  // larger than the socket's buffers never blocks the test's one thread
  // before the server has read anything.
  void send(std::string bytes) {
    outbox_.push_back(std::move(bytes));
    if (outbox_.size() == 1) sendFront();
  }

  // Runs the event loop until everything that had arrived at the server's
  // sockets by now has been seen by the server: a byte sent to a socket
  // pair of the same event loop after them is read through it, and the
  // loop reports ready sockets in the order they became ready.
  void settle() {
    asio::local::stream_protocol::socket a(ctx_), b(ctx_);
    asio::local::connect_pair(a, b);
    bool seen = false;
    b.async_wait(asio::socket_base::wait_read, [&](boost::system::error_code) { seen = true; });
    asio::write(a, asio::buffer("x", 1));
    ctx_.restart();
    for (int i = 0; i < 300 && !seen; ++i) ctx_.run_for(10ms);
    ASSERT_TRUE(seen);
    ctx_.restart();
    ctx_.poll();  // what that turn of the loop queued
  }

  // Reads until the server closes the connection (bounded in time), then
  // closes ours and lets the server end.
  std::string readToClose() {
    std::string got = run([this]() -> asio::awaitable<std::string> {
      std::string got;
      char buf[4096];
      for (;;) {
        auto [ec, n] = co_await client_.async_read_some(asio::buffer(buf), kAwait);
        got.append(buf, n);
        if (ec) break;
      }
      co_return got;
    });
    client_.close();
    auto start = std::chrono::steady_clock::now();
    while (!serverEnded && std::chrono::steady_clock::now() - start < 2s) runFor(10ms);
    return got;
  }

  // Reads until `needle` has arrived `count` times (bounded in time).
  std::string readUntil(std::string needle, int count = 1) {
    return run([this, needle, count]() -> asio::awaitable<std::string> {
      std::string got;
      char buf[4096];
      auto occurrences = [&] {
        int c = 0;
        for (std::size_t at = got.find(needle); at != std::string::npos; at = got.find(needle, at + 1)) ++c;
        return c;
      };
      while (occurrences() < count) {
        auto [ec, n] = co_await client_.async_read_some(asio::buffer(buf), kAwait);
        got.append(buf, n);
        if (ec) break;
      }
      co_return got;
    });
  }

  // Whether the server has closed the connection (its serving coroutine may
  // end without that: an idle connection waits parked).
  bool serverClosed() {
    runFor(20ms);
    char byte;
    return ::recv(client_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  void closeClient() { client_.close(); }
  // Runs the event loop until `done` holds (bounded in time).
  bool runUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 300 && !done(); ++i) runFor(10ms);
    return done();
  }
  bool clientOpen() const { return client_.is_open(); }
  // Lets the server run on its own for a while.
  void runFor(std::chrono::milliseconds d) {
    ctx_.restart();
    ctx_.run_for(d);
  }

  std::vector<Seen> seen;
  bool serverEnded = false;

 private:
  std::string run(std::function<asio::awaitable<std::string>()> f) {
    std::string result;
    bool done = false;
    asio::co_spawn(ctx_, f(), [&](std::exception_ptr, std::string s) {
      result = std::move(s);
      done = true;
      ctx_.stop();
    });
    ctx_.restart();
    ctx_.run_for(3s);
    EXPECT_TRUE(done) << "timed out; so far nothing complete";
    // Let the server finish what the reply started (e.g. its close).
    ctx_.restart();
    ctx_.poll();
    return result;
  }

  void sendFront() {
    asio::async_write(client_, asio::buffer(outbox_.front()), [this](boost::system::error_code ec, std::size_t) {
      outbox_.pop_front();
      if (ec) outbox_.clear();
      if (!outbox_.empty()) sendFront();
    });
  }

  asio::io_context ctx_;
  tcp::acceptor acceptor_{ctx_, {asio::ip::make_address("127.0.0.1"), 0}};
  tcp::socket client_{ctx_};
  Reply reply_;
  std::deque<std::string> outbox_;  // the front one is being written
};

int count(const std::string& hay, std::string_view needle) {
  int c = 0;
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++c;
  return c;
}

std::string bodyOf(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

TEST(Http1Session, PipelinedRequestsAnsweredInOrder) {
  Session s;
  s.send(
      "GET /first HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /second HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /third HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::string got = s.readToClose();
  auto a = got.find("/first"), b = got.find("/second"), c = got.find("/third");
  ASSERT_NE(c, std::string::npos) << got;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(count(got, "HTTP/1.1 200 OK\r\n"), 3);
  EXPECT_EQ(count(got, "Connection: close\r\n"), 1);
  ASSERT_EQ(s.seen.size(), 3u);
  EXPECT_EQ(s.seen[1].Req.HostValue, "a");
  EXPECT_TRUE(s.serverEnded);
}

TEST(Http1Session, ChunkedBodyAndTrailersReachTheHandler) {
  Session s([](const Request&, BodySource& body, ResponseSink& sink) -> asio::awaitable<void> {
    std::string got = co_await readBody(body);
    sink.setHead(200, {});
    co_await sink.write(asio::buffer(got), false);
    co_await sink.finish({});
  });
  s.send(
      "POST /up HTTP/1.1\r\nHost: h:8080\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n"
      "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nX-Sum: 42\r\n\r\n"
      "GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string got = s.readToClose();
  ASSERT_EQ(s.seen.size(), 2u) << got;
  const Seen& first = s.seen[0];
  EXPECT_FALSE(first.Declared.has_value());
  EXPECT_EQ(first.Req.Method, "POST");
  EXPECT_EQ(first.Req.HostValue, "h:8080");
  for (const auto& f : first.Req.Fields) EXPECT_NE(f.Name, "Host");
  EXPECT_EQ(first.Req.Fields.size(), 2u);
  ASSERT_EQ(first.Trailers.size(), 1u);
  EXPECT_EQ(first.Trailers[0].Name, "X-Sum");
  EXPECT_EQ(first.Trailers[0].Value, "42");
  EXPECT_NE(got.find("Content-Length: 12\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("hello, world"), std::string::npos);
  EXPECT_EQ(s.seen[1].Req.Target, "/next");
}

TEST(Http1Session, ContentLengthBodyDeclaredAndRead) {
  Session s([](const Request&, BodySource& body, ResponseSink& sink) -> asio::awaitable<void> {
    std::string got = co_await readBody(body, 64 * 1024);
    sink.setHead(200, {});
    co_await sink.write(asio::buffer(std::to_string(got.size())), false);
    co_await sink.finish({});
  });
  std::string big(100000, 'x');
  s.send("PUT /p HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" + big);
  std::string got = s.readToClose();
  ASSERT_EQ(s.seen.size(), 1u);
  EXPECT_EQ(s.seen[0].Declared, 100000u);
  EXPECT_EQ(bodyOf(got), "100000");
}

TEST(Http1Session, ExpectContinueSentOnFirstBodyRead) {
  Session s([](const Request&, BodySource& body, ResponseSink& sink) -> asio::awaitable<void> {
    std::string got = co_await readBody(body);
    sink.setHead(201, {});
    co_await sink.write(asio::buffer(got), false);
    co_await sink.finish({});
  });
  s.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  std::string interim = s.readUntil("\r\n\r\n");
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  s.send("data");
  std::string got = s.readUntil("data");
  EXPECT_EQ(got.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << got;
}

TEST(Http1Session, ExpectContinueNotSentWhenBodyUnreadThenClosed) {
  Session s([](const Request&, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    sink.setHead(403, {});
    co_await sink.finish({});
  });
  s.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  std::string got = s.readToClose();
  EXPECT_EQ(got.find("100 Continue"), std::string::npos);
  EXPECT_EQ(got.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << got;
  EXPECT_TRUE(s.serverEnded);
}

TEST(Http1Session, AbsoluteFormTargetGivesHostAndOriginForm) {
  Session s;
  s.send(
      "GET http://nas.lan:5000/app/x?q=1 HTTP/1.1\r\nHost: other.lan\r\n\r\n"
      "GET http://bare.lan HTTP/1.1\r\nHost: other.lan\r\nConnection: close\r\n\r\n");
  s.readToClose();
  ASSERT_EQ(s.seen.size(), 2u);
  EXPECT_EQ(s.seen[0].Req.HostValue, "nas.lan:5000");
  EXPECT_EQ(s.seen[0].Req.Target, "/app/x?q=1");
  EXPECT_EQ(s.seen[1].Req.HostValue, "bare.lan");
  EXPECT_EQ(s.seen[1].Req.Target, "/");
}

TEST(Http1Session, OptionsStarAnsweredByTheServer) {
  Session s;
  s.send("OPTIONS * HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string got = s.readToClose();
  EXPECT_TRUE(s.seen.empty());
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("\r\nContent-Length: 0\r\n"), std::string::npos);
  EXPECT_NE(got.find("\r\nDate: "), std::string::npos);
  EXPECT_EQ(bodyOf(got), "");
}

TEST(Http1Session, MalformedRequestsRefusedAndClosed) {
  struct Case {
    std::string Name;
    std::string Bytes;
    std::string WantStart;  // start of the answer
  };
  // One of each refusal: which heads get which is Http1Admission's table.
  const std::string big(1 << 20, 'a');
  const Case cases[] = {
      {"no host on 1.1", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"unframed coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"head too large", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + big + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Session s;
    s.send(c.Bytes);
    std::string got = s.readToClose();
    EXPECT_EQ(got.rfind(c.WantStart, 0), 0u) << got.substr(0, 200);
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(s.seen.empty());
    EXPECT_TRUE(s.serverEnded);
  }
  Session missing;
  missing.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(missing.readToClose().find("missing required Host header"), std::string::npos);
  Session malformed;
  malformed.send("GET / HTTP/1.1\r\nHost: a\"b\r\n\r\n");
  EXPECT_NE(malformed.readToClose().find("malformed Host header"), std::string::npos);
}

TEST(Http1Session, AcceptedHostsAndHttp10WithoutHost) {
  const char* hosts[] = {"nas.lan:80", "[::1]:8080", "a-b_c~!$&'()*+,;=%41", ""};
  for (const char* h : hosts) {
    SCOPED_TRACE(h);
    Session s;
    s.send(std::string("GET / HTTP/1.1\r\nHost: ") + h + "\r\nConnection: close\r\n\r\n");
    std::string got = s.readToClose();
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    ASSERT_EQ(s.seen.size(), 1u);
    EXPECT_EQ(s.seen[0].Req.HostValue, h);
  }
  Session old;
  old.send("GET /old HTTP/1.0\r\n\r\n");
  std::string got = old.readToClose();
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  ASSERT_EQ(old.seen.size(), 1u);
  EXPECT_EQ(old.seen[0].Req.Version, 10);
  EXPECT_EQ(old.seen[0].Req.HostValue, "");
}

TEST(Http1Session, KeepAliveRules) {
  // HTTP/1.1 stays open by default: a second request after the first answer.
  Session s11;
  s11.send("GET /1 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(s11.readUntil("/1").find("/1"), std::string::npos);
  EXPECT_FALSE(s11.serverClosed());
  s11.send("GET /2 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(s11.readUntil("/2").find("/2"), std::string::npos);
  EXPECT_EQ(s11.seen.size(), 2u);

  // HTTP/1.0 closes unless it asks for keep-alive.
  Session s10;
  s10.send("GET /1 HTTP/1.0\r\nHost: a\r\n\r\n");
  std::string got = s10.readToClose();
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  EXPECT_TRUE(s10.serverEnded);

  Session s10ka;
  s10ka.send("GET /1 HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n");
  got = s10ka.readUntil("/1");
  EXPECT_NE(got.find("Connection: keep-alive\r\n"), std::string::npos) << got;
  s10ka.send("GET /2 HTTP/1.0\r\nHost: a\r\n\r\n");
  got = s10ka.readToClose();
  EXPECT_NE(got.find("/2"), std::string::npos);
  EXPECT_EQ(s10ka.seen.size(), 2u);
}

// Answers as the test table says: head fields, body pieces with flush, trailers.
struct AnswerCase {
  std::string Name;
  std::string Request;
  int Status;
  HeaderFields Fields;
  std::vector<std::string> Pieces;
  bool Flush;
  HeaderFields Trailers;
  std::vector<std::string> WantIn;
  std::vector<std::string> WantNotIn;
  std::string WantBody;
};

TEST(Http1Session, AnswerFramingAndAddedHead) {
  const std::string get11 = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  const std::string get10 = "GET / HTTP/1.0\r\n\r\n";
  const std::string head11 = "HEAD / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  const std::vector<AnswerCase> cases = {
      {"unknown length flushed: chunked", get11, 200, {}, {"hello", " world"}, true, {},
       {"Transfer-Encoding: chunked\r\n"}, {"Content-Length"}, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
      {"unknown length to 1.0: until close", get10, 200, {}, {"hello"}, true, {},
       {"Connection: close\r\n"}, {"chunked", "Content-Length"}, "hello"},
      {"small whole body: length added", get11, 200, {}, {"hel", "lo"}, false, {},
       {"Content-Length: 5\r\n"}, {"chunked"}, "hello"},
      {"declared length kept", get11, 200, {{"Content-Length", "5"}}, {"hello"}, true, {},
       {"Content-Length: 5\r\n"}, {"chunked"}, "hello"},
      {"trailers: chunked with trailer section", get11, 200, {{"Trailer", "X-Sum"}}, {"abc"}, false,
       {{"X-Sum", "7"}}, {"Transfer-Encoding: chunked\r\n"}, {"Content-Length"}, "3\r\nabc\r\n0\r\nX-Sum: 7\r\n\r\n"},
      {"HEAD: no body, length kept", head11, 200, {{"Content-Length", "5"}}, {"hello"}, false, {},
       {"Content-Length: 5\r\n"}, {"chunked"}, ""},
      {"sniffed type", get11, 200, {}, {"<html><body>x"}, false, {},
       {"Content-Type: text/html; charset=utf-8\r\n", "\r\nDate: "}, {}, "<html><body>x"},
      {"type kept, no sniff", get11, 200, {{"Content-Type", "a/b"}}, {"<html>"}, false, {},
       {"Content-Type: a/b\r\n"}, {"text/html"}, "<html>"},
      {"encoded: no sniff", get11, 200, {{"Content-Encoding", "gzip"}}, {"\x1F\x8B\x08"}, false, {},
       {"Content-Encoding: gzip\r\n"}, {"Content-Type"}, "\x1F\x8B\x08"},
      {"date kept", get11, 200, {{"Date", "yesterday"}}, {}, false, {},
       {"Date: yesterday\r\n"}, {}, ""},
      {"204: no framing", get11, 204, {}, {}, false, {}, {"HTTP/1.1 204 No Content\r\n"},
       {"chunked", "Content-Length"}, ""},
      {"value with a line break made one line", get11, 200, {{"X-A", "a\r\nInjected: 1"}}, {}, false, {},
       {"X-A: a  Injected: 1\r\n"}, {"\r\nInjected"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Session s([&c](const Request&, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
      sink.setHead(c.Status, c.Fields);
      for (const auto& p : c.Pieces) co_await sink.write(asio::buffer(p), c.Flush);
      co_await sink.finish(c.Trailers);
    });
    s.send(c.Request);
    std::string got = s.readToClose();
    std::string head = got.substr(0, got.find("\r\n\r\n") + 4);
    for (const auto& w : c.WantIn) EXPECT_NE(head.find(w), std::string::npos) << w << "\n" << head;
    for (const auto& w : c.WantNotIn) EXPECT_EQ(head.find(w), std::string::npos) << w << "\n" << head;
    EXPECT_NE(head.find("\r\nDate: "), std::string::npos) << head;
    EXPECT_EQ(bodyOf(got), c.WantBody);
  }
}

TEST(Http1Session, LargeStreamedAnswerArrivesWhole) {
  std::string piece(10000, 'z');
  Session s([&piece](const Request&, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    sink.setHead(200, {{"Content-Length", std::to_string(piece.size() * 20)}});
    for (int i = 0; i < 20; ++i) co_await sink.write(asio::buffer(piece), false);
    co_await sink.finish({});
  });
  s.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::string got = s.readToClose();
  EXPECT_EQ(bodyOf(got).size(), piece.size() * 20);
}

TEST(Http1Session, ShortBodyAgainstDeclaredLengthClosesConnection) {
  Session s([](const Request&, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    sink.setHead(200, {{"Content-Length", "10"}});
    co_await sink.write(asio::buffer("abc", 3), false);
    co_await sink.finish({});
  });
  s.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string got = s.readToClose();
  EXPECT_EQ(bodyOf(got), "abc");
  EXPECT_TRUE(s.serverEnded);
}

TEST(Http1Session, CutClosesTheConnection) {
  Session s([](const Request&, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    sink.setHead(200, {});
    co_await sink.write(asio::buffer("part", 4), true);
    sink.cut();
  });
  s.send("GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /never HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string got = s.readToClose();
  EXPECT_NE(got.find("4\r\npart\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos);
  EXPECT_EQ(s.seen.size(), 1u);
}

TEST(Http1Session, ClientGoneFiresWhenTheClientCloses) {
  bool gone = false;
  Session s([&gone](const Request&, BodySource& body, ResponseSink& sink) -> asio::awaitable<void> {
    co_await readBody(body);
    gone = co_await test_support::waitForGone(sink, 5s);
  });
  s.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nab");
  s.runFor(50ms);
  s.closeClient();
  auto start = std::chrono::steady_clock::now();
  while (!s.serverEnded && std::chrono::steady_clock::now() - start < 3s) s.runFor(20ms);
  EXPECT_TRUE(gone);
  EXPECT_TRUE(s.serverEnded);
}

// The client-gone contract: never a call from inside watchGone, none after
// unwatchGone, and the departure known at once through clientGone().
TEST(Http1Session, ClientGoneToldOnALaterTurnOnly) {
  struct Seen {
    bool Inside = true, GoneNow = false, AfterUnwatch = true, Later = false;
  } seen;
  Session s([&seen](const Request&, BodySource& body, ResponseSink& sink) -> asio::awaitable<void> {
    co_await readBody(body);  // ends with the client's departure
    bool called = false;
    sink.watchGone([&] { called = true; });
    seen.Inside = called;
    seen.GoneNow = sink.clientGone();
    sink.unwatchGone();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    seen.AfterUnwatch = called;
    seen.Later = co_await test_support::waitForGone(sink, 1s);
  });
  s.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nab");
  s.runFor(20ms);
  s.closeClient();
  auto start = std::chrono::steady_clock::now();
  while (!s.serverEnded && std::chrono::steady_clock::now() - start < 3s) s.runFor(20ms);
  EXPECT_FALSE(seen.Inside);
  EXPECT_TRUE(seen.GoneNow);
  EXPECT_FALSE(seen.AfterUnwatch);
  EXPECT_TRUE(seen.Later);
}

// A next request that arrives while the handler watches for the client
// leaving ends the watch without a word and is served after the answer.
TEST(Http1Session, WatchingForTheClientKeepsPipelinedBytes) {
  int fired = 0;
  bool watching = false, arrived = false;
  Session s([&](const Request& req, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    if (req.Target == "/one") {
      sink.watchGone([&] { ++fired; });
      watching = true;
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 500 && !arrived; ++i) {
        t.expires_after(10ms);
        co_await t.async_wait(kAwait);
      }
      sink.unwatchGone();
    }
    co_await answerTarget(req, sink);
  });
  s.send("GET /one HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(s.runUntil([&] { return watching; }));
  s.send("GET /two HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  s.settle();  // the watch has seen /two arrive
  arrived = true;
  std::string got = s.readToClose();
  EXPECT_EQ(fired, 0);
  EXPECT_NE(got.find("/one"), std::string::npos);
  EXPECT_NE(got.find("/two"), std::string::npos) << got;
  ASSERT_EQ(s.seen.size(), 2u);
  EXPECT_EQ(s.seen[1].Req.Method, "GET");  // not a byte of it lost
}

// Heads beyond their own allowance draw on the process's pool: with the
// pool all but used up, a small head is still served and a large one gets
// 431 and the close, whatever the client sends after it.
TEST(Http1Session, LargeHeadsNeedRoomInTheProcessPool) {
  struct Case {
    const char* Name;
    std::size_t FieldBytes;
    bool PoolFull;
    bool Served;
  };
  const Case cases[] = {
      {"small head, pool full", 1000, true, true},
      {"large head, pool full", 40 * 1024, true, false},
      {"large head, pool free", 40 * 1024, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::optional<test_support::PoolFiller> full;
    if (c.PoolFull) full.emplace(headPool(), 1024);
    Session s;
    s.send("GET /h HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(c.FieldBytes, 'b') +
           "\r\nConnection: close\r\n\r\n");
    std::string got = s.readToClose();
    if (c.Served) {
      EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 80);
      EXPECT_EQ(s.seen.size(), 1u);
    } else {
      EXPECT_EQ(got.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << got.substr(0, 80);
      EXPECT_TRUE(s.seen.empty());
    }
  }
  EXPECT_EQ(headPool().inUse(), 0u) << "every head gave back what it drew";
}

// An idle keep-alive connection keeps its socket and the wait for the next
// request, not the state of the request it served: many of them, each after
// a request with a full head, cost little heap each (client side included).
TEST(Http1Session, IdleConnectionsKeepLittleHeap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__GLIBC__)
  GTEST_SKIP() << "needs the C library's own heap figures (a sanitizer keeps its own heap)";
#else
  constexpr int kConnections = 200;
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  Handler handler = [](const Request& req, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    co_await answerTarget(req, sink);
  };
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i <= kConnections; ++i) {
          auto [ec, s] = co_await acceptor.async_accept(kAwait);
          if (ec) co_return;
          asio::co_spawn(ctx, serveHttp1(std::move(s), handler), asio::detached);
        }
      },
      asio::detached);
  std::string request = "GET /a-target-of-some-length?with=a&query=too HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 20; ++i) request += "X-Field-" + std::to_string(i) + ": some value of a field\r\n";
  request += "\r\n";
  std::vector<tcp::socket> clients;
  clients.reserve(kConnections + 1);
  auto oneConnection = [&] {
    tcp::socket& c = clients.emplace_back(ctx);
    c.connect(acceptor.local_endpoint());
    asio::write(c, asio::buffer(request));
    std::string got;
    bool done = false;
    asio::async_read_until(c, asio::dynamic_buffer(got), "some-length?with=a&query=too",
                           [&](boost::system::error_code, std::size_t) { done = true; });
    for (int i = 0; i < 300 && !done; ++i) {
      ctx.restart();
      ctx.run_for(10ms);
    }
    ASSERT_TRUE(done);
    // The connection goes idle.
    ctx.restart();
    ctx.run_for(2ms);
  };
  oneConnection();
  std::size_t before = mallinfo2().uordblks;
  for (int i = 0; i < kConnections; ++i) oneConnection();
  std::size_t after = mallinfo2().uordblks;
  double perConnection = (double(after) - double(before)) / kConnections;
  EXPECT_LT(perConnection, 1024) << "bytes of heap per idle connection, both ends";
  for (auto& c : clients) c.close();
  ctx.restart();
  ctx.run_for(50ms);
#endif
}

TEST(Http1Session, TakeOverHandsStreamAndLeftover) {
  std::string leftover;
  bool gone = false;
  Session s([&](const Request&, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    // As forwarding does it: the tunnel runs while the client is watched.
    auto tunnel = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(sink.canTakeOver());
      // The watch is waiting on the socket now (the early bytes came with
      // the head); the take-over ends it.
      auto taken = sink.takeOver();
      if (!taken) co_return;
      EXPECT_FALSE(sink.canTakeOver());
      leftover = taken->Leftover;
      co_await taken->Stream->writeAll(asio::buffer(std::string_view("HTTP/1.1 101 Switching Protocols\r\n\r\n")));
      char buf[16];
      auto n = co_await taken->Stream->readSome(asio::buffer(buf));
      std::string reply = "got:" + leftover + (n ? std::string(buf, *n) : "");
      co_await taken->Stream->writeAll(asio::buffer(reply));
      taken->Stream->close();
    };
    sink.watchGone([&] { gone = true; });
    co_await tunnel();
    sink.unwatchGone();
  });
  s.send("GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly");
  std::string head = s.readUntil("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
  s.send("late");
  std::string rest = s.readToClose();
  EXPECT_EQ(leftover, "early");
  EXPECT_EQ(rest, "got:earlylate");
  EXPECT_FALSE(gone);
}

TEST(Http1Session, HeadOf101HasNoFramingOrClose) {
  Session s([](const Request&, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    sink.setHead(101, {{"Connection", "Upgrade"}, {"Upgrade", "echo"}});
    co_await sink.flush();
    auto taken = sink.takeOver();
    if (taken) taken->Stream->close();
  });
  s.send("GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
  std::string head = s.readToClose();
  EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
  EXPECT_EQ(head.find("Connection: close"), std::string::npos);
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  EXPECT_EQ(head.find("chunked"), std::string::npos);
}

TEST(Http1Session, SemicolonInQueryLoggedAfterTheRequest) {
  testing_support::StderrCapture log;
  Session s;
  s.send("GET /a?x=1;y=2 HTTP/1.1\r\nHost: a\r\n\r\nGET /b;c?x=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::string got = s.readToClose();
  log.restore();
  EXPECT_NE(got.find("/a?x=1;y=2"), std::string::npos);  // forwarded unchanged
  EXPECT_EQ(count(log.text(), "semicolon"), 1) << log.text();
}

}  // namespace
}  // namespace tarnwell::proxy
