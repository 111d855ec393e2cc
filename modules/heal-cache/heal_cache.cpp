#include "heal-cache/heal_cache.h"

#include "heal_verdict.h"

namespace brindlewick::heal_cache {

namespace {

using heal_family::Compare;
using heal_family::HealRule;

constexpr heal_family::RuleTable kRules{
    HealRule{"hit_rate", Compare::Less, 0.1, "cache_stale", "clear_and_rebuild_cache"},
    HealRule{"size_mb", Compare::Greater, 1024.0, "cache_oversized", "evict_lru_entries"},
};

}  // namespace

record_batch::BatchResult process(record_batch::RecordBatch input) { return heal_family::process_readings(input, kRules, heal_family::digest_ids); }

}  // namespace brindlewick::heal_cache
