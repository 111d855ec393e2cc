// Local LLM classifier: ClassificationResult rows in and out (tier "llm"). A row with a
// confidence of 0.9 or more is kept; every other row is put to the local LLM server,
// with keyword rules on the URL when the server cannot be reached or read.
#pragma once

#include "record_batch.h"

namespace brindlewick::classify_llm {

record_batch::BatchResult process(record_batch::RecordBatch input);

}  // namespace brindlewick::classify_llm
