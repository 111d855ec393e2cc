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
};

enum class FailureKind {
  Timeout,      // the time limit passed
  Unreachable,  // the request could not be sent (refused, bad address, other transport failure)
  Unreadable,   // the answer could not be read, or its body is not JSON
};

struct Failure {
  FailureKind kind = FailureKind::Unreachable;
  std::string message;
};

using Outcome = std::variant<Reply, NoResponse, Failure>;

// The request body: {"model":"nemotron-3-nano","prompt":...,"stream":false}, compact.
std::string request_body(std::string_view prompt);

// One call; never throws. Every failure is also reported on standard error (failure_log).
Outcome generate(std::string_view prompt, const Endpoint& endpoint = {});

// The consultation of the ticket and unblock-review modules: one prompt in, one
// outcome out, never a failure. A module maps the four kinds onto its own values.
struct Answer {
  nlohmann::json value;  // the "response" text read as one JSON value (any kind)
  // A field is present only when the value is an object whose member of exactly this
  // name is a JSON string; the string is taken as it is ("" counts as present).
  std::optional<std::string_view> field(std::string_view name) const;
};
struct TimedOut {};     // the time limit ran out before the status and headers came
struct Unreachable {};  // nothing answered: refused, reset, no client, and the like
struct Unreadable {};   // the body failed to arrive, is not JSON, lacks a string
                        // "response", or that text is not exactly one JSON value
using LlmOutcome = std::variant<Answer, TimedOut, Unreachable, Unreadable>;

// One blocking call; the HTTP status is not looked at.
LlmOutcome consult_local_llm(std::string_view prompt, const Endpoint& endpoint = {});

// Reads a text that must be exactly one JSON value, white space around it allowed
// (no byte-order mark, no trailing text, nesting at most 128 deep, "-0" the double
// -0.0): json_read::parse_whole with those options. Callers use it on the "response"
// text as well as on the answer body, which is read only up to 1 MiB.
std::optional<nlohmann::json> parse_json_text(std::string_view text);

}  // namespace brindlewick::local_llm
