#include "util/memory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwell::util {
namespace {

using namespace std::chrono_literals;

// A clock moved by hand. The upkeep sleeps on it until the test moves it
// past the time the upkeep asked for, or notifies it.
class ManualClock final : public UpkeepClock {
 public:
  time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void sleepUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, time_point) override {
    {
      std::lock_guard mine(mu_);
      wake_ = &wake;
      upkeepMu_ = lock.mutex();
      asleep_ = true;
      ++sleeps_;
    }
    wake.wait(lock);
    std::lock_guard mine(mu_);
    asleep_ = false;
  }

  // How many times the upkeep has gone to sleep.
  int sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // Waits (bounded, in real time) until the upkeep sleeps again after its
  // `after`-th sleep: it has dealt with whatever woke it.
  bool sleptAgain(int after) {
    auto end = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (asleep_ && sleeps_ > after) return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
  }
  // Moves the time on and waits until the upkeep has dealt with it.
  bool advance(std::chrono::milliseconds d) {
    if (!sleptAgain(0)) return false;  // asleep at least once: its lock and wake are known
    std::mutex* upkeepMu;
    std::condition_variable* wake;
    {
      std::lock_guard lock(mu_);
      upkeepMu = upkeepMu_;
      wake = wake_;
    }
    int before;
    {
      // Under the upkeep's lock: it is asleep, or sees the new time before it sleeps.
      std::lock_guard upkeep(*upkeepMu);
      std::lock_guard lock(mu_);
      now_ += d;
      before = sleeps_;
    }
    wake->notify_all();
    return sleptAgain(before);
  }

 private:
  std::mutex mu_;
  time_point now_{};
  std::condition_variable* wake_ = nullptr;
  std::mutex* upkeepMu_ = nullptr;
  bool asleep_ = false;
  int sleeps_ = 0;
};

// The upkeep on a thread of its own, on the manual clock, counting releases.
struct Running {
  std::atomic<int> Releases{0};
  ManualClock Clock;
  MemoryUpkeep Upkeep;
  std::thread Thread;
  explicit Running(MemoryUpkeep::Timing t)
      : Upkeep([this] { ++Releases; }, t, Clock), Thread([this] { Upkeep.run(); }) {
    // Asleep once: run() has begun, and counts falls to zero from here on.
    EXPECT_TRUE(Clock.sleptAgain(0));
  }
  ~Running() {
    Upkeep.stop();
    Thread.join();
  }
  // The upkeep's count falls to zero, and it has dealt with that.
  bool workEnds(std::optional<MemoryUpkeepWork>& w) {
    int before = Clock.sleeps();
    w.reset();
    return Clock.sleptAgain(before);
  }
};

TEST(MemoryUpkeep, ReleasesOnceTheWorkHasEndedAndStayedQuiet) {
  Running r({.Quiet = 50ms, .MinGap = 0ms, .Period = 1h});
  std::optional<MemoryUpkeepWork> a(std::in_place, r.Upkeep), b(std::in_place, r.Upkeep);
  ASSERT_TRUE(r.Clock.advance(1min));
  a.reset();  // b still works
  ASSERT_TRUE(r.Clock.advance(1min));
  EXPECT_EQ(r.Releases.load(), 0) << "released while work was still going on";
  ASSERT_TRUE(r.workEnds(b));
  ASSERT_TRUE(r.Clock.advance(49ms));
  EXPECT_EQ(r.Releases.load(), 0) << "released before the quiet time was over";
  ASSERT_TRUE(r.Clock.advance(1ms));
  EXPECT_EQ(r.Releases.load(), 1);
}

TEST(MemoryUpkeep, WorkStartingAgainWithinTheQuietTimeHoldsTheRelease) {
  Running r({.Quiet = 300ms, .MinGap = 0ms, .Period = 1h});
  std::optional<MemoryUpkeepWork> a(std::in_place, r.Upkeep);
  ASSERT_TRUE(r.workEnds(a));
  ASSERT_TRUE(r.Clock.advance(100ms));
  std::optional<MemoryUpkeepWork> b(std::in_place, r.Upkeep);  // back to work before the quiet time is over
  ASSERT_TRUE(r.Clock.advance(1min));
  EXPECT_EQ(r.Releases.load(), 0);
  // Held, not lost: the next quiet time releases.
  ASSERT_TRUE(r.workEnds(b));
  ASSERT_TRUE(r.Clock.advance(300ms));
  EXPECT_EQ(r.Releases.load(), 1);
}

