#include "blocklist-lookup/blocklist_lookup.h"

#include "builtin_decision.h"
#include "stage.h"

namespace blocklist_lookup {

rb::BatchResult process(rb::RecordBatch input) {
  return builtin_blocklist::decide_rows(input, {.hit_reason = "domain in blocklist",
                                                .miss_reason = "not in blocklist",
                                                .miss_tier = stage::kTierBlocklist});
}

}  // namespace blocklist_lookup
