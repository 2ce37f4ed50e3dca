// Gives freed heap memory back to the system. The C library keeps what a
// burst of connections freed inside its arenas (tens of MiB after a busy
// minute, none of it in use), which a router with little memory wants back
// once the burst is over.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tarnwell::util {

// Returns free pages of every arena to the system; nothing where the C
// library cannot (musl gives memory back on its own).
void releaseFreeMemory();

// When to release: Quiet after the last unit of work (a connection) ended,
// at most once per MinGap for that reason, and once per Period while work
// goes on without a pause.
struct UpkeepTiming {
  std::chrono::milliseconds Quiet{1000};
  std::chrono::milliseconds MinGap{10000};
  std::chrono::milliseconds Period{60000};
};

// The clock the upkeep reads and sleeps on: the steady clock, or in tests
// one they move by hand.
class UpkeepClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~UpkeepClock() = default;
  virtual time_point now() = 0;
  // Sleeps on `wake` (the upkeep's, with its lock held) until it is
  // notified or `until` has come; may return early.
  virtual void sleepUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, time_point until) = 0;
  static UpkeepClock& steady();
};

class MemoryUpkeep {
 public:
  using Timing = UpkeepTiming;
  explicit MemoryUpkeep(std::function<void()> release = releaseFreeMemory, Timing t = Timing{},
                        UpkeepClock& clock = UpkeepClock::steady());

  // Called by I/O threads: an atomic count, locked only when it falls to
  // zero, to wake the upkeep.
  void workBegan();
  void workEnded();

  // The upkeep on the calling thread; returns after `stop()` (tests) or never.
  void run();
  void stop();

  // The process's own, fed by the listeners and run by main's thread.
  static MemoryUpkeep& process();

 private:
  // Sleeps until `done` holds or the clock reaches `until`; done() then.
  template <class Done>
  bool sleepUntil(std::unique_lock<std::mutex>& lock, UpkeepClock::time_point until, Done done) {
    while (!done()) {
      if (clock_.now() >= until) return false;
      clock_.sleepUntil(wake_, lock, until);
    }
    return true;
  }

  std::function<void()> release_;
  Timing timing_;
  UpkeepClock& clock_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::atomic<std::int64_t> busy_{0};
  std::uint64_t quietCount_ = 0;  // times the count fell to zero
  bool stop_ = false;
};

// Marks one unit of work for as long as it lives.
class MemoryUpkeepWork {
 public:
  explicit MemoryUpkeepWork(MemoryUpkeep& u) : u_(&u) { u_->workBegan(); }
  MemoryUpkeepWork(const MemoryUpkeepWork&) = delete;
  MemoryUpkeepWork& operator=(const MemoryUpkeepWork&) = delete;
  ~MemoryUpkeepWork() { u_->workEnded(); }

 private:
  MemoryUpkeep* u_;
};

}  // namespace tarnwell::util
