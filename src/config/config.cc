#include "config/config.h"

#include "util/file.h"
#include "util/published.h"

namespace tarnwell::config {
namespace {

util::Published<Config>& current() {
  static util::Published<Config> published;
  return published;
}

}  // namespace

std::shared_ptr<const Config> cfgSnapshot() { return current().load(); }

const Config& cfg() { return *current().load(); }

void publishConfig(std::shared_ptr<const Config> c) { current().store(std::move(c)); }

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
