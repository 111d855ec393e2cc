// HTTPS inspection: inspected requests (request_id, url, timestamp_ns) in, one stub
// DocumentRecord per request out, made from the URL's host alone. Nothing is fetched.
#pragma once

#include "batch.h"

namespace net_https_inspect {

rb::BatchResult process(rb::RecordBatch input);

}  // namespace net_https_inspect
