// Holds all but a little of one of the process's shared pools, so a test can
// meet the pool's bound without a real flood.
#pragma once

#include "proxy/server/budget.h"

#include <gtest/gtest.h>

namespace tarnwell::test_support {

class PoolFiller {
 public:
  PoolFiller(proxy::SharedPool& pool, std::size_t leave) : pool_(pool), taken_(pool.capacity() - pool.inUse() - leave) {
    EXPECT_TRUE(pool_.take(taken_));
  }
  ~PoolFiller() { pool_.give(taken_); }
  PoolFiller(const PoolFiller&) = delete;
  PoolFiller& operator=(const PoolFiller&) = delete;

 private:
  proxy::SharedPool& pool_;
  std::size_t taken_;
};

}  // namespace tarnwell::test_support