TEST(MemoryUpkeep, FallsToZeroInQuickSuccessionReleaseOncePerGap) {
  Running r({.Quiet = 10ms, .MinGap = 400ms, .Period = 1h});
  std::optional<MemoryUpkeepWork> w(std::in_place, r.Upkeep);
  ASSERT_TRUE(r.workEnds(w));
  ASSERT_TRUE(r.Clock.advance(10ms));
  ASSERT_EQ(r.Releases.load(), 1);  // at t = 10 ms
  // A fall every 10 ms until t = 400 ms: the next quiet release waits for the gap.
  for (int i = 0; i < 39; ++i) {
    w.emplace(r.Upkeep);
    ASSERT_TRUE(r.workEnds(w)) << i;
    ASSERT_TRUE(r.Clock.advance(10ms)) << i;
  }
  EXPECT_EQ(r.Releases.load(), 1);
  ASSERT_TRUE(r.Clock.advance(10ms));  // t = 410 ms: a gap after the first
  EXPECT_EQ(r.Releases.load(), 2);
}

TEST(MemoryUpkeep, ReleasesEveryPeriodUnderLoadThatNeverPauses) {
  Running r({.Quiet = 10ms, .MinGap = 0ms, .Period = 100ms});
  MemoryUpkeepWork w(r.Upkeep);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(r.Clock.advance(99ms));
    EXPECT_EQ(r.Releases.load(), i - 1);
    ASSERT_TRUE(r.Clock.advance(1ms));
    EXPECT_EQ(r.Releases.load(), i);
  }
}

TEST(MemoryUpkeep, TheEndOfALongBurstReleasesAtOnceWhateverThePeriodDid) {
  Running r({.Quiet = 20ms, .MinGap = 1h, .Period = 100ms});
  std::optional<MemoryUpkeepWork> w(std::in_place, r.Upkeep);
  ASSERT_TRUE(r.Clock.advance(100ms));
  ASSERT_TRUE(r.Clock.advance(100ms));
  ASSERT_EQ(r.Releases.load(), 2);  // releases while the burst goes on
  ASSERT_TRUE(r.Clock.advance(30ms));
  ASSERT_TRUE(r.workEnds(w));       // at t = 230 ms; the next period would be at 300 ms
  ASSERT_TRUE(r.Clock.advance(20ms));
  EXPECT_EQ(r.Releases.load(), 3) << "the quiet release waited for the next period";
}

// The same on the steady clock, as the service runs it.
TEST(MemoryUpkeep, ReleasesOnTheSteadyClock) {
  std::atomic<int> releases{0};
  MemoryUpkeep upkeep([&] { ++releases; }, {.Quiet = 10ms, .MinGap = 0ms, .Period = 1h});
  std::thread t([&] { upkeep.run(); });
  // Falls to zero until one is seen: the first may come before run() looks.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (releases.load() == 0 && std::chrono::steady_clock::now() < end) {
    { MemoryUpkeepWork w(upkeep); }
    std::this_thread::sleep_for(20ms);
  }
  upkeep.stop();
  t.join();
  EXPECT_GE(releases.load(), 1);
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// What a burst leaves behind: many small blocks freed in the middle of an
// arena, which the allocator keeps until asked.
TEST(MemoryUpkeep, ReleaseGivesFreedBlocksBack) {
  auto residentKib = [] {
    long pages = 0, rss = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f) {
      if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
      std::fclose(f);
    }
    return rss * (::sysconf(_SC_PAGESIZE) / 1024);
  };
  std::vector<void*> blocks;
  blocks.reserve(40000);
  for (int i = 0; i < 40000; ++i) blocks.push_back(std::malloc(1000));  // about 40 MiB
  // Touched through volatile so the stores before free are not dropped.
  for (auto* p : blocks) {
    auto* v = static_cast<volatile char*>(p);
    for (int i = 0; i < 1000; i += 64) v[i] = 1;
  }
  // Every hundredth block stays, as a few long connections would: the free
  // space between them cannot shrink the arena's top.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i % 100 != 99) std::free(std::exchange(blocks[i], nullptr));
  }
  long before = residentKib();
  releaseFreeMemory();
  long after = residentKib();
  for (auto* p : blocks) std::free(p);
  EXPECT_LT(after, before - 20 * 1024) << "before " << before << " KiB, after " << after << " KiB";
}
#endif

}  // namespace
}  // namespace tarnwell::util
