#include "decide-realtime-unknown/decide_realtime_unknown.h"

#include "builtin_decision.h"
#include "stage.h"

namespace decide_realtime_unknown {

// A miss has no category in its digest, so both built-in lookups digest a row alike.
rb::BatchResult process(rb::RecordBatch input) {
  return builtin_blocklist::decide_rows(input, {.hit_reason = "domain_in_blocklist",
                                                .miss_reason = "unknown_url_pending_classification",
                                                .miss_tier = stage::kTierPending});
}

}  // namespace decide_realtime_unknown
