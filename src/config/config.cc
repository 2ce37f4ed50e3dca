#include "config/config.h"

#include "util/file.h"
#include "util/published.h"

#include <mutex>
#include <vector>

namespace tarnwell::config {
namespace {

using Follower = std::function<void(const std::shared_ptr<const Config>&)>;

util::Published<Config>& current() {
  static util::Published<Config> published;
  return published;
}

// Publishing and its followers, one publisher at a time: each follower sees
// every snapshot, in order, and the last one it sees is the current one.
struct Followers {
  std::mutex Mu;
  std::vector<Follower> List;
};
Followers& followers() {
  static Followers f;
  return f;
}

}  // namespace

std::shared_ptr<const Config> cfgSnapshot() { return current().load(); }

const Config& cfg() { return *current().load(); }

void publishConfig(std::shared_ptr<const Config> c) {
  Followers& f = followers();
  std::lock_guard lock(f.Mu);
  current().store(c);
  for (const Follower& follow : f.List) follow(c);
}

void followConfig(Follower follow) {
  Followers& f = followers();
  std::lock_guard lock(f.Mu);
  follow(current().load());
  f.List.push_back(std::move(follow));
}

util::Result<void> loadConfig(const std::string& path) {
  auto bytes = util::readFile(path);
  if (!bytes) return bytes.error();
  // Decoded onto a copy: a document that fails halfway leaves the current
  // configuration as it was.
  auto next = std::make_shared<Config>(*cfgSnapshot());
  if (auto r = decodeConfig(*bytes, *next); !r) return r.error();
  publishConfig(std::move(next));
  return {};
}

util::Result<Config> readConfigFile(const std::string& path) {
  auto bytes = util::readFile(path);
  if (!bytes) return bytes.error();
  Config fresh;
  fresh.ConfigFile = path;
  if (auto r = decodeConfig(*bytes, fresh); !r) return r.error();
  return fresh;
}

LiveUpdate liveUpdate(const Config& running, const Config& reread) {
  struct Held {
    const char* key;
    std::string Config::*member;
  };
  static constexpr Held kHeld[] = {
      {"cert", &Config::Cert},
      {"key", &Config::Key},
      {"smartdns_ip", &Config::SmartDNSIP},
      {"smartdns_conf", &Config::SmartDSConf},
      {"smartdns_reload", &Config::SmartDSReload},
      {"interval", &Config::Interval},
  };
  LiveUpdate out;
  for (const Held& h : kHeld)
    if (running.*h.member != reread.*h.member) out.RestartNeeded.emplace_back(h.key);
  if (running.Rules == reread.Rules && running.VorlaAPITarget == reread.VorlaAPITarget &&
      running.Proxy == reread.Proxy && running.VorlaAPI == reread.VorlaAPI)
    return out;
  auto next = std::make_shared<Config>(running);
  next->Rules = reread.Rules;
  next->VorlaAPITarget = reread.VorlaAPITarget;
  next->Proxy = reread.Proxy;
  next->VorlaAPI = reread.VorlaAPI;
  out.Next = std::move(next);
  return out;
}

}  // namespace tarnwell::config
