#include "local_llm.h"

#include <cstdint>

#include "http_client.h"
#include "json_write.h"

namespace local_llm {

namespace {

constexpr int kMaxDepth = 128;

// The parser recurses per nesting level; refuse deep texts before it sees them.
bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::string request_body(std::string_view prompt) {
  nlohmann::json body = nlohmann::json::object();
  body["model"] = kModel;
  body["prompt"] = std::string(prompt);
  body["stream"] = false;
  return json_text::to_json(body);
}

std::optional<nlohmann::json> parse_json_text(std::string_view text) {
  // The library would skip a byte-order mark; a text starting with one is not JSON.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (!nesting_within_limit(text)) return std::nullopt;
  // "-0" is a floating-point number, negative zero; the library reports it as the
  // signed integer 0 (a plain "0" comes as an unsigned integer).
  const auto negative_zero = [](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    if (event == nlohmann::json::parse_event_t::value && value.type() == nlohmann::json::value_t::number_integer &&
        value.get<std::int64_t>() == 0) {
      value = -0.0;
    }
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(text, negative_zero, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

namespace {

http_client::Outcome post_generate(std::string_view prompt, const Endpoint& endpoint) {
  http_client::Request request;
  request.method = "POST";
  request.url = endpoint.url;
  request.headers = {{"Content-Type", "application/json"}};  // http_client drops "Expect:" itself
  request.body = request_body(prompt);
  request.timeout = endpoint.time_limit;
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
