#include "heal-cache/heal_cache.h"

#include "heal_verdict.h"

namespace heal_cache {

namespace {

using heal::Compare;
using heal::HealRule;

constexpr heal::RuleTable kRules{
    HealRule{"hit_rate", Compare::Less, 0.1, "cache_stale", "clear_and_rebuild_cache"},
    HealRule{"size_mb", Compare::Greater, 1024.0, "cache_oversized", "evict_lru_entries"},
};

}  // namespace

rb::BatchResult process(rb::RecordBatch input) { return heal::process_readings(input, kRules, heal::digest_ids); }

}  // namespace heal_cache
