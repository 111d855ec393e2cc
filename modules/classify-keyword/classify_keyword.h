// Keyword classifier: UrlRequest rows in, ClassificationResult rows out (tier "keyword").
// The host and the URL are matched against 17 case-insensitive patterns, one per filter
// category; the lowest-numbered matching pattern wins.
#pragma once

#include "record_batch.h"

namespace brindlewick::classify_keyword {

record_batch::BatchResult process(record_batch::RecordBatch input);

}  // namespace brindlewick::classify_keyword
