// The configuration record, read at start-up and again when the file
// changes, each time published as an immutable snapshot: readers never see
// one change under them.
#pragma once

#include "util/result.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarnwell::config {

struct Rule {
  std::string Host;    // "host": a name, or "*." + suffix for a wildcard rule
  std::string Target;  // "target": a URL; empty means the fallbacks apply
  bool operator==(const Rule&) const = default;
};

struct Config {
  std::string VorlaAPI;        // "vorla_api": stored, read by nothing
  std::string VorlaAPITarget;  // "vorla_api_target": first fallback target
  std::string ConfigFile;      // the -config path; never decoded from the file
  std::vector<Rule> Rules;     // "rules", in file order
  std::string Proxy;           // "proxy": second fallback target
  std::string Cert;            // "cert": PEM certificate path
  std::string Key;             // "key": PEM private key path
  std::string SmartDNSIP;      // "smartdns_ip"
  std::string SmartDSConf;     // "smartdns_conf"
  std::string SmartDSReload;   // "smartdns_reload"
  std::string Interval;        // "interval": duration text
};

// The current snapshot: what a reader holds for as long as it uses it.
std::shared_ptr<const Config> cfgSnapshot();
// A reference into the current snapshot, for start-up only: once the
// synchronisation task runs, a re-read configuration may replace (and free)
// the snapshot it points into.
const Config& cfg();
void publishConfig(std::shared_ptr<const Config> c);
// Calls `follow` with the current snapshot now and with each one published
// from then on, on the publishing thread, in the order they are published:
// how a view made from the configuration (the proxy's routing table) keeps
// up with it without this module knowing of it.
void followConfig(std::function<void(const std::shared_ptr<const Config>&)> follow);

// Decodes a JSON document onto `into` by the configuration's decoding rules.
// On failure `into` may be partly written; callers decode onto a copy.
util::Result<void> decodeConfig(std::string_view json, Config& into);

// Reads the file at `path` and decodes it onto a copy of the current
// snapshot, publishing the result on success.
util::Result<void> loadConfig(const std::string& path);

// Reads the file at `path` and decodes it onto a fresh Config that carries
// only ConfigFile = `path`: keys the file no longer has are empty, and no
// rule keeps anything of an earlier one.
util::Result<Config> readConfigFile(const std::string& path);

// What a running service takes from a re-read file. The rules and the
// fallback targets change at once; the listeners, the SmartDNS file's
// settings and the interval were set up at start and keep their values.
struct LiveUpdate {
  std::shared_ptr<const Config> Next;      // the running one with the new rules; null when they are the same
  std::vector<std::string> RestartNeeded;  // keys whose new values wait for a restart, in file-key form
};
LiveUpdate liveUpdate(const Config& running, const Config& reread);

}  // namespace tarnwell::config
