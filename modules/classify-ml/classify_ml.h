// ML classifier: ClassificationResult rows in and out (tier "ml"). An earlier verdict is
// carried forward with its confidence scaled by 0.95; without one, a hash of the URL's
// host picks one of 17 buckets, five of which carry a category.
#pragma once

#include "batch.h"

namespace classify_ml {

rb::BatchResult process(rb::RecordBatch input);

}  // namespace classify_ml
