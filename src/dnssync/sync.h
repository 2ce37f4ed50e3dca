// The synchronisation cycle: refresh the API and rule-host sets, and when
// either changed write the SmartDNS file from their union and run the reload
// command. The periodic task repeats it on a thread of its own, because the
// reload blocks.
#pragma once

#include "config/config.h"
#include "dnssync/domain_sets.h"
#include "util/file.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tarnwell::dnssync {

using ConfigSource = std::function<std::shared_ptr<const config::Config>()>;
using ConfigSink = std::function<void(std::shared_ptr<const config::Config>)>;

// The state one run of the service keeps between cycles. Only the cycle's
// own thread touches it; the API set and a re-read configuration are
// published for request threads.
class SmartDNSSync {
 public:
  SmartDNSSync(ConfigSource source, ConfigSink publish, util::Published<DomainSet>& api,
               std::chrono::milliseconds reloadLimit = std::chrono::seconds(60));

  // One cycle: loadFromAPI, loadRulesFromConf, and mergeAndReload when either changed a set.
  void updateSmartDNS();
  // Replaces the API set when the source gives a different one; true then.
  bool loadFromAPI();
  // Rebuilds the rule-host set unless the configuration file is unchanged
  // since the last accepted check; true when the set was replaced. A file
  // that was written since it was last read is read again first, and its
  // rules and fallback targets are published.
  bool loadRulesFromConf();
  // Writes the SmartDNS file from the union of both sets, then reloads.
  void mergeAndReload();
  // Runs the reload command and logs its outcome.
  void reloadSmartDNS();

  const DomainSet& fileDomains() const { return fileDomains_; }
  const DomainSet& allowedDomains() const { return allowedDomains_; }
  std::chrono::system_clock::time_point configModTime() const { return configModTime_; }

 private:
  // Reads the configuration file again and publishes what may change live.
  void rereadConfig();
  // The snapshot this cycle works with, from its first use to its end.
  const config::Config& config();

  ConfigSource source_;
  ConfigSink publish_;
  std::shared_ptr<const config::Config> config_;
  std::optional<util::FileStamp> readStamp_;  // the file as it was last read
  util::Published<DomainSet>& api_;
  std::chrono::milliseconds reloadLimit_;
  DomainSet fileDomains_;
  DomainSet allowedDomains_;
  std::set<std::string> reportedHosts_;  // unsafe rule hosts already logged
  // Before every file's time, so the first check always passes.
  std::chrono::system_clock::time_point configModTime_ = std::chrono::system_clock::time_point::min();
};

// The API source: always an empty set.
DomainSet fetchDomains();

// A host that would break the file's line or address syntax: it holds a
// line feed, a carriage return or a slash.
bool unsafeHost(std::string_view host);

// The cycle period from the interval text: 30 s when it does not parse or is
// below one second.
std::chrono::nanoseconds syncInterval(std::string_view text);

// Firings at start + k * interval, and one slot: a firing that falls due
// while the caller is busy waits there, any further one is dropped. A late
// caller therefore gets at most one immediate firing, then the fixed schedule.
class OneSlotTicker {
 public:
  using Clock = std::chrono::steady_clock;
  OneSlotTicker(Clock::time_point start, Clock::duration interval);

  // When a firing can next be taken, seen at `now`: `now` itself when one is waiting.
  Clock::time_point dueAt(Clock::time_point now) const { return next_ <= now ? now : next_; }
  // Takes the firing due at `now` and drops the others that fell due by then.
  void take(Clock::time_point now);
  // Sleeps until a firing is due and takes it.
  void wait();
  // The same on another clock (tests): `now()` reads it, `sleepUntil(t)`
  // sleeps on it until t or later.
  template <class Now, class SleepUntil>
  void wait(Now now, SleepUntil sleepUntil) {
    Clock::time_point due = dueAt(now());
    sleepUntil(due);
    take(std::max(now(), due));
  }

 private:
  Clock::time_point next_;
  Clock::duration interval_;
};

// The process-wide state, reading the published configuration and apiDomains().
SmartDNSSync& smartDNSSync();
void updateSmartDNS();

// The periodic task on the calling thread: a cycle at every tick, for ever.
[[noreturn]] void syncLoop(std::chrono::nanoseconds interval);
// syncLoop on a thread of its own, detached: it lives as long as the process.
void startSyncLoop(std::chrono::nanoseconds interval);

}  // namespace tarnwell::dnssync
