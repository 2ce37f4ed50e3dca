#include "dnssync/domain_sets.h"

namespace tarnwell::dnssync {

bool mapsEqual(const DomainSet& a, const DomainSet& b) {
  if (a.size() != b.size()) return false;
  for (const std::string& name : a)
    if (!b.contains(name)) return false;
  return true;
}

util::Published<DomainSet>& apiDomains() {
  static util::Published<DomainSet> instance;
  return instance;
}

const DomainSet& currentApiDomains() {
  thread_local util::Published<DomainSet>::Reader reader;
  return *reader.get(apiDomains());
}

}  // namespace tarnwell::dnssync
