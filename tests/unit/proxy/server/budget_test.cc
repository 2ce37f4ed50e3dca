#include "proxy/server/budget.h"

#include <gtest/gtest.h>


namespace tarnwell::proxy {
namespace {

// Each step asks one draw to cover a size; the pool's use and the answer
// follow from the allowance (100) and the pool's size (250).
TEST(PoolDraw, DrawsBeyondTheAllowanceAndGivesBack) {
  struct Step {
    int Draw;  // which of two draws
    std::size_t Cover;
    bool Granted;
    std::size_t PoolInUse;  // after the step
  };
  const Step steps[] = {
      {0, 80, true, 0},     // within the allowance: the pool is not touched
      {0, 100, true, 0},
      {0, 250, true, 150},  // beyond it, from the pool
      {1, 200, true, 250},  // the pool's last 100
      {1, 201, false, 250}, // one more byte: refused, the draw unchanged
      {0, 120, true, 120},  // covering less gives back
      {1, 330, true, 250},  // what came back is there for the other
      {0, 0, true, 230},
      {1, 0, true, 0},
  };
  SharedPool pool(250);
  PoolDraw first(pool, 100), second(pool, 100);
  PoolDraw* draws[] = {&first, &second};
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "draw " << s.Draw << " covers " << s.Cover);
    EXPECT_EQ(draws[s.Draw]->cover(s.Cover), s.Granted);
    EXPECT_EQ(pool.inUse(), s.PoolInUse);
  }
}

TEST(PoolDraw, EndingGivesEverythingBack) {
  SharedPool pool(1000);
  {
    PoolDraw a(pool, 10), b(pool, 10);
    ASSERT_TRUE(a.cover(400));
    ASSERT_TRUE(b.cover(610));
    EXPECT_EQ(pool.inUse(), 990u);
    EXPECT_FALSE(PoolDraw(pool, 0).cover(11));
    b.release();
    EXPECT_EQ(pool.inUse(), 390u);
  }
  EXPECT_EQ(pool.inUse(), 0u);
}

}  // namespace
}  // namespace tarnwell::proxy
