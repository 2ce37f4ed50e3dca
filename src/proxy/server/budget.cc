/*
 * Counts bytes against process-wide limits without a lock, moving only the change in a holder's
 * draw.
 */
#include "proxy/server/budget.h"

namespace tarnwell::proxy {

bool SharedPool::take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids the overflow that used + n could have; a failed exchange reloads used and
    // checks again.
    if (n > capacity_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

bool PoolDraw::cover(std::size_t bytes) {
  // With a 16 KiB allowance, covering 20 KiB draws 4; dropping to 18 gives back 2.
  std::size_t want = bytes > allowance_ ? bytes - allowance_ : 0;
  if (want > drawn_) {
    if (!pool_->take(want - drawn_)) return false;
  } else if (want < drawn_) {
    pool_->give(drawn_ - want);
  }
  drawn_ = want;
  return true;
}

SharedPool& headPool() {
  static SharedPool pool(kHeadPoolBytes);
  return pool;
}

SharedPool& handshakePool() {
  static SharedPool pool(kHandshakePoolBytes);
  return pool;
}

}  // namespace tarnwell::proxy
