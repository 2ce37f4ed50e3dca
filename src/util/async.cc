#include "util/async.h"

namespace tarnwell::util {

boost::asio::awaitable<bool> Event::wait() {
  std::uint64_t seen = notified_;
  if (!timer_) timer_.emplace(ex_, boost::asio::steady_timer::time_point::max());
  auto [ec] = co_await timer_->async_wait(kAwait);
  (void)ec;
  co_return notified_ != seen;
}

}  // namespace tarnwell::util
