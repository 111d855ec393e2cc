// Keyword classifier: UrlRequest rows in, ClassificationResult rows out (tier "keyword").
// The host and the URL are matched against 17 case-insensitive patterns, one per filter
// category; the lowest-numbered matching pattern wins.
#pragma once

#include "batch.h"

namespace classify_keyword {

rb::BatchResult process(rb::RecordBatch input);

}  // namespace classify_keyword
