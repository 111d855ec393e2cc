/*
 * Pins the name resolution verdicts and shows that identifiers follow the row's place within one
 * call.
 */
#include "heal-dns/heal_dns.h"

#include <gtest/gtest.h>

#include "test_support/heal_fixture.h"

namespace brindlewick {

namespace {

using heal_fixture::Reading;

TEST(HealDns, Verdicts) {
  // 500.0 and 500.5 lie on either side of the strict limit, and an upper-case metric name matches
  // no rule.
  heal_fixture::expect_verdicts(heal_dns::process, {
      {"dns_latency_ms", 500.0, "unknown", "no_action"},
      {"dns_latency_ms", 500.5, "dns_slow", "switch_resolver"},
      {"dns_resolution", -0.0, "dns_failure", "switch_to_fallback_resolver"},
      {"dns_resolution", 0.0, "dns_failure", "switch_to_fallback_resolver"},
      {"dns_resolution", 1.0, "unknown", "no_action"},
      {"DNS_LATENCY_MS", 900.0, "unknown", "no_action"},
  });
}

TEST(HealDns, FamilyContract) { heal_fixture::expect_family_contract(heal_dns::process, "dns_latency_ms", 900.0); }

TEST(HealDns, IdentifiersCountRowsAfreshInEveryCall) {
  // One row without a matching rule, one slow and one healthy without a reading: each must take a
  // number, or the later identifiers would shift.
  const std::vector<Reading> rows = {
      {"dns_resolution", 1.0, false, "dns-01", 7},
      {"dns_latency_ms", 600.0, false, "dns-01", 7},
      {std::nullopt, std::nullopt, true, "dns-01", 7},
  };
  // The second pass would see "a4" first if the count carried over between calls.
  for (int call = 0; call < 2; ++call) {
    // Adds the pass number to any failure message, since both passes share the same assertions.
    SCOPED_TRACE(call);
    const auto out = heal_fixture::run(heal_dns::process, rows);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].action_id, "a1");
    EXPECT_EQ(out[1].action_id, "a2");
    EXPECT_EQ(out[2].action_id, "a3");
    // b3sum("a2dns-01dns_slowswitch_resolvertrue7")
    EXPECT_EQ(out[1].blake3_hash, "a137c954e2763b7426169b0279747ffb56d18a06f7e4fefcf5801d6981fab7ce");
  }
}

}  // namespace

}  // namespace brindlewick
