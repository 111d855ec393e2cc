/*
 * Hands the whole batch to the built-in decision routine, adding only the two reason texts and the
 * tier that a miss reports.
 */
#include "blocklist-lookup/blocklist_lookup.h"

#include "builtin_decision.h"
#include "filter_terms.h"

namespace brindlewick::blocklist_lookup {

record_batch::BatchResult process(record_batch::RecordBatch input) {
  return builtin_blocklist::decide_rows(input, {.hit_reason = "domain in blocklist",
                                                .miss_reason = "not in blocklist",
                                                .miss_tier = filter_terms::kTierBlocklist});
}

}  // namespace brindlewick::blocklist_lookup
