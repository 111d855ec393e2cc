// ML classifier: ClassificationResult rows in and out (tier "ml"). An earlier verdict is
// carried forward with its confidence scaled by 0.95; without one, a hash of the URL's
// host picks one of 17 buckets, five of which carry a category.
#pragma once

#include "record_batch.h"

namespace brindlewick::classify_ml {

record_batch::BatchResult process(record_batch::RecordBatch input);

}  // namespace brindlewick::classify_ml
