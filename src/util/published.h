// A value shared across threads and replaced whole: readers take a snapshot
// (shared_ptr<const T>) and keep it as long as they like; a writer publishes
// a new one. Never changed in place.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tarnwell::util {

template <class T>
class Published {
 public:
  Published() : Published(std::make_shared<const T>()) {}
  explicit Published(std::shared_ptr<const T> v) : value_(std::move(v)), version_(nextVersion()) {}

  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  void store(std::shared_ptr<const T> v) {
    std::lock_guard lock(mu_);
    value_.swap(v);
    version_.store(nextVersion(), std::memory_order_release);
    // the old value (now in v) is released outside the lock
  }

  // One thread's copy of the snapshot, for reads on every request: while
  // nothing has been published since its last read, a read is one atomic
  // load, with no lock and no reference count touched. Kept thread_local;
  // it holds on to the snapshot it last read until its next read.
  class Reader {
   public:
    // A reference valid until this reader's next call.
    const std::shared_ptr<const T>& get(const Published& from) {
      if (from.version_.load(std::memory_order_acquire) != seen_) {
        std::lock_guard lock(from.mu_);
        value_ = from.value_;
        seen_ = from.version_.load(std::memory_order_relaxed);
      }
      return value_;
    }

   private:
    std::shared_ptr<const T> value_;
    std::uint64_t seen_ = 0;  // no version is 0
  };

 private:
  // Unique among all values of one T ever published, so a reader used with
  // another instance (or one made where a destroyed one was) cannot take a
  // version it saw for its own.
  static std::uint64_t nextVersion() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
  std::atomic<std::uint64_t> version_;
};

}  // namespace tarnwell::util
