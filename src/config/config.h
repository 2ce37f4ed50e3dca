// The configuration record, read once at start-up and published as an
// immutable snapshot: readers never see it change under them.
#pragma once

#include "util/result.h"

#include <memory>
#include <string>
#include <vector>

namespace tarnwell::config {

struct Rule {
  std::string Host;    // "host": a name, or "*." + suffix for a wildcard rule
  std::string Target;  // "target": a URL; empty means the fallbacks apply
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

// The current snapshot. Set by start-up before any other thread exists.
std::shared_ptr<const Config> cfgSnapshot();
// Shorthand for the current snapshot; valid while no later snapshot replaces
// it, which nothing does after start-up.
const Config& cfg();
void publishConfig(std::shared_ptr<const Config> c);

// Decodes a JSON document onto `into` by the configuration's decoding rules.
// On failure `into` may be partly written; callers decode onto a copy.
util::Result<void> decodeConfig(std::string_view json, Config& into);

// Reads the file at `path` and decodes it onto a copy of the current
// snapshot, publishing the result on success.
util::Result<void> loadConfig(const std::string& path);

}  // namespace tarnwell::config
