/*
 * Pins down set equality, where order is irrelevant but case and a trailing dot count, and the
 * initial state of the shared domain set.
 */
#include "dnssync/domain_sets.h"

#include <gtest/gtest.h>

namespace tarnwell::dnssync {
namespace {

TEST(MapsEqual, SameMembersByteForByte) {
  struct Case {
    DomainSet a, b;
    bool want;
  } cases[] = {
      {{}, {}, true},
      {{"a.com"}, {"a.com"}, true},
      {{"a.com", "b.com"}, {"b.com", "a.com"}, true},
      {{"a.com"}, {"b.com"}, false},
      {{"a.com"}, {"a.com", "b.com"}, false},
      {{"a.com", "b.com"}, {"a.com"}, false},
      {{"A.com"}, {"a.com"}, false},
      {{"a.com."}, {"a.com"}, false},
      {{}, {"a.com"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(mapsEqual(c.a, c.b), c.want);
}

// The loaded pointer is dereferenced at once, so an empty set must exist from the start, not null.
TEST(ApiDomains, StartsEmpty) { EXPECT_TRUE(apiDomains().load()->empty()); }

}  // namespace
}  // namespace tarnwell::dnssync
