// What every coroutine of the service uses to wait: the completion token that
// turns an Asio call's results into a tuple (errors as values, never thrown),
// and the one waitable event.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <optional>

namespace tarnwell::util {

// `auto [ec, n] = co_await s.async_read_some(buf, kAwait);`
constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

// Wakes whoever waits on it. A waiter looks at its own condition before it
// waits and again after it wakes: everything of one connection runs on one
// thread, so nothing happens between the look and the wait, and a notify
// with nobody waiting needs no memory of its own.
// The timer behind the wait is made on the first wait: most events never
// wait, and making one takes a lock on the event loop's service registry.
class Event {
 public:
  explicit Event(const boost::asio::any_io_executor& ex) : ex_(ex) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void notify() {
    ++notified_;
    if (timer_) timer_->cancel();
  }
  // True when woken by notify(); false when the wait was cancelled from
  // outside (the awaiting coroutine's cancellation). Defined out of line: an
  // inline coroutine's frame type differs between translation units, which
  // the link-time optimiser reports as an ODR violation.
  boost::asio::awaitable<bool> wait();

 private:
  boost::asio::any_io_executor ex_;
  std::optional<boost::asio::steady_timer> timer_;
  std::uint64_t notified_ = 0;
};

}  // namespace tarnwell::util
