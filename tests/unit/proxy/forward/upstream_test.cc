#include "proxy/forward/upstream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <stdexcept>

namespace tarnwell::proxy {
namespace {

using Found = util::Result<std::vector<tcp::endpoint>>;

Found outOfMemory(const std::string&, std::uint16_t) { throw std::bad_alloc(); }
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
    std::optional<Found> got;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { got = co_await resolveHost("nas.lan", 8080, {}, c.Lookup); },
        asio::detached);
    ctx.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(got.has_value());
    if (c.Message) {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().Message, c.Message);
    } else {
      ASSERT_TRUE(*got);
      EXPECT_EQ(**got, std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::make_address("192.0.2.7"), 8080)});
    }
  }
}

}  // namespace
}  // namespace tarnwell::proxy
