// Block decision: ClassificationResult rows in, BlockDecision rows out. Every filter
// category blocks whatever the confidence; the confidence only picks the reason.
#pragma once

#include "record_batch.h"

namespace brindlewick::decide_block {

record_batch::BatchResult process(record_batch::RecordBatch input);

}  // namespace brindlewick::decide_block
