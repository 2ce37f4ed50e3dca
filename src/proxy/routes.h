// The routing table the request path reads: the published configuration's
// rules with each target parsed once, for TLS and for plain clients, when
// the configuration is published. Made whole and replaced whole, never
// changed; a request holds the one it started with.
#pragma once

#include "config/config.h"
#include "dnssync/domain_sets.h"
#include "proxy/target.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::proxy {

// One target text as one kind of client meets it.
struct RoutedTarget {
  // What the rule line names the target by (without user information);
  // none when the text does not parse as a URL at all, which is refused
  // without that line.
  std::optional<std::string> Logged;
  util::Result<Target> Value;  // what forwarding gets, or why it cannot forward
};

// The text as rule_target.h turns it for a client over TLS or plain.
RoutedTarget routedTarget(std::string_view text, bool tls);

struct Route {
  RoutedTarget ForTls;
  RoutedTarget ForPlain;
  const RoutedTarget& forClient(bool tls) const { return tls ? ForTls : ForPlain; }
};

class Routes {
 public:
  explicit Routes(std::shared_ptr<const config::Config> config);

  // The route for a normalised host by the rules and the API set
  // (match_rule.h); null when no target applies, which is DIRECT mode.
  const Route* match(std::string_view host, const dnssync::DomainSet& api) const;

 private:
  std::shared_ptr<const config::Config> config_;
  std::vector<std::optional<Route>> rules_;  // one per rule; none where its target is empty
  std::optional<Route> fallback_;            // none: no fallback target
};

// Makes the table now and has it follow every configuration published from
// here on (the first currentRoutes() would otherwise do it).
void followConfigRoutes();

// The table of the configuration published last. While none has been
// published since this thread's last read, a read takes no lock.
std::shared_ptr<const Routes> currentRoutes();

}  // namespace tarnwell::proxy
