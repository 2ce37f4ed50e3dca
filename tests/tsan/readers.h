// Reader threads for the race tests, started before the writer and kept
// reading between its steps.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace tarnwell::tsan {

// `n` threads calling `read` until stopped. The writer waits for started()
// before its first write and for movedOn() between its steps, so reads and
// writes interleave however the threads are scheduled.
class Readers {
 public:
  Readers(int n, std::function<void()> read) : read_(std::move(read)) {
    for (int t = 0; t < n; ++t)
      threads_.emplace_back([this] {
        read_();
        ++started_;
        while (!stop_.load(std::memory_order_relaxed)) read_();
      });
  }
  ~Readers() { stopAndJoin(); }
  // Waits (bounded) until every reader has read once.
  bool started() {
    return waitFor([&] { return started_.load() == int(threads_.size()); });
  }
  // Waits (bounded) until the readers have read again since `reads` stood
  // at `from`: as many more reads as there are readers.
  bool movedOn(const std::atomic<long>& reads, long from) {
    return waitFor([&] { return reads.load() >= from + long(threads_.size()); });
  }
  void stopAndJoin() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  template <class Done>
  static bool waitFor(Done done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }

  std::function<void()> read_;
  std::atomic<int> started_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace tarnwell::tsan
