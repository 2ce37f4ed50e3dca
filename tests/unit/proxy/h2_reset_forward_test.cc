// HTTP/2 streams reset right behind their requests (rapid reset), served by
// the real forwarding step against a target that counts its connections.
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

// Answers every request with "ok" and closes; counts connections.
asio::awaitable<void> countingTarget(tcp::acceptor& acceptor, int& connections) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple);
    if (ec) co_return;
    ++connections;
    std::string head;
    auto [rec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", tuple);
    if (rec) continue;
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    co_await asio::async_write(socket, asio::buffer(answer), tuple);
  }
}

TEST(H2ResetForward, StreamsResetBehindTheirRequestsNeverReachTheTarget) {
  testing_support::StderrCapture log;  // the forwarding step's lines, kept out of the test output
  asio::io_context ctx;
  tcp::acceptor target(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  int connections = 0;
  asio::co_spawn(ctx, countingTarget(target, connections), asio::detached);
  const util::Result<Target> url = parseTarget("http://127.0.0.1:" + std::to_string(target.local_endpoint().port()));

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

  // 200 requests each reset at once, then two uploads whose resets fall
  // past the end of a read, then one request that stays.
  const std::string body(20000, 'u');
  std::string frames = h2.takeFrames();
  for (int i = 0; i < 202; ++i) {
    auto id = i < 200 ? h2.request("GET", "/gone") : h2.request("POST", "/gone-upload", {}, &body);
    frames += h2.takeFrames();
    h2.reset(id);
    frames += h2.takeFrames();
  }
  auto last = h2.request("GET", "/last");
  frames += h2.takeFrames();
  ASSERT_LT(frames.size(), std::size_t(60000));  // one loopback window: all there at the first read
  asio::async_write(client, asio::buffer(frames), [](boost::system::error_code, std::size_t) {});

  ASSERT_TRUE(testing_support::runUntil(ctx, [&] { return h2.Answers[last].Closed; }));
  log.restore();
  EXPECT_EQ(h2.Answers[last].Status, 200);
  EXPECT_EQ(h2.Answers[last].Body, "ok");
  EXPECT_EQ(connections, 1);  // the one for /last
}

}  // namespace
}  // namespace tarnwell::proxy
