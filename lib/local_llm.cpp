#include "local_llm.h"

#include <cstddef>

#include "http_client.h"
#include "json_read.h"
#include "json_write.h"

namespace local_llm {

namespace {

// An answer is a few kilobytes in practice; anything much larger is no answer.
constexpr size_t kMaxAnswerBytes = 1024 * 1024;

}  // namespace

std::string request_body(std::string_view prompt) {
  nlohmann::json body = nlohmann::json::object();
  body["model"] = kModel;
  body["prompt"] = std::string(prompt);
  body["stream"] = false;
  return json_text::to_json(body);
}

std::optional<nlohmann::json> parse_json_text(std::string_view text) {
  json_read::WholeOptions options;
  options.skip_byte_order_mark = false;   // a text starting with one is not JSON
  options.negative_zero_is_float = true;  // "-0" is negative zero
  return json_read::parse_whole(text, options);
}

namespace {

http_client::Outcome post_generate(std::string_view prompt, const Endpoint& endpoint) {
  http_client::Request request;
  request.method = "POST";
  request.url = endpoint.url;
  request.headers = {{"Content-Type", "application/json"}};  // http_client drops "Expect:" itself
  request.body = request_body(prompt);
  request.timeout = endpoint.time_limit;
  request.max_body_bytes = kMaxAnswerBytes;
  return http_client::perform(request);
}

}  // namespace

Outcome generate(std::string_view prompt, const Endpoint& endpoint) {
  http_client::Outcome outcome = post_generate(prompt, endpoint);
  if (const auto* failure = std::get_if<http_client::Failure>(&outcome)) {
    switch (failure->kind) {
      case http_client::FailureKind::Timeout:
        return Failure{FailureKind::Timeout, failure->message};
      case http_client::FailureKind::Read:
        return Failure{FailureKind::Unreadable, failure->message};
      default:
        return Failure{FailureKind::Unreachable, failure->message};
    }
  }
  const auto& response = std::get<http_client::Response>(outcome);
  auto answer = parse_json_text(response.body);
  if (!answer) return Failure{FailureKind::Unreadable, "answer is not JSON"};
  if (answer->is_object()) {
    auto it = answer->find("response");
    if (it != answer->end() && it->is_string()) return Reply{it->get<std::string>()};
  }
  return NoResponse{std::move(*answer)};
}

std::optional<std::string_view> Answer::field(std::string_view name) const {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

LlmOutcome consult_local_llm(std::string_view prompt, const Endpoint& endpoint) {
  http_client::Outcome outcome = post_generate(prompt, endpoint);
  if (const auto* failure = std::get_if<http_client::Failure>(&outcome)) {
    // Once the status and headers are in, any failure (a time-out included) is one of
    // reading the body.
    if (failure->headers_received) return Unreadable{};
    if (failure->kind == http_client::FailureKind::Timeout) return TimedOut{};
    return Unreachable{};
  }
  const auto body = parse_json_text(std::get<http_client::Response>(outcome).body);
  if (!body || !body->is_object()) return Unreadable{};
  const auto response = body->find("response");
  if (response == body->end() || !response->is_string()) return Unreadable{};
  auto value = parse_json_text(response->get_ref<const std::string&>());
  if (!value) return Unreadable{};
  return Answer{std::move(*value)};
}

}  // namespace local_llm
