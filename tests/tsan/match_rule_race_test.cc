// Rule matching as the request path does it (the routing table and the API
// set, each read through its thread's copy) while the synchronisation cycle
// replaces the API set and the configuration: run under ThreadSanitizer.
// Also counts allocations per call, which this binary can do since it owns
// operator new.
#include "dnssync/sync.h"
#include "proxy/match_rule.h"
#include "proxy/routes.h"
#include "readers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <new>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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

// The target text a request for `hostValue` is forwarded to, as the request
// path finds it; empty for DIRECT.
std::string_view matchNow(const Routes& routes, std::string_view hostValue) {
  const Route* route = routes.match(normalizeHost(hostValue), dnssync::currentApiDomains());
  if (!route) return {};
  return *route->ForPlain.Logged;
}

std::string matchRule(std::string_view hostValue) { return std::string(matchNow(*currentRoutes(), hostValue)); }

std::shared_ptr<const config::Config> makeConfig(const std::string& proxy) {
  auto c = std::make_shared<config::Config>();
  c->Proxy = proxy;
  c->Rules = {{"*.home.lan", "http://home.target.example.lan:8080/"}, {"files.office", "http://files.target.lan/"}};
  return c;
}

TEST(MatchRuleRace, ReadersSeeWholeSnapshotsWhileTheyAreReplaced) {
  config::publishConfig(makeConfig("http://fallback-a.lan/"));
  std::atomic<long> reads{0};
  tsan::Readers readers(3, [&] {
    std::string got = matchRule("files.office");
    // either the exact rule (set without the name) or a fallback of a whole config (set with it)
    bool ok = got == "http://files.target.lan/" || got == "http://fallback-a.lan/" || got == "http://fallback-b.lan/";
    EXPECT_TRUE(ok) << got;
    EXPECT_EQ(matchRule("x.home.lan"), "http://home.target.example.lan:8080/");
    reads.fetch_add(1);
  });
  bool interleaved = readers.started();
  for (int i = 0; i < 2000 && interleaved; ++i) {
    dnssync::DomainSet next;
    if (i % 2 == 0) next.insert("files.office");
    next.insert("other" + std::to_string(i) + ".lan");
    dnssync::apiDomains().store(std::make_shared<const dnssync::DomainSet>(std::move(next)));
    if (i % 100 == 0) {
      config::publishConfig(makeConfig(i % 200 == 0 ? "http://fallback-b.lan/" : "http://fallback-a.lan/"));
      interleaved = readers.movedOn(reads, reads.load());
    }
  }
  readers.stopAndJoin();
  EXPECT_TRUE(interleaved) << "the readers stopped reading while the writer went on";
}

// The configuration file is edited between cycles, so the cycle reads it
// again and publishes its rules and fallback while requests match: each
// request, holding one snapshot, must see one file's rules and fallback
// together, never the rules of one edit with the fallback of another.
TEST(MatchRuleRace, RereadConfigurationIsSwappedWhole) {
  const auto dir = std::filesystem::temp_directory_path() / ("tarnwell-tsan-cfg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "config.json").string();
  const std::string common = R"("smartdns_conf": ")" + (dir / "smartdns.conf").string() + R"(", "smartdns_reload": "true")";
  // Both edits name the same hosts, so the SmartDNS file is written once only.
  const std::string editA = "{" + common + R"(, "proxy": "http://proxy-a/",
      "rules": [{"host": "*.home.lan"}, {"host": "files.office", "target": "http://files-a/"}]})";
  const std::string editB = "{" + common + R"(, "proxy": "http://proxy-b/",
      "rules": [{"host": "*.home.lan", "target": "http://home-b/"}, {"host": "files.office", "target": "http://files-b/"}]})";
  int version = 0;
  auto edit = [&](const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
    timespec times[2] = {{0, UTIME_OMIT}, {4102444800 + ++version, 0}};  // newer than any check
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  edit(editA);
  auto start = std::make_shared<config::Config>();
  start->ConfigFile = path;
  config::publishConfig(std::move(start));
  ASSERT_TRUE(config::loadConfig(path));
  dnssync::apiDomains().store(std::make_shared<const dnssync::DomainSet>());
  dnssync::SmartDNSSync sync(&config::cfgSnapshot, &config::publishConfig, dnssync::apiDomains());

  std::atomic<long> reads{0}, mixed{0};
  // Once the edits have stopped, a read must see the last one: a thread's
  // copy never outlives a newer publication.
  std::atomic<bool> editsDone{false};
  std::atomic<long> readAfter{0}, stale{0};
  tsan::Readers readers(3, [&] {
    bool after = editsDone.load();
    auto held = currentRoutes();  // as a request holds it
    std::string_view home = matchNow(*held, "x.home.lan");
    std::string_view files = matchNow(*held, "files.office");
    bool a = home == "http://proxy-a/" && files == "http://files-a/";
    bool b = home == "http://home-b/" && files == "http://files-b/";
    if (!a && !b) mixed.fetch_add(1);
    if (after) {
      readAfter.fetch_add(1);
      if (!a) stale.fetch_add(1);
    }
    reads.fetch_add(1);
  });
  bool interleaved = readers.started();
  for (int i = 0; i < 200 && interleaved; ++i) {
    edit(i % 2 == 0 ? editB : editA);
    sync.updateSmartDNS();
    if (i % 10 == 0) interleaved = readers.movedOn(reads, reads.load());
  }
  editsDone = true;
  interleaved = interleaved && readers.movedOn(reads, reads.load()) && readers.movedOn(reads, reads.load());
  readers.stopAndJoin();
  EXPECT_TRUE(interleaved) << "the readers stopped reading while the writer went on";
  EXPECT_GT(readAfter.load(), 0);
  EXPECT_EQ(stale.load(), 0) << "a reader kept an older configuration";
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(matchRule("x.home.lan"), "http://proxy-a/");  // the last edit is in force
  std::filesystem::remove_all(dir);
}

// What every request does to find its target allocates nothing: no lock
// state, no copy of a target or its text.
TEST(MatchRuleRace, RequestPathMatchingAllocatesNothing) {
  config::publishConfig(makeConfig("P"));
  dnssync::apiDomains().store(std::make_shared<const dnssync::DomainSet>(dnssync::DomainSet{"a-rather-long-api-host-name.office"}));
  matchNow(*currentRoutes(), "warm.up");  // this thread's copies taken
  const char* hosts[] = {"  nobody.knows.this.rather.long.host.name.lan:8080 ", "a-rather-long-api-host-name.office",
                         "x.home.lan"};
  const std::string_view want[] = {"P", "P", "http://home.target.example.lan:8080/"};
  for (int i = 0; i < 3; ++i) {
    long before = allocations;
    auto routes = currentRoutes();
    std::string_view got = matchNow(*routes, hosts[i]);
    EXPECT_EQ(allocations - before, 0) << hosts[i];
    EXPECT_EQ(got, want[i]);
  }
}

}  // namespace
}  // namespace tarnwell::proxy
