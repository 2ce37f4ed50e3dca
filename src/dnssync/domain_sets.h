// Domain sets: host names compared byte for byte, each present once.
#pragma once

#include "util/published.h"

#include <string>
#include <unordered_set>

namespace tarnwell::dnssync {

using DomainSet = std::unordered_set<std::string>;

// Same size and every member of a in b.
bool mapsEqual(const DomainSet& a, const DomainSet& b);

// The API domain set, replaced whole by the synchronisation cycle and read by
// request threads through rule matching.
util::Published<DomainSet>& apiDomains();

}  // namespace tarnwell::dnssync
