#include "dnssync/sync.h"

#include "dnssync/conf_file.h"
#include "util/duration.h"
#include "util/file.h"
#include "util/log.h"
#include "util/process.h"
#include "util/text.h"

#include <thread>

namespace tarnwell::dnssync {

SmartDNSSync::SmartDNSSync(ConfigSource source, ConfigSink publish, util::Published<DomainSet>& api,
                           std::chrono::milliseconds reloadLimit)
    : source_(std::move(source)), publish_(std::move(publish)), api_(api), reloadLimit_(reloadLimit) {}

const config::Config& SmartDNSSync::config() {
  if (!config_) config_ = source_();
  return *config_;
}

void SmartDNSSync::updateSmartDNS() {
  bool apiChanged = loadFromAPI();
  bool rulesChanged = loadRulesFromConf();
  if (apiChanged || rulesChanged) mergeAndReload();
}

DomainSet fetchDomains() { return {}; }

bool SmartDNSSync::loadFromAPI() {
  auto fresh = std::make_shared<const DomainSet>(fetchDomains());
  if (mapsEqual(*fresh, *api_.load())) return false;
  size_t n = fresh->size();
  api_.store(std::move(fresh));
  util::logf("[SmartDNS] API 域名更新: %zu 个", n);
  return true;
}

bool unsafeHost(std::string_view host) { return host.find_first_of("\n\r/") != std::string_view::npos; }

bool SmartDNSSync::loadRulesFromConf() {
  config_ = source_();  // this cycle's snapshot, also for the write and the reload
  if (!config_->ConfigFile.empty()) {
    auto stamp = util::fileStamp(config_->ConfigFile);
    // An unreadable status lets the check pass: the rules are still there.
    if (stamp && stamp->ModTime <= configModTime_) return false;
    configModTime_ = std::chrono::system_clock::now();
    // Read again only a file written since the last read: a time in the
    // future passes the check at every cycle, and a broken file is reported
    // once, not once a cycle.
    if (stamp && *stamp != readStamp_) {
      readStamp_ = *stamp;
      rereadConfig();
    }
  }

  DomainSet fresh;
  for (const config::Rule& rule : config_->Rules) {
    if (rule.Host.empty()) continue;
    if (unsafeHost(rule.Host)) {
      // One such host would end its line early or split it in two; said once.
      if (reportedHosts_.insert(rule.Host).second)
        util::logLine("[SmartDNS] 跳过主机名 " + util::quote(rule.Host) + ": 含换行符或斜杠");
      continue;
    }
    fresh.insert(rule.Host);
  }
  if (mapsEqual(fresh, fileDomains_)) return false;
  fileDomains_ = std::move(fresh);
  util::logf("[SmartDNS] Rules 域名更新: %zu 个", fileDomains_.size());
  return true;
}

void SmartDNSSync::rereadConfig() {
  auto reread = config::readConfigFile(config_->ConfigFile);
  if (!reread) {
    util::logLine("[Config] 重新加载失败: " + reread.error().message());
    return;
  }
  config::LiveUpdate update = config::liveUpdate(*config_, *reread);
  if (!update.RestartNeeded.empty()) {
    std::string keys;
    for (const std::string& k : update.RestartNeeded) keys.append(keys.empty() ? "" : ", ").append(k);
    util::logLine("[Config] 以下设置重启后生效: " + keys);
  }
  if (update.Next) {
    // One swap: a request sees the old rules and targets or the new ones.
    publish_(update.Next);
    config_ = std::move(update.Next);
  }
}

void SmartDNSSync::mergeAndReload() {
  const config::Config& c = config();
  std::shared_ptr<const DomainSet> api = api_.load();
  DomainSet all(api->begin(), api->end());
  all.insert(fileDomains_.begin(), fileDomains_.end());
  allowedDomains_ = std::move(all);

  if (c.SmartDNSIP.find_first_of("\n\r") != std::string::npos) {
    // Every address line would carry the break and SmartDNS would read garbage.
    util::logLine("[SmartDNS] 写文件失败: smartdns_ip " + util::quote(c.SmartDNSIP) + " 含换行符, 未写入");
    return;
  }
  std::string text = buildConfText(std::chrono::system_clock::now(), allowedDomains_, c.SmartDNSIP);
  auto written = util::writeFile(c.SmartDSConf, text);
  if (!written) {
    util::logLine("[SmartDNS] 写文件失败: " + written.error().message());
    return;
  }
  reloadSmartDNS();
}

void SmartDNSSync::reloadSmartDNS() {
  auto ran = util::runShell(config().SmartDSReload, reloadLimit_);
  if (ran) util::logLine("[SmartDNS] ✅ 配置已更新并 reload");
  else util::logLine("[SmartDNS] reload 失败: " + ran.error().message());
}

std::chrono::nanoseconds syncInterval(std::string_view text) {
  auto parsed = util::parseDuration(text);
  std::chrono::nanoseconds d = parsed ? *parsed : std::chrono::nanoseconds(0);
  if (d < std::chrono::seconds(1)) return std::chrono::seconds(30);
  return d;
}

namespace {

// `t` moved on by `steps` intervals, or the clock's last instant when that
// lies beyond it: an interval of centuries means no further firing, not one
// that wraps into the past.
OneSlotTicker::Clock::time_point later(OneSlotTicker::Clock::time_point t, OneSlotTicker::Clock::duration interval,
                                       OneSlotTicker::Clock::rep steps) {
  using Clock = OneSlotTicker::Clock;
  const Clock::rep room = (Clock::time_point::max() - t).count();
  if (steps > room / interval.count()) return Clock::time_point::max();
  return t + steps * interval;
}

}  // namespace

OneSlotTicker::OneSlotTicker(Clock::time_point start, Clock::duration interval)
    : interval_(std::max(interval, Clock::duration(1))) {
  next_ = later(start, interval_, 1);
}

void OneSlotTicker::take(Clock::time_point now) {
  if (now < next_) return;
  // Past the firing in the slot: skip every later one that is also due.
  auto missed = (now - next_) / interval_;
  next_ = later(next_, interval_, missed + 1);
}

void OneSlotTicker::wait() {
  wait(&Clock::now, [](Clock::time_point t) { std::this_thread::sleep_until(t); });
}

SmartDNSSync& smartDNSSync() {
  static SmartDNSSync instance(&config::cfgSnapshot, &config::publishConfig, apiDomains());
  return instance;
}

void updateSmartDNS() { smartDNSSync().updateSmartDNS(); }

void syncLoop(std::chrono::nanoseconds interval) {
  OneSlotTicker ticker(OneSlotTicker::Clock::now(),
                       std::chrono::duration_cast<OneSlotTicker::Clock::duration>(interval));
  for (;;) {
    ticker.wait();
    // Only a bug or exhausted memory throws here; the next tick tries again.
    try {
      updateSmartDNS();
    } catch (const std::exception& e) {
      util::logLine(std::string("[SmartDNS] 同步周期异常: ") + e.what());
    } catch (...) {
      util::logLine("[SmartDNS] 同步周期异常");
    }
  }
}

void startSyncLoop(std::chrono::nanoseconds interval) {
  try {
    std::thread([interval] { syncLoop(interval); }).detach();
  } catch (const std::exception& e) {
    util::logLine(std::string("[SmartDNS] 无法启动同步线程: ") + e.what());
  }
}

}  // namespace tarnwell::dnssync
