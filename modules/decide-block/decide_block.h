// Block decision: ClassificationResult rows in, BlockDecision rows out. Every filter
// category blocks whatever the confidence; the confidence only picks the reason.
#pragma once

#include "batch.h"

namespace decide_block {

rb::BatchResult process(rb::RecordBatch input);

}  // namespace decide_block
