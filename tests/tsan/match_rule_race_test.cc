// Rule matching while the synchronisation cycle replaces the API set and the
// configuration snapshot: run under ThreadSanitizer. Also counts allocations
// per call, which this binary can do since it owns operator new.
#include "proxy/match_rule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace {
thread_local long allocations = 0;
}

void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tarnwell::proxy {
namespace {

std::shared_ptr<const config::Config> makeConfig(const std::string& proxy) {
  auto c = std::make_shared<config::Config>();
  c->Proxy = proxy;
  c->Rules = {{"*.home.lan", "http://home.target.example.lan:8080/"}, {"files.office", "http://files.target.lan/"}};
  return c;
}

TEST(MatchRuleRace, ReadersSeeWholeSnapshotsWhileTheyAreReplaced) {
  config::publishConfig(makeConfig("http://fallback-a.lan/"));
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        std::string got = matchRule("files.office");
        // either the exact rule (set without the name) or a fallback of a whole config (set with it)
        bool ok = got == "http://files.target.lan/" || got == "http://fallback-a.lan/" || got == "http://fallback-b.lan/";
        EXPECT_TRUE(ok) << got;
        EXPECT_EQ(matchRule("x.home.lan"), "http://home.target.example.lan:8080/");
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  for (int i = 0; i < 2000; ++i) {
    dnssync::DomainSet next;
    if (i % 2 == 0) next.insert("files.office");
    next.insert("other" + std::to_string(i) + ".lan");
    dnssync::apiDomains().store(std::make_shared<const dnssync::DomainSet>(std::move(next)));
    if (i % 100 == 0) config::publishConfig(makeConfig(i % 200 == 0 ? "http://fallback-b.lan/" : "http://fallback-a.lan/"));
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(reads.load(), 0);
}

TEST(MatchRuleRace, AllocatesOnlyTheReturnedText) {
  config::publishConfig(makeConfig("P"));
  dnssync::apiDomains().store(std::make_shared<const dnssync::DomainSet>(dnssync::DomainSet{"a-rather-long-api-host-name.office"}));
  // A short result fits the string's inline buffer: no allocation at all.
  long before = allocations;
  std::string r1 = matchRule("  nobody.knows.this.rather.long.host.name.lan:8080 ");
  EXPECT_EQ(r1, "P");
  EXPECT_EQ(allocations - before, 0);
  before = allocations;
  std::string r2 = matchRule("a-rather-long-api-host-name.office");
  EXPECT_EQ(r2, "P");
  EXPECT_EQ(allocations - before, 0);
  // A long result costs exactly its own buffer.
  before = allocations;
  std::string r3 = matchRule("x.home.lan");
  EXPECT_EQ(allocations - before, 1);
  EXPECT_EQ(r3, "http://home.target.example.lan:8080/");
}

}  // namespace
}  // namespace tarnwell::proxy
