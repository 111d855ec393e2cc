/*
 * Supplies the cache's two rules and the digest-based identifiers to the shared heal_verdict row
 * processing.
 */
#include "heal-cache/heal_cache.h"

#include "heal_verdict.h"

namespace brindlewick::heal_cache {

namespace {

using heal_verdict::Compare;
using heal_verdict::HealRule;

// Both limits are exclusive: a hit_rate of 0.1 or a size_mb of 1024 matches nothing.
constexpr heal_verdict::RuleTable kRules{
    HealRule{"hit_rate", Compare::Less, 0.1, "cache_stale", "clear_and_rebuild_cache"},
    HealRule{"size_mb", Compare::Greater, 1024.0, "cache_oversized", "evict_lru_entries"},
};

}  // namespace

record_batch::BatchResult process(record_batch::RecordBatch input) { return heal_verdict::process_readings(input, kRules, heal_verdict::digest_ids); }

}  // namespace brindlewick::heal_cache
