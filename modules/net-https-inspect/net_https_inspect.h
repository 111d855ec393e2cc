// HTTPS inspection: inspected requests (request_id, url, timestamp_ns) in, one stub
// DocumentRecord per request out, made from the URL's host alone. Nothing is fetched.
#pragma once

#include "record_batch.h"

namespace brindlewick::net_https_inspect {

record_batch::BatchResult process(record_batch::RecordBatch input);

}  // namespace brindlewick::net_https_inspect
