// Rule matching: the target URL text for a request's host name.
#pragma once

#include "config/config.h"
#include "dnssync/domain_sets.h"

#include <string>
#include <string_view>

namespace tarnwell::proxy {

// The Host value cut at its first colon and trimmed of Unicode White_Space
// at both ends.
std::string_view normalizeHost(std::string_view hostValue);

// The target for `host` from the given rules, fallbacks and API set: the
// first matching wildcard rule, then API set membership, then the first
// exact rule with the same host, then the fallback target. Empty: none.
std::string matchRuleIn(std::string_view host, const config::Config& c, const dnssync::DomainSet& api);

// matchRuleIn over the given configuration and the current `apiDomains`
// snapshot; a request passes the configuration snapshot it holds.
std::string matchRule(std::string_view host, const config::Config& c);

// The same over the current configuration snapshot.
std::string matchRule(std::string_view host);

}  // namespace tarnwell::proxy
