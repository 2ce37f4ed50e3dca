// Rule matching: which target a request's host name goes to.
#pragma once

#include "config/config.h"
#include "dnssync/domain_sets.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwell::proxy {

// The Host value cut at its first colon and trimmed of Unicode White_Space
// at both ends.
std::string_view normalizeHost(std::string_view hostValue);

// Which target applies to the normalised `host`: the first matching
// wildcard rule, then API set membership, then the first exact rule with
// the same host, then the fallback target. The index of the rule whose
// (non-empty) target applies, or c.Rules.size() for the fallback.
std::size_t chooseRule(std::string_view host, const config::Config& c, const dnssync::DomainSet& api);

// vorla_api_target, else proxy; empty: none (DIRECT mode).
const std::string& fallbackTarget(const config::Config& c);

}  // namespace tarnwell::proxy
