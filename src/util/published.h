// A value shared across threads and replaced whole: readers take a snapshot
// (shared_ptr<const T>) and keep it as long as they like; a writer publishes
// a new one. Never changed in place.
#pragma once

#include <memory>
#include <mutex>

namespace tarnwell::util {

template <class T>
class Published {
 public:
  Published() : value_(std::make_shared<const T>()) {}
  explicit Published(std::shared_ptr<const T> v) : value_(std::move(v)) {}

  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  void store(std::shared_ptr<const T> v) {
    std::lock_guard lock(mu_);
    value_.swap(v);
    // the old value (now in v) is released outside the lock
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

}  // namespace tarnwell::util
