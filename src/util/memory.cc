#include "util/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarnwell::util {

void releaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

namespace {

class SteadyUpkeepClock final : public UpkeepClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleepUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, time_point until) override {
    wake.wait_until(lock, until);
  }
};

}  // namespace

UpkeepClock& UpkeepClock::steady() {
  static SteadyUpkeepClock clock;
  return clock;
}

MemoryUpkeep::MemoryUpkeep(std::function<void()> release, Timing t, UpkeepClock& clock)
    : release_(std::move(release)), timing_(t), clock_(clock) {}

void MemoryUpkeep::workBegan() { busy_.fetch_add(1, std::memory_order_relaxed); }

void MemoryUpkeep::workEnded() {
  if (busy_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::lock_guard lock(mu_);
  ++quietCount_;
  wake_.notify_one();
}

void MemoryUpkeep::stop() {
  std::lock_guard lock(mu_);
  stop_ = true;
  wake_.notify_one();
}

void MemoryUpkeep::run() {
  std::unique_lock lock(mu_);
  std::uint64_t seen = quietCount_;
  auto lastRelease = clock_.now();
  auto lastQuietRelease = lastRelease - timing_.MinGap;
  while (!stop_) {
    // Woken by a fall to zero, or by the period running out under load.
    bool fell = sleepUntil(lock, lastRelease + timing_.Period, [&] { return stop_ || quietCount_ != seen; });
    if (stop_) break;
    if (fell) {
      seen = quietCount_;
      // Quiet for a moment, not just between two connections, and not
      // again soon after the last quiet release (an idle router's
      // occasional connection would otherwise cost one each).
      auto notBefore = std::max(clock_.now() + timing_.Quiet, lastQuietRelease + timing_.MinGap);
      if (sleepUntil(lock, notBefore, [&] { return stop_; })) break;
      if (busy_ != 0) continue;
      seen = quietCount_;
    }
    lock.unlock();
    release_();
    lock.lock();
    lastRelease = clock_.now();
    if (fell) lastQuietRelease = lastRelease;
  }
}

MemoryUpkeep& MemoryUpkeep::process() {
  static MemoryUpkeep upkeep;
  return upkeep;
}

}  // namespace tarnwell::util
