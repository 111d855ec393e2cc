// Dashboard overview stub: an "endpoint" key/value row in, two rows out: a status code
// text ("status") and a fixed JSON response for that endpoint ("response"), or "404"
// with a not-found body. The code is data: the HTTP status of the route stays 200.
#pragma once

#include <string_view>

#include "record_batch.h"

namespace brindlewick::dash_api {

struct StubAnswer {
  std::string_view status;
  std::string_view response;
};

// The endpoint matched exactly against the whole text.
StubAnswer answer_for(std::string_view endpoint);

record_batch::BatchResult process(record_batch::RecordBatch input);

}  // namespace brindlewick::dash_api
