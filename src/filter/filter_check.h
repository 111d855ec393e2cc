// POST /api/v1/filter/check: reads the request record and answers the URL check's
// verdict. Blocking (database, local LLM): register it to run off the I/O threads, as a
// JsonTextHandler: the record reader is the only reader of the body.
#pragma once

#include "http/types.h"

namespace brindlewick::url_check {

http::Response filter_check(const http::Request& request);

}  // namespace brindlewick::url_check
