/*
 * Sends a prompt to the model server and sorts what comes back into a reply text, JSON without
 * one, or a kind of failure. generate() makes the call through a lane shared by the whole process,
 * then reserves memory for the answer's tree before parsing it. read_answer() repeats
 * reserve-then-parse on the reply text, because the model's own JSON arrives as a string inside
 * the server's JSON. A tree that is handed out takes its reservation along.
 */
#include "local_llm.h"

#include <cstddef>
#include <cstdint>

#include "call_gate.h"
#include "cancellation.h"
#include "failure_log.h"
#include "http_client.h"
#include "json_read.h"
#include "json_write.h"
#include "test_timeouts.h"

namespace brindlewick::local_llm {

namespace {

// An answer is a few kilobytes in practice; anything much larger is no answer.
constexpr size_t kMaxAnswerBytes = 1024 * 1024;

}  // namespace

std::string request_body(std::string_view prompt) {
  nlohmann::json body = nlohmann::json::object();
  body["model"] = kModel;
  body["prompt"] = std::string(prompt);
  body["stream"] = false;
  return json_write::to_json(body);
}

std::optional<nlohmann::json> parse_json_text(std::string_view text) {
  json_read::WholeOptions options;
  options.skip_byte_order_mark = false;   // a text starting with one is not JSON
  options.negative_zero_is_float = true;  // "-0" is negative zero
  return json_read::parse_whole(text, options);
}

// For {"response":"ok"} the estimate is 388 bytes: 64 for two slots, 64 for the object, 96 for the
// member, 144 for two strings and 20 for twice their 10 bytes. That is under
// kRequestUntrackedBelow, so the reservation comes back empty and counts nothing; an empty one is
// still a success.
std::variant<memory_budget::Reservation, memory_budget::Refusal> reserve_tree(std::string_view text) {
  return memory_budget::reserve_for_request(memory_budget::tree_bytes(text));
}

std::chrono::milliseconds default_time_limit() {
  // Initialised on the first call only, so a later change of the override has no effect in a
  // running process.
  static const std::chrono::milliseconds limit = test_timeouts::override_ms().value_or(kTimeLimit);
  return limit;
}

namespace {

constexpr std::string_view kSource = "local LLM";

void report_failure(std::string_view kind, std::string_view message) { failure_log::report(kSource, kind, message); }

// One gate for every caller, built at first use; a gate per call would limit nothing.
call_gate::Gate& lane() {
  static call_gate::Gate gate(kLaneSlots, kLaneWaiting);
  return gate;
}

void report_transport_failure(const http_client::Failure& failure) {
  switch (failure.kind) {
    case http_client::FailureKind::Cancelled:
      return;  // the client went away; the server did nothing wrong
    case http_client::FailureKind::Busy:
      return;  // the memory budget has reported it
    case http_client::FailureKind::Timeout:
      return report_failure("timeout", failure.message);
    case http_client::FailureKind::Read:
      return report_failure("unreadable", failure.message);
    default:
      return report_failure("unreachable", failure.message);
  }
}

// The call through the lane; transport failures are reported here, failures of the
// answer's content by the callers.
http_client::Outcome post_generate(std::string_view prompt, const Endpoint& endpoint) {
  const cancellation::Flag* cancelled = cancellation::current();
  // Tested before the lane, so that a call nobody waits for takes neither a slot nor a waiting
  // place. The same flag then goes to the wait and to the request, which covers a client that
  // leaves later.
  if (cancellation::requested()) return http_client::Failure{http_client::FailureKind::Cancelled, "the client has gone"};
  // This local has to live until perform() has returned, since nothing else here holds the place
  // in the lane.
  auto entered = lane().enter(kLaneWait, cancelled);
  if (const auto* refusal = std::get_if<call_gate::Refusal>(&entered)) {
    if (*refusal == call_gate::Refusal::Cancelled)
      return http_client::Failure{http_client::FailureKind::Cancelled, "the client has gone"};
    // Reported on the spot because this return bypasses report_transport_failure(). The kind Other
    // then becomes Unreachable in generate().
    report_failure("busy", "too many calls in progress; the fallback answers");
    return http_client::Failure{http_client::FailureKind::Other, "too many calls in progress"};
  }
  http_client::Request request;
  request.method = "POST";
  request.url = endpoint.url;
  request.headers = {{"Content-Type", "application/json"}};  // http_client drops "Expect:" itself
  request.body = request_body(prompt);
  request.timeout = endpoint.time_limit;
  request.max_body_bytes = kMaxAnswerBytes;
  request.count_body = true;
  request.cancelled = cancelled;
  http_client::Outcome outcome = http_client::perform(request);
  if (const auto* failure = std::get_if<http_client::Failure>(&outcome)) report_transport_failure(*failure);
  return outcome;
}

}  // namespace

Outcome generate(std::string_view prompt, const Endpoint& endpoint) {
  http_client::Outcome outcome = post_generate(prompt, endpoint);
  if (auto* failure = std::get_if<http_client::Failure>(&outcome)) {
    // Must come before the time-out test: if the headers arrive after one second and the body then
    // stalls until the limit, the result is Unreadable, not TimedOut. Before the headers, every
    // kind except Timeout, cancellation included, ends as Unreachable.
    if (failure->headers_received) return Failure{FailureKind::Unreadable, std::move(failure->message)};
    if (failure->kind == http_client::FailureKind::Timeout)
      return Failure{FailureKind::TimedOut, std::move(failure->message)};
    return Failure{FailureKind::Unreachable, std::move(failure->message)};
  }
  const std::string& body = std::get<http_client::Response>(outcome).body;
  // The tree takes tens of times the answer's size; it is reserved before it is built.
  auto held = reserve_tree(body);
  if (const auto* why = std::get_if<memory_budget::Refusal>(&held)) {
    // A busy refusal was already reported inside reserve_for_request(), a too large one was not,
    // so only the latter is reported here.
    if (*why == memory_budget::Refusal::TooLarge) report_failure("unreadable", "answer too large to read");
    return Failure{FailureKind::Unreadable, "no memory to read the answer now"};
  }
  auto answer = parse_json_text(body);
  if (!answer) {
    report_failure("unreadable", "answer is not JSON");
    return Failure{FailureKind::Unreadable, "answer is not JSON"};
  }
  // The text is copied out, so the tree can go on return. Locals are destroyed in reverse order:
  // the tree is freed first, and only then does the reservation give its bytes back.
  if (auto response = json_read::string_member(*answer, "response")) return Reply{std::string(*response)};
  report_failure("unreadable", "answer has no string \"response\"");
  // The reservation moves out with the tree, so its bytes stay counted for as long as the caller
  // keeps the result.
  return NoResponse{std::move(*answer), std::get<memory_budget::Reservation>(std::move(held))};
}

// The view refers to text inside this Answer and must not outlive it.
std::optional<std::string_view> Answer::field(std::string_view name) const {
  return json_read::string_member(value, name);
}

Consulted read_answer(const Outcome& outcome) {
  if (const auto* failure = std::get_if<Failure>(&outcome)) return failure->kind;
  const auto* reply = std::get_if<Reply>(&outcome);
  if (reply == nullptr) return FailureKind::Unreadable;  // reported by generate
  auto held = reserve_tree(reply->response);
  if (const auto* why = std::get_if<memory_budget::Refusal>(&held)) {
    if (*why == memory_budget::Refusal::TooLarge) report_failure("unreadable", "\"response\" too large to read");
    return FailureKind::Unreadable;
  }
  // A reply text of {"a":"b"} gives an object whose fields can be read, and a bare word such as
  // yes is Unreadable. The same word in quotation marks is valid JSON, so it gives an Answer on
  // which field() finds nothing.
  auto value = parse_json_text(reply->response);
  if (!value) {
    report_failure("unreadable", "\"response\" is not one JSON value");
    return FailureKind::Unreadable;
  }
  return Answer{std::move(*value), std::get<memory_budget::Reservation>(std::move(held))};
}

}  // namespace brindlewick::local_llm
