// HTTP/2 streams reset while the real forwarding step waits on their target:
// every target connection they opened is closed at once, and the connection
// goes on. (Streams reset before their handler ran start nothing at all:
// Http2Session.RequestsResetRightBehindStartNoHandler.)
#include "proxy/forward/forward.h"
#include "proxy/server/http2_session.h"
#include "../support/stderr_capture.h"
#include "server/h2_test_client.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <gtest/gtest.h>

namespace tarnwell::proxy {
namespace {

using asio::ip::tcp;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Answers /last at once; holds every other request unanswered until the
// service closes the connection, and counts those closes.
struct HoldingTarget {
  int Connections = 0;
  int Held = 0;    // requests read and held
  int Closed = 0;  // held connections the service closed

  asio::awaitable<void> serve(tcp::acceptor& acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple);
      if (ec) co_return;
      ++Connections;
      asio::co_spawn(acceptor.get_executor(), one(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> one(tcp::socket socket) {
    std::string head;
    auto [rec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", tuple);
    if (rec) co_return;
    if (head.rfind("GET /last ", 0) == 0) {
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      co_await asio::async_write(socket, asio::buffer(answer), tuple);
      co_return;
    }
    ++Held;
    char byte;
    auto [ec, m] = co_await socket.async_read_some(asio::buffer(&byte, 1), tuple);
    if (ec) ++Closed;
  }
};

TEST(H2ResetForward, ResetBurstClosesEveryTargetConnection) {
  testing_support::StderrCapture log;  // the forwarding step's lines, kept out of the test output
  asio::io_context ctx;
  tcp::acceptor targetAcceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  HoldingTarget target;
  asio::co_spawn(ctx, target.serve(targetAcceptor), asio::detached);
  const util::Result<Target> url = parseTarget("http://127.0.0.1:" + std::to_string(targetAcceptor.local_endpoint().port()));

  tcp::acceptor front(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ctx), server(ctx);
  client.connect(front.local_endpoint());
  front.accept(server);
  client.set_option(asio::socket_base::send_buffer_size(1 << 20));
  Handler forward = [&url](const Request& req, BodySource& body, ResponseSink& sink) {
    return forwardRequest(req, body, sink, url);
  };
  asio::co_spawn(ctx, serveHttp2Cleartext(std::move(server), forward, "127.0.0.1:4321"), asio::detached);
  testing_support::H2Client<tcp::socket> h2(client);
  h2.start();

  constexpr int kStreams = 40;
  std::vector<int32_t> ids;
  for (int i = 0; i < kStreams; ++i) ids.push_back(h2.request("GET", "/held"));
  ASSERT_TRUE(testing_support::runUntil(ctx, [&] { return target.Held == kStreams; }, std::chrono::seconds(10)))
      << target.Held << " of " << kStreams << " requests reached the target";
  // All the resets in one piece, as a client closing many tabs sends them.
  for (int32_t id : ids) h2.reset(id);
  ASSERT_TRUE(testing_support::runUntil(ctx, [&] { return target.Closed == kStreams; }, std::chrono::seconds(10)))
      << target.Closed << " of " << kStreams << " target connections closed";

  auto last = h2.request("GET", "/last");
  ASSERT_TRUE(testing_support::runUntil(ctx, [&] { return h2.Answers[last].Closed; }));
  log.restore();
  EXPECT_EQ(h2.Answers[last].Status, 200);
  EXPECT_EQ(h2.Answers[last].Body, "ok");
  EXPECT_FALSE(h2.GoawayReceived);
  EXPECT_EQ(target.Connections, kStreams + 1);
  for (int32_t id : ids) EXPECT_EQ(h2.Answers[id].Status, 0) << id;
  // One line for each exchange the reset ended.
  EXPECT_EQ(log.messages(), std::vector<std::string>(kStreams, "http: proxy error: the client went away before the answer"));
}

}  // namespace
}  // namespace tarnwell::proxy
