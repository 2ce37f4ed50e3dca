/*
 * Drives the TLS server over a real loopback connection, with a TLS client as its peer. Server and
 * client run as coroutines on one io_context, which the test's own thread runs, so the flags and
 * strings they share need no lock. The handler records what it saw, the client's steps cause the
 * event under test, and the expectations are read once the context has stopped running. One case
 * follows an answer to its orderly end, the other a client that leaves before any answer.
 */
#include "proxy/server/tls.h"
#include "../../support/gone_wait.h"
#include "../../support/test_cert.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tarnwell::proxy {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
// Errors come back as the first tuple element instead of being thrown. The client steps that drop
// the result carry on after a failure, which then shows in the expectations at the end.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

TEST(Http1SessionTls, ServesOverTlsAndEnds) {
  asio::io_context ctx;
  asio::ssl::context serverTls(asio::ssl::context::tls_server);
  test_support::useTestCert(serverTls);
  asio::ssl::context clientTls(asio::ssl::context::tls_client);
  // The client context loads no trusted certificates, so a verified handshake with the test
  // certificate would fail.
  clientTls.set_verify_mode(asio::ssl::verify_none);
  // Port 0 lets the system pick a free port, which the client reads back through local_endpoint().
  // The acceptor listens before either coroutine runs, so their order does not matter.
  tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});

  bool sawTls = false, serverEnded = false;
  std::string answer;
  Handler handler = [&](const Request& req, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    sawTls = req.Tls;
    sink.setHead(200, {});
    co_await sink.write(asio::buffer("secure", 6), false);
    co_await sink.finish({});
  };
  // Passes an exception that escapes a coroutine out of run_for, so that it fails the test instead
  // of being lost.
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto [ec, s] = co_await acceptor.async_accept(kAwait);
        if (!ec) co_await serveTlsConnection(std::move(s), serverTls, handler);
        serverEnded = true;
      },
      rethrow);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        asio::ssl::stream<tcp::socket> client(ctx, clientTls);
        co_await client.next_layer().async_connect(acceptor.local_endpoint(), kAwait);
        co_await client.async_handshake(asio::ssl::stream_base::client, kAwait);
        std::string req = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(client, asio::buffer(req), kAwait);
        char buf[1024];
        for (;;) {
          auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), kAwait);
          answer.append(buf, n);
          if (ec) break;  // the server's close_notify
        }
        co_await client.async_shutdown(kAwait);
      },
      rethrow);
  // Returns early once both coroutines have ended and no work is left; 5 s is only the upper
  // limit.
  ctx.run_for(5s);
  EXPECT_TRUE(sawTls);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  // The handler set no length: the server supplied the 6, the size of "secure".
  EXPECT_NE(answer.find("Content-Length: 6\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "secure");
  EXPECT_TRUE(serverEnded);
}

// A TLS client that sends close_notify while its request is being answered
// has gone, though bytes (the alert) came rather than the end of the stream.
TEST(Http1SessionTls, CloseNotifyDuringAnAnswerIsAClientGone) {
  asio::io_context ctx;
  asio::ssl::context serverTls(asio::ssl::context::tls_server);
  test_support::useTestCert(serverTls);
  asio::ssl::context clientTls(asio::ssl::context::tls_client);
  clientTls.set_verify_mode(asio::ssl::verify_none);
  tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});

  bool gone = false, serverEnded = false;
  Handler handler = [&](const Request&, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
    // The target stalls: only the client's departure ends the wait.
    gone = co_await test_support::waitForGone(sink, 3s);
  };
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto [ec, s] = co_await acceptor.async_accept(kAwait);
        if (!ec) co_await serveTlsConnection(std::move(s), serverTls, handler);
        serverEnded = true;
      },
      rethrow);
  // Lives outside the coroutine, so the socket stays open when that ends and closing it cannot be
  // what tells the server.
  asio::ssl::stream<tcp::socket> client(ctx, clientTls);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await client.next_layer().async_connect(acceptor.local_endpoint(), kAwait);
        co_await client.async_handshake(asio::ssl::stream_base::client, kAwait);
        std::string req = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
        co_await asio::async_write(client, asio::buffer(req), kAwait);
        // Gives the server time to read the request and start the handler before the alert
        // arrives.
        asio::steady_timer pause(ctx, 50ms);
        co_await pause.async_wait(kAwait);
        // close_notify, the connection kept open: waits for the server's reply.
        co_await client.async_shutdown(kAwait);
      },
      rethrow);
  // Runs in 20 ms slices to stop soon after the server ends. The 5 s limit outlasts the handler's
  // 3 s wait, so a missed departure fails the check on gone.
  auto start = std::chrono::steady_clock::now();
  while (!serverEnded && std::chrono::steady_clock::now() - start < 5s) ctx.run_for(20ms);
  EXPECT_TRUE(gone);
  EXPECT_TRUE(serverEnded);
}

}  // namespace
}  // namespace tarnwell::proxy
