// The rule path's target text: parsed, its scheme lower-cased, an https
// target turned into plain http for a client that did not come over TLS,
// and serialised again. Routes make their values from it (routes.h).
#pragma once

#include "util/result.h"

#include <string>
#include <string_view>

namespace tarnwell::proxy {

struct RuleTarget {
  std::string Target;  // what the target value is parsed from
  std::string Logged;  // the same without user information
};

// Fails only when `target` does not parse as a URL at all; the message then
// names the target without anything that could be a credential.
util::Result<RuleTarget> ruleTarget(std::string_view target, bool tls);

}  // namespace tarnwell::proxy
