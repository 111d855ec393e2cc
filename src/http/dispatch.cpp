/*
 * Settles from the head alone what can be refused early, and otherwise leaves the route and a body
 * limit in the Plan for the transport to act on. Once the body is in, the route's handler kind
 * decides how it is treated: left alone, checked as text, or parsed into a tree under a memory
 * reservation. Refusals come back as ordinary responses, while a throw becomes an empty result in
 * the guarded form.
 */
#include "http/dispatch.h"

#include <iostream>
#include <utility>
#include <variant>

#include "http/blocking_pool.h"
#include "http/json_body.h"
#include "memory_budget.h"

namespace brindlewick::http {

Plan plan_request(const RouteTable& table, Request& req, std::optional<uint64_t> content_length) {
  Plan plan;
  Match m = table.match(req.method, req.path);
  if (m.kind == MatchKind::NotFound) {
    plan.answer = Response{404, {}, {}, {}};
    return plan;
  }
  if (m.kind == MatchKind::WrongMethod) {
    plan.answer = Response{405, {}, {}, {{"Allow", std::move(m.allow)}}};
    return plan;
  }
  req.params = std::move(m.params);
  plan.route = m.route;
  if (!std::holds_alternative<RawHandler>(m.route->handler)) {  // a JSON body
    if (!is_json_content_type(req.header("content-type"))) {
      plan.answer = unsupported_type_response();
      return plan;
    }
    // A body without an announced length passes here; body_limit then has to stop it while it is
    // read.
    if (content_length && *content_length > kMaxJsonBody) {
      plan.answer = too_large_response();
      return plan;
    }
    plan.body = BodyUse::Keep;
    plan.body_limit = kMaxJsonBody;
  }
  return plan;
}

Response run_route(const Route& route, Request& req) {
  if (const auto* raw = std::get_if<RawHandler>(&route.handler)) return (*raw)(req);
  if (const auto* reader = std::get_if<JsonTextHandler>(&route.handler)) {
    // This handler gets only the request, its body still text, so no tree is reserved here.
    if (auto rejected = check_json_body(req.body)) return std::move(*rejected);
    return reader->run(req);
  }
  // The tree a body reads into can take tens of times its size: reserved before it is
  // read, held while the handler runs. The body itself is counted already (body_held).
  auto tree = memory_budget::reserve_for_request(memory_budget::tree_bytes(req.body));
  if (const auto* refused = std::get_if<memory_budget::Refusal>(&tree)) {
    if (*refused == memory_budget::Refusal::TooLarge) return too_large_response();
    return text_response(kBusyStatus, kBusyText);
  }
  auto body = read_json_body(req.body);
  if (auto* rejected = std::get_if<Response>(&body)) return std::move(*rejected);
  return std::get<JsonHandler>(route.handler)(req, std::get<nlohmann::json>(body));
}

std::optional<Response> run_route_guarded(const Route& route, Request& req) {
  try {
    return run_route(route, req);
  } catch (const std::exception& e) {
    std::cerr << "request aborted: " << req.method_text << " " << req.path << ": " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "request aborted: " << req.method_text << " " << req.path << std::endl;
  }
  // No answer is made up for an abort: the HTTP/2 side resets the stream on an empty result.
  return std::nullopt;
}

Response body_too_large() { return too_large_response(); }

}  // namespace brindlewick::http
