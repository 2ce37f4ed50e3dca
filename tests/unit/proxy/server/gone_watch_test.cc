#include "proxy/server/gone_watch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <optional>

namespace tarnwell::proxy {
namespace {

TEST(GoneWatch, ReportsOnALaterTurnOnlyWhileWatched) {
  struct Case {
    const char* Name;
    bool LeftBeforeWatch;
    bool UnwatchBeforeRun;
    bool FreeBeforeRun;
    bool Rewatch;  // a second watch replaces the first before the call runs
    int Calls;     // of the watch that is current at the end
  };
  const Case cases[] = {
      {"left while watched", false, false, false, false, 1},
      {"left before the watch", true, false, false, false, 1},
      {"unwatched with the call queued", false, true, false, false, 0},
      {"front end freed with the call queued", false, false, true, false, 0},
      {"replaced with the call queued", false, false, false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    boost::asio::io_context ctx;
    std::optional<GoneWatch> watch(std::in_place, ctx.get_executor());
    int first = 0, second = 0;
    if (c.LeftBeforeWatch) watch->clientLeft();
    watch->watch([&] { ++first; });
    if (!c.LeftBeforeWatch) watch->clientLeft();
    EXPECT_EQ(first, 0) << "never called from inside the call that saw the departure";
    if (c.Rewatch) watch->watch([&] { ++second; });
    if (c.UnwatchBeforeRun) watch->unwatch();
    if (c.FreeBeforeRun) watch.reset();
    ctx.run();
    EXPECT_EQ(c.Rewatch ? second : first, c.Calls);
    if (c.Rewatch) {
      EXPECT_EQ(first, 0);
    }
    if (watch) {
      EXPECT_TRUE(watch->left());
    }
  }
}

TEST(GoneWatch, CallsOnceAndNotAfterUnwatch) {
  boost::asio::io_context ctx;
  GoneWatch watch(ctx.get_executor());
  int calls = 0;
  watch.watch([&] { ++calls; });
  watch.clientLeft();
  watch.clientLeft();
  ctx.run();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(watch.watching());
  // A new watch after the departure is told too, and an ended one is not.
  watch.watch([&] { ++calls; });
  watch.unwatch();
  ctx.restart();
  ctx.run();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tarnwell::proxy
