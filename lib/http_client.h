// Outbound HTTP on libcurl: one new handle per call, a per-call time limit, http and
// https only (also for redirects), the proxy variables honoured in both cases of their
// names, the body read as text. Blocking: call it off the server's I/O threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "memory_budget.h"

namespace brindlewick::http_client {

// curl_global_init, once per process; call before any thread makes a request.
void global_init();

inline constexpr size_t kDefaultMaxBody = 16u * 1024 * 1024;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Content-Type", "application/json"}
  std::string body;
  std::optional<std::string> bearer_token;
  std::chrono::milliseconds timeout{30000};
  bool follow_redirects = false;
  // A redirect may not lead from a public address to a loopback, private or link-local
  // one (see redirect_guard.h). For fetching what a remote site names.
  bool refuse_private_redirects = false;
  // A larger answer body (as received, before charset conversion) is a Read failure.
  size_t max_body_bytes = kDefaultMaxBody;
  // The answer body (and its conversion to UTF-8) counts against the server's memory
  // budget as it is read; a part that does not fit ends the call as a Busy failure. For
  // bodies from peers that may send large answers at will (crawled sites, the local LLM).
  bool count_body = false;
  // When set (the caller's client has gone), the call is not made, or an ongoing
  // transfer is abandoned within about a second.
  const std::atomic<bool>* cancelled = nullptr;
};

struct Response {
  long status = 0;
  std::string content_type;
  std::string body;  // text in the answer's charset converted to UTF-8
  // With Request::count_body, the budget's hold on the body: keep it while the body lives.
  memory_budget::GrowingReservation body_hold{};
};

enum class FailureKind {
  Timeout,     // the time limit passed
  Connect,     // the server could not be reached (refused, unresolved host)
  BadUrl,      // not an http or https URL, or malformed
  Read,        // the answer could not be read (reset, over max_body_bytes, bad encoding)
  Other,
  Cancelled,   // abandoned through Request::cancelled
  Busy,        // the body did not fit in the memory budget (Request::count_body); the budget reported it
};

struct Failure {
  FailureKind kind = FailureKind::Other;
  std::string message;
  // The final status line and headers had arrived: the failure lies in the body.
  bool headers_received = false;
};

using Outcome = std::variant<Response, Failure>;

Outcome perform(const Request& request);

// perform() as though the URL asked for had led to a public address, so that tests on
// loopback can see redirects refused.
Outcome perform_after_public_first_hop(const Request& request);

}  // namespace brindlewick::http_client
