// Counts the constructions and destructions of objects made inside co_await
// expressions, in the forms the service's coroutines use, on asio::awaitable
// as they are. A sanitizer can miss an object destroyed twice when nothing
// was freed in between; the counts and the set of live addresses do not.
//
// g++ 12.2 (Debian 12) gets three forms wrong, so none of them appears here
// nor in the service:
//  - an await inside a condition (if, while, switch, an operand of &&) in a
//    coroutine that is not a lambda and declares no variable at all: the
//    frame is laid out wrong and the awaited temporary is destroyed at a
//    wrong address (a crash);
//  - `c ? co_await a() : co_await b()` (or one arm awaiting) whose result is
//    a class with a destructor: the result is destroyed twice; a scalar
//    result is fine;
//  - an aggregate built with braces as a temporary inside an await,
//    `co_await f(Settings{})` where a member has a destructor: that member is
//    destroyed twice; `Settings()` and braces on a class with a constructor
//    are fine.
// An initializer list inside an await (`co_await f({a, b})`,
// `HeaderFields{{"a", "b"}}`) is refused at compile time ("array used as
// initializer"), so it cannot go wrong silently.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <set>
#include <string>

namespace tarnwell::util {
namespace {

namespace asio = boost::asio;

struct Tally {
  int Made = 0;
  int Gone = 0;
  int Strays = 0;      // destroyed without being alive: twice, or never made
  int DeadInUse = 0;   // looked at by a callee after it was destroyed
  std::set<const void*> Live;
};
Tally tally;

// Holds no memory of its own, so an object destroyed twice is counted
// rather than ending the test in the allocator.
class Counted {
 public:
  explicit Counted(int v) : v_(v) { made(this); }
  Counted(const Counted& o) : v_(o.v_) { made(this); }
  Counted(Counted&& o) noexcept : v_(o.v_) { made(this); }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { ended(this); }
  int value() const {
    if (tally.Live.count(this) == 0) ++tally.DeadInUse;
    return v_;
  }

  static void made(const void* at) {
    ++tally.Made;
    tally.Live.insert(at);
  }
  static void ended(const void* at) {
    ++tally.Gone;
    if (tally.Live.erase(at) != 1) ++tally.Strays;
  }

 private:
  int v_;
};

// What the sinks answer: a class with a destructor and a test.
struct Outcome {
  std::string Why;
  bool Ok = false;
  explicit operator bool() const { return Ok; }
};

// Every callee suspends through the event loop once before it looks at its
// arguments, so temporaries must outlive a real suspension.
asio::awaitable<void> yieldOnce() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }
asio::awaitable<int> byValue(Counted c) {
  co_await yieldOnce();
  co_return c.value();
}
asio::awaitable<int> byRef(const Counted& c) {
  co_await yieldOnce();
  co_return c.value();
}
asio::awaitable<Counted> make(int v) {
  co_await yieldOnce();
  co_return Counted(v);
}
asio::awaitable<Outcome> check(const Counted& c) {
  co_await yieldOnce();
  co_return Outcome{"checked", c.value() != 0};
}
int sum(const Counted& a, const Counted& b) { return a.value() + b.value(); }
asio::awaitable<void> never() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The forms. Each coroutine that awaits inside a condition declares a
// variable, as the service's do (see the top of the file).
asio::awaitable<int> argumentByValue(bool c) {
  int got = co_await byValue(Counted(c ? 1 : 2));
  co_return got;
}
asio::awaitable<int> argumentByReference(bool c) {
  int got = co_await byRef(Counted(c ? 1 : 2));
  co_return got;
}
asio::awaitable<int> argumentReturnedAtOnce(bool c) { co_return co_await byValue(Counted(c ? 3 : 4)); }
asio::awaitable<int> temporaryAcrossAnotherAwait(bool c) {
  int got = sum(Counted(1), co_await make(c ? 2 : 3));
  co_return got;
}
asio::awaitable<int> twoAwaitsInOneExpression(bool c) {
  int got = co_await byValue(Counted(1)) + co_await byRef(Counted(c ? 2 : 3));
  co_return got;
}
asio::awaitable<int> awaitInIf(bool c) {
  int n = 5;
  if (!co_await check(Counted(c))) n = 6;
  co_return n;
}
asio::awaitable<int> awaitInIfThenReturn(bool c) {
  int failed = 7;
  if (!co_await check(Counted(c))) co_return failed;
  co_return 8;
}
asio::awaitable<int> awaitAfterAnd(bool c) {
  Counted n(0);
  if (c && co_await check(Counted(1))) n = Counted(1);
  co_return n.value();
}
asio::awaitable<int> awaitInWhile(bool c) {
  int n = c ? 0 : 2;
  while (co_await check(Counted(n < 3))) ++n;
  co_return n;
}
asio::awaitable<int> awaitInIfInitialiser(bool c) {
  if (auto r = co_await check(Counted(c)); !r) co_return 0;
  co_return 1;
}
asio::awaitable<int> awaitInConditionalChoosingAScalar(bool c) {
  int got = c ? co_await byValue(Counted(1)) : co_await byRef(Counted(2));
  co_return got;
}
asio::awaitable<int> awaitableOperators(bool c) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (never() || make(c ? 9 : 10));
  co_return first.index() == 1 ? std::get<1>(first).value() : -1;
}

