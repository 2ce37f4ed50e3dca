// Domain sets: host names compared byte for byte, each present once.
#pragma once

#include "util/published.h"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tarnwell::dnssync {

// Transparent hashing lets lookups take a string_view without a copy.
struct DomainHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using DomainSet = std::unordered_set<std::string, DomainHash, std::equal_to<>>;

// Same size and every member of a in b.
bool mapsEqual(const DomainSet& a, const DomainSet& b);

// The API domain set, replaced whole by the synchronisation cycle and read by
// request threads through rule matching.
util::Published<DomainSet>& apiDomains();

// The current API set as this thread last read it, read again only when a
// newer one has been published (no lock otherwise); valid until this
// thread's next call.
const DomainSet& currentApiDomains();

}  // namespace tarnwell::dnssync
