#include "decide-realtime-unknown/decide_realtime_unknown.h"

#include "builtin_decision.h"
#include "filter_terms.h"

namespace brindlewick::decide_realtime_unknown {

// A miss has no category in its digest, so both built-in lookups digest a row alike.
record_batch::BatchResult process(record_batch::RecordBatch input) {
  return builtin_blocklist::decide_rows(input, {.hit_reason = "domain_in_blocklist",
                                                .miss_reason = "unknown_url_pending_classification",
                                                .miss_tier = filter_terms::kTierPending});
}

}  // namespace brindlewick::decide_realtime_unknown
