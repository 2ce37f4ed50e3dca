#include "util/memory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwell::util {
namespace {

using namespace std::chrono_literals;

// The upkeep on a thread of its own, counting releases.
struct Running {
  std::atomic<int> Releases{0};
  MemoryUpkeep Upkeep;
  std::thread Thread;
  explicit Running(MemoryUpkeep::Timing t) : Upkeep([this] { ++Releases; }, t), Thread([this] { Upkeep.run(); }) {}
  ~Running() {
    Upkeep.stop();
    Thread.join();
  }
  // Waits (bounded) until `n` releases were seen.
  bool waitFor(int n, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (Releases.load() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return Releases.load() >= n;
  }
};

TEST(MemoryUpkeep, ReleasesOnceTheWorkHasEndedAndStayedQuiet) {
  Running r({.Quiet = 50ms, .MinGap = 0ms, .Period = 1h});
  {
    MemoryUpkeepWork a(r.Upkeep), b(r.Upkeep);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(r.Releases.load(), 0) << "released while work was still going on";
  }
  EXPECT_TRUE(r.waitFor(1, 2s));
}

TEST(MemoryUpkeep, WorkStartingAgainWithinTheQuietTimeHoldsTheRelease) {
  Running r({.Quiet = 300ms, .MinGap = 0ms, .Period = 1h});
  { MemoryUpkeepWork a(r.Upkeep); }
  MemoryUpkeepWork b(r.Upkeep);  // back to work before the quiet time is over
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(r.Releases.load(), 0);
}

TEST(MemoryUpkeep, FallsToZeroInQuickSuccessionReleaseOncePerGap) {
  Running r({.Quiet = 10ms, .MinGap = 400ms, .Period = 1h});
  auto end = std::chrono::steady_clock::now() + 300ms;
  for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < end; ++i) {
    MemoryUpkeepWork w(r.Upkeep);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(r.waitFor(1, 2s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.Releases.load(), 1);
}

TEST(MemoryUpkeep, ReleasesEveryPeriodUnderLoadThatNeverPauses) {
  Running r({.Quiet = 10ms, .MinGap = 0ms, .Period = 100ms});
  MemoryUpkeepWork w(r.Upkeep);
  EXPECT_TRUE(r.waitFor(3, 3s));
}

TEST(MemoryUpkeep, TheEndOfALongBurstReleasesAtOnceWhateverThePeriodDid) {
  Running r({.Quiet = 20ms, .MinGap = 1h, .Period = 100ms});
  {
    MemoryUpkeepWork w(r.Upkeep);
    ASSERT_TRUE(r.waitFor(2, 3s));  // releases while the burst goes on
  }
  int during = r.Releases.load();
  EXPECT_TRUE(r.waitFor(during + 1, 80ms)) << "the quiet release waited for the next period";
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
