// The transport-independent core shared by HTTP/1 and HTTP/2, in two phases: first the
// request head alone (route, method, Content-Type and announced length: answers that
// must come before the body is read), then the request with its body.
#pragma once

#include <cstdint>
#include <optional>

#include "http/router.h"
#include "http/types.h"

namespace brindlewick::http {

enum class BodyUse {
  Keep,     // read whole into Request::body, at most `body_limit` bytes (JSON routes)
  Discard,  // read and drop (GET routes, mounts)
};

struct Plan {
  std::optional<Response> answer;  // set: answer this now; the body is not read
  const Route* route = nullptr;    // else: read the body and call run_route
  BodyUse body = BodyUse::Discard;
  uint64_t body_limit = 0;
};

// Phase one. Fills req.params from the match. `content_length` is the announced length.
Plan plan_request(const RouteTable& table, Request& req, std::optional<uint64_t> content_length);

// Phase two: the JSON body extraction (for JSON routes) and the handler. Runs where
// route.run says; may block for Run::Blocking routes. Exceptions from handlers pass
// through to the transport, which ends only that connection or stream.
Response run_route(const Route& route, Request& req);

// run_route with any exception caught and reported on standard error; nothing means the
// request's work aborted and only its connection or stream is to end.
std::optional<Response> run_route_guarded(const Route& route, Request& req);

// The 413 answer for a body that grew past its limit while being read (chunked, HTTP/2).
Response body_too_large();

}  // namespace brindlewick::http
