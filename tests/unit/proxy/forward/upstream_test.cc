#include "proxy/forward/upstream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <new>
#include <stdexcept>

namespace tarnwell::proxy {
namespace {

using Found = util::Result<std::vector<tcp::endpoint>>;

Found outOfMemory(const std::string&, std::uint16_t) { throw std::bad_alloc(); }
// Throws something not derived from std::exception, which a handler for that type alone would
// miss.
Found notAnException(const std::string&, std::uint16_t) { throw 42; }
Found nasAddress(const std::string&, std::uint16_t port) {
  return std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::make_address("192.0.2.7"), port)};
}

// A lookup that throws on a pool thread fails its own request; the process
// and the pool's threads go on.
TEST(LookupPool, ThrowingLookupFailsOnlyItsRequest) {
  struct Case {
    BlockingLookup Lookup;
    const char* Message;
  };
  // More throwing lookups than the pool has threads, then lookups that work.
  const Case cases[] = {
      {outOfMemory, "dial tcp: lookup nas.lan: internal error: std::bad_alloc"},
      {notAnException, "dial tcp: lookup nas.lan: internal error: unknown exception"},
      {outOfMemory, "dial tcp: lookup nas.lan: internal error: std::bad_alloc"},
      {nasAddress, nullptr},
      {nasAddress, nullptr},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    // Stays empty if the lookup never reports back, so a hang shows as a failed assertion after
    // five seconds and not as a stuck test.
    std::optional<Found> got;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { got = co_await resolveHost("nas.lan", 8080, {}, c.Lookup); },
        asio::detached);
    ctx.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(got.has_value());
    // A null Message marks a lookup that must succeed.
    if (c.Message) {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().Message, c.Message);
    } else {
      ASSERT_TRUE(*got);
      EXPECT_EQ(**got, std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::make_address("192.0.2.7"), 8080)});
    }
  }
}

// The connection to a target is made non-blocking and close-on-exec by
// socket() itself, and Asio knows it (it would otherwise issue an ioctl of
// its own); the connection then works as any other, both ways.
TEST(UpstreamConn, SocketIsNonBlockingAndCloseOnExecFromTheStart) {
  asio::io_context ctx;
  // Port 0 lets the system pick a free port, which is read back for the target URL.
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto target = parseTarget("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  ASSERT_TRUE(target);
  UpstreamConn conn(ctx.get_executor());
  // -1 is also what fcntl returns on failure, so the check after the run catches both that and a
  // connect that failed.
  int flags = -1, fdFlags = -1;
  bool asioKnows = false;
  std::string echoed;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto sent = co_await conn.connect(*target, false, "ping");
        if (!sent) co_return;
        tcp::socket* s = conn.plainSocket();
        // Status flags and descriptor flags need separate calls. They are read before the write
        // and read below, because an asynchronous Asio operation can switch a socket to
        // non-blocking itself and hide a missing flag.
        flags = ::fcntl(s->native_handle(), F_GETFL);
        fdFlags = ::fcntl(s->native_handle(), F_GETFD);
        asioKnows = s->native_non_blocking() && s->non_blocking();
        // connect reports how many bytes of "ping" it already sent, and only the remainder is
        // written: after 0 that is the whole word, after 4 nothing.
        std::string rest = std::string("ping").substr(*sent);
        if (!rest.empty()) co_await conn.asyncWriteAll(asio::buffer(rest), asio::use_awaitable);
        char buf[4];
        co_await asio::async_read(*s, asio::buffer(buf), asio::use_awaitable);
        echoed.assign(buf, 4);
        conn.closeAfterExchange(true);
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto peer = co_await acceptor.async_accept(asio::use_awaitable);
        char buf[4];
        co_await asio::async_read(peer, asio::buffer(buf), asio::use_awaitable);
        co_await asio::async_write(peer, asio::buffer(buf), asio::use_awaitable);
        // Keeps the peer's socket open until the other side closes; as_tuple returns the end of
        // the stream as a value instead of throwing.
        co_await asio::async_read(peer, asio::buffer(buf, 1), asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  ctx.run_for(std::chrono::seconds(5));
  ASSERT_NE(flags, -1);
  EXPECT_TRUE(flags & O_NONBLOCK);
  EXPECT_TRUE(fdFlags & FD_CLOEXEC);
  EXPECT_TRUE(asioKnows);
  EXPECT_EQ(echoed, "ping");
}

}  // namespace
}  // namespace tarnwell::proxy
