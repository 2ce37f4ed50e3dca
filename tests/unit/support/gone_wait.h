// Waits on a sink's client-gone watch from a test handler.
#pragma once

#include "proxy/exchange.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace tarnwell::test_support {

// True when the watch fired within `limit`; the watch is removed either way.
inline boost::asio::awaitable<bool> waitForGone(proxy::ResponseSink& sink, std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  bool gone = false;
  sink.watchGone([&] {
    gone = true;
    timer.cancel();
  });
  if (!gone) co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  sink.unwatchGone();
  co_return gone;
}

}  // namespace tarnwell::test_support