struct Finished {
  bool Done = false;
  int Result = -1;
};

Finished runCounted(asio::awaitable<int> (*form)(bool), bool c) {
  tally = Tally{};
  asio::io_context ctx;
  Finished run;
  asio::co_spawn(ctx, form(c), [&](std::exception_ptr e, int r) {
    run.Done = !e;
    run.Result = r;
  });
  ctx.run_for(std::chrono::seconds(5));
  return run;
}

TEST(CoroutineTemporaries, EveryTemporaryMadeIsDestroyedOnceAndNotBefore) {
  struct Case {
    const char* Name;
    asio::awaitable<int> (*Form)(bool);
    int IfTrue;
    int IfFalse;
  };
  const Case cases[] = {
      {"argument by value", argumentByValue, 1, 2},
      {"argument by reference", argumentByReference, 1, 2},
      {"co_return co_await", argumentReturnedAtOnce, 3, 4},
      {"temporary across another await", temporaryAcrossAnotherAwait, 3, 4},
      {"two awaits in one expression", twoAwaitsInOneExpression, 3, 4},
      {"await in if", awaitInIf, 5, 6},
      {"await in if, co_return in its branch", awaitInIfThenReturn, 8, 7},
      {"await after &&", awaitAfterAnd, 1, 0},
      {"await in while", awaitInWhile, 3, 3},
      {"await in an if's initialiser", awaitInIfInitialiser, 1, 0},
      {"?: choosing a scalar", awaitInConditionalChoosingAScalar, 1, 2},
      {"awaitable operators", awaitableOperators, 9, 10},
  };
  for (const auto& c : cases) {
    for (bool arm : {true, false}) {
      Finished run = runCounted(c.Form, arm);
      SCOPED_TRACE(std::string(c.Name) + (arm ? " (true)" : " (false)"));
      ASSERT_TRUE(run.Done);
      EXPECT_EQ(run.Result, arm ? c.IfTrue : c.IfFalse);
      EXPECT_GT(tally.Made, 0);
      EXPECT_EQ(tally.Made, tally.Gone);
      EXPECT_EQ(tally.Strays, 0);
      EXPECT_EQ(tally.DeadInUse, 0);
      EXPECT_TRUE(tally.Live.empty());
    }
  }
}

// The tally itself sees an object never destroyed, one destroyed twice and
// one used after its end.
TEST(CoroutineTemporaries, TallyNoticesWhatItLooksFor) {
  tally = Tally{};
  { Counted balanced(1); }
  EXPECT_EQ(tally.Made, tally.Gone);
  EXPECT_EQ(tally.Strays, 0);

  alignas(Counted) unsigned char room[sizeof(Counted)];
  const Counted* kept = new (room) Counted(2);  // no destructor runs for it
  EXPECT_EQ(tally.Made - tally.Gone, 1);
  Counted::ended(kept);
  EXPECT_EQ(kept->value(), 2);
  EXPECT_EQ(tally.DeadInUse, 1);
  Counted::ended(kept);
  EXPECT_EQ(tally.Strays, 1);
}

}  // namespace
}  // namespace tarnwell::util
