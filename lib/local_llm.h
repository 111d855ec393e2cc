// Client of the local LLM server's generate endpoint: POST {"model","prompt","stream"}
// as JSON, read the member "response" of the JSON answer. One new HTTP client per call;
// the HTTP status is not inspected. Blocking: call it off the server's I/O threads.
// Used by the LLM classifier and the ticket and unblock-review modules.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "memory_budget.h"

namespace brindlewick::local_llm {

inline constexpr std::string_view kModel = "nemotron-3-nano";
inline constexpr std::string_view kGenerateUrl = "http://127.0.0.1:11434/api/generate";
inline constexpr std::chrono::milliseconds kTimeLimit{120000};

// kTimeLimit, or, when the test-only environment variable BRINDLEWICK_TEST_TIMEOUTS
// holds a number of milliseconds, that (so black-box tests see a hung server fail fast).
std::chrono::milliseconds default_time_limit();

// Where to send and how long to wait; tests point it at a fake server.
struct Endpoint {
  std::string url{kGenerateUrl};
  std::chrono::milliseconds time_limit = default_time_limit();
};

// A local LLM server answers only a few prompts at once, and each may take minutes:
// at most kLaneSlots calls are made at once in this process, at most kLaneWaiting more
// wait for a slot, each for at most kLaneWait. A call refused there fails like an
// unreachable server (the callers' fallbacks apply), so slow answers hold a bounded
// number of threads. A call whose client has gone (see cancellation.h) is not made, and
// one under way is abandoned.
inline constexpr size_t kLaneSlots = 8;
inline constexpr size_t kLaneWaiting = 32;
inline constexpr std::chrono::milliseconds kLaneWait{5000};

// The answer held a string member "response": the model's answer text.
struct Reply {
  std::string response;
};

// The answer was JSON but had no string member "response" (also when not an object).
struct NoResponse {
  nlohmann::json answer;
  memory_budget::Reservation tree_hold;  // the answer's part of the memory budget
};

// Where a call failed. Once the status and headers are in, any failure (a time-out
// included) is one of reading the body.
enum class FailureKind {
  TimedOut,     // the time limit ran out before the status and headers came
  Unreachable,  // nothing answered: refused, reset, no client, too many calls, and the like
  Unreadable,   // the body failed to arrive or is not JSON
};

struct Failure {
  FailureKind kind = FailureKind::Unreachable;
  std::string message;
};

using Outcome = std::variant<Reply, NoResponse, Failure>;

// The request body: {"model":"nemotron-3-nano","prompt":...,"stream":false}, compact.
std::string request_body(std::string_view prompt);

// One blocking call; never throws, the HTTP status is not looked at. Every failure is
// also reported on standard error (failure_log). The answer's body and its tree count
// against the server's memory budget as they are read; an answer that does not fit now
// is Unreadable (the budget reports it).
Outcome generate(std::string_view prompt, const Endpoint& endpoint = {});

// How the ticket and unblock-review modules read an outcome: the "response" text as one
// JSON value, or the kind of failure, which each module maps onto its own values.
struct Answer {
  nlohmann::json value;  // the "response" text read as one JSON value (any kind)
  memory_budget::Reservation tree_hold;  // the value's part of the memory budget
  // A field is present only when the value is an object whose member of exactly this
  // name is a JSON string; the string is taken as it is ("" counts as present).
  std::optional<std::string_view> field(std::string_view name) const;
};
using Consulted = std::variant<Answer, FailureKind>;

// A Reply whose text is exactly one JSON value is an Answer; a NoResponse, a text that is
// not one JSON value (reported on standard error), and one whose tree the memory budget
// cannot hold now (reported by the budget), are Unreadable.
Consulted read_answer(const Outcome& outcome);

// Reads a text that must be exactly one JSON value, white space around it allowed
// (no byte-order mark, no trailing text, nesting at most 128 deep, "-0" the double
// -0.0): json_read::parse_whole with those options. Callers use it on the "response"
// text as well as on the answer body, which is read only up to 1 MiB.
std::optional<nlohmann::json> parse_json_text(std::string_view text);

// The memory budget's reservation for the tree of `text`, taken before it is parsed (see
// memory_budget::reserve_for_request; a busy refusal is reported there).
std::variant<memory_budget::Reservation, memory_budget::Refusal> reserve_tree(std::string_view text);

}  // namespace brindlewick::local_llm
