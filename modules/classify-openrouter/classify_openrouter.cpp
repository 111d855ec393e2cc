/*
 * Classifies a site from its key/value map, through a hosted model if possible and through fixed
 * rules otherwise. process hands compute_openrouter to kv_frame::run. With a usable key,
 * site_analysis turns the map into the prompt's JSON, ask_service sends it, and classification_in
 * digs the model's reply out of the answer. When any of these steps gives nothing, by_flag_rules
 * decides from the content flags. Both sources fill the same Classification, whose texts go into
 * the output and its hash unchanged.
 */
#include "classify-openrouter/classify_openrouter.h"

#include <cstdlib>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "json_read.h"
#include "json_write.h"
#include "memory_budget.h"
#include "number_text.h"
#include "outbound_failure.h"
#include "row_hash.h"
#include "unicode_text.h"

namespace brindlewick::classify_openrouter {
namespace {

using nlohmann::json;

constexpr std::string_view kPeer = "hosted classifier";

// The analysis JSON is appended directly, so the closing newline is what puts it on a line of its
// own. The lists of categories and policies only instruct the model: classification_in accepts
// other words too.
constexpr std::string_view kPreamble =
    "Classify this website for K-12 web filtering. Return ONLY a JSON object.\n"
    "Categories: education, video_games, social_media, streaming_media, chat_messaging, web_mail, "
    "search_engines, news, ecommerce_shopping, pornography, drugs, gambling, self_harm, hate, malware, other\n"
    "Schema: {\"category\":\"<cat>\",\"subcategory\":\"<sub>\",\"confidence\":0.0-1.0,"
    "\"k12_appropriate\":true|false,\"suggested_policy\":\"block\"|\"allow\"|\"review\","
    "\"reasoning\":\"<brief>\"}\n"
    "\n"
    "Website analysis:\n";

// A completion with one short JSON object is a few kilobytes; a larger answer is
// unusable and falls back to the flag rules like any other.
constexpr size_t kMaxAnswerBytes = 1024 * 1024;

// The flag rules fill this by position, so the member order matters. Confidence is text because it
// is written out and hashed exactly as it stands: "0.80" keeps its zero.
struct Classification {
  std::string category, subcategory, confidence, policy, reason, source;
};

// Flags and headings are embedded as parsed JSON, with {} or [] in place of text that does not
// parse. The other values stay strings, page_count included. json objects keep their keys sorted,
// so the same map gives the same prompt.
std::string site_analysis(const kv_frame::Map& map) {
  json a = json::object();
  a["content_flags"] = json_read::parse_whole(kv_frame::get_or(map, "content_flags", "")).value_or(json::object());
  a["domain"] = kv_frame::get_or(map, "domain", "");
  a["headings"] = json_read::parse_whole(kv_frame::get_or(map, "headings", "")).value_or(json::array());
  a["meta_description"] = kv_frame::get_or(map, "meta_description", "");
  a["page_count"] = kv_frame::get_or(map, "page_count", "");
  a["title"] = kv_frame::get_or(map, "title", "");
  return json_write::to_json(a);
}

// The classification in the service's answer, when its reply names a category and a
// non-zero confidence; otherwise why the answer cannot be used.
std::variant<Classification, std::string_view> classification_in(const std::string& body) {
  const auto answer = json_read::parse_whole(body);
  if (!answer || !answer->is_object()) return "the answer is not a JSON object";
  auto choices = answer->find("choices");
  if (choices == answer->end() || !choices->is_array() || choices->empty()) return "the answer has no choices";
  const json& first = (*choices)[0];
  if (!first.is_object()) return "the first choice is not an object";
  auto message_it = first.find("message");
  if (message_it == first.end() || !message_it->is_object()) return "the first choice has no message";
  // The reply is JSON inside a JSON string, so it is parsed a second time below. Content that is
  // itself an object, not text, is refused here.
  const auto content = json_read::string_member(*message_it, "content");
  if (!content) return "the message has no text content";
  const std::string_view reply_text = *content;
  // The reply becomes a second tree while the answer's tree is still alive, so it needs a
  // reservation of its own. Being declared before reply, this one is destroyed after that tree.
  const auto reply_held = memory_budget::process().try_reserve(memory_budget::tree_bytes(reply_text));
  if (!std::holds_alternative<memory_budget::Reservation>(reply_held)) return "no memory to read the reply now";
  const auto reply = json_read::parse_whole(reply_text);
  if (!reply) return "the reply is not JSON";

  Classification c;
  c.category = json_read::string_member(*reply, "category").value_or("");
  c.subcategory = json_read::string_member(*reply, "subcategory").value_or("");
  // Stays 0 when the confidence is missing or is not a number, such as the string "0.9", and the
  // check below then refuses the reply.
  double confidence = 0;
  if (reply->is_object()) {
    auto it = reply->find("confidence");
    if (it != reply->end() && it->is_number()) confidence = it->get<double>();
  }
  // No range is enforced: 85 is passed on as "85". Small values are written without an exponent,
  // 1e-7 as "0.0000001".
  c.confidence = number_text::plain(confidence);
  c.policy = json_read::string_member(*reply, "suggested_policy").value_or("review");
  c.reason = json_read::string_member(*reply, "reasoning").value_or("");
  c.source = "openrouter";
  if (c.category.empty()) return "the reply names no category";
  // Compares the formatted text, in which 0 and 0.0 are both "0".
  if (c.confidence == "0") return "the reply has no confidence";
  return c;
}

// The service's classification; nullopt for every failure of the exchange or an
// unusable reply, each of which is reported.
std::optional<Classification> ask_service(const std::string& analysis, const std::string& key,
                                          const Settings& settings) {
  json message = json::object();
  message["content"] = std::string(kPreamble) + analysis;
  message["role"] = "user";
  json body = json::object();
  body["messages"] = json::array({message});
  body["model"] = kModel;
  body["response_format"] = json{{"type", "json_object"}};

  http_client::Request req;
  req.method = "POST";
  req.url = settings.endpoint;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json_write::to_json(body);
  req.bearer_token = key;
  req.timeout = settings.timeout;
  req.max_body_bytes = kMaxAnswerBytes;
  req.count_body = true;  // the answer counts against the memory budget as it is read
  auto outcome = http_client::perform(req);
  // Covers exchanges that brought no response at all. An HTTP error status arrives as a Response
  // and is handled further down.
  if (const auto* failure = std::get_if<http_client::Failure>(&outcome)) {
    outbound_failure::report(kPeer, *failure, "");
    return std::nullopt;
  }
  const auto& response = std::get<http_client::Response>(outcome);

  // The answer's tree can take tens of times its size; one the server cannot afford now
  // counts as no answer.
  const auto held = memory_budget::process().try_reserve(memory_budget::tree_bytes(response.body));
  if (!std::holds_alternative<memory_budget::Reservation>(held)) {
    outbound_failure::report_bad_answer(kPeer, "no memory to read the answer now", "");
    return std::nullopt;
  }
  // The status is not looked at: an error body simply lacks the reply.
  auto read = classification_in(response.body);
  // A usable reply returns here whatever the status, so even a 500 with a proper completion
  // counts.
  if (auto* c = std::get_if<Classification>(&read)) return std::move(*c);
  // The view stays valid because classification_in returns only string literals as reasons.
  const std::string_view why = std::get<std::string_view>(read);
  // The status decides just the form of the report: a 401 with an error body is reported with its
  // status and the reason "the answer has no choices".
  if (response.status < 200 || response.status > 299) {
    outbound_failure::report_status(kPeer, response.status, why, "");
  } else {
    outbound_failure::report_bad_answer(kPeer, why, "");
  }
  return std::nullopt;
}

// Only a JSON true counts. A missing name, the string "true" or flags that are not an object all
// read as false.
bool flag(const json& flags, const char* name) {
  if (!flags.is_object()) return false;
  auto it = flags.find(name);
  return it != flags.end() && it->is_boolean() && it->get<bool>();
}

// The first rule that holds wins, so the order decides between signals: a site with both a video
// player and educational content becomes streaming_media with "review", not education with
// "allow".
Classification by_flag_rules(const kv_frame::Map& map) {
  const json flags = json_read::parse_whole(kv_frame::get_or(map, "content_flags", "")).value_or(json::object());
  const bool games = flag(flags, "has_games"), social = flag(flags, "has_social_login"),
             education = flag(flags, "has_educational_content"), video = flag(flags, "has_video_player"),
             ads = flag(flags, "has_ads"), tracking = flag(flags, "has_tracking");
  if (games) return {"video_games", "browser_games", "0.85", "block", "games_detected", "fallback"};
  // Educational content only cancels this rule. The site then goes on to the video rule before the
  // education rule.
  if (social && !education) return {"social_media", "general", "0.80", "block", "social_detected", "fallback"};
  if (video) return {"streaming_media", "video", "0.75", "review", "video_player_detected", "fallback"};
  if (education) return {"education", "general", "0.85", "allow", "education_detected", "fallback"};
  // Ads without tracking, or tracking without ads, fall through to no_signals.
  if (ads && tracking) return {"other", "ad_supported", "0.60", "review", "ads_and_tracking", "fallback"};
  return {"other", "unknown", "0.50", "review", "no_signals", "fallback"};
}

// The key, read anew on every call; a value that is not UTF-8 counts as absent.
std::optional<std::string> api_key() {
  const char* v = std::getenv(std::string(kKeyVariable).c_str());
  if (v == nullptr || !unicode_text::is_valid_utf8(v)) return std::nullopt;
  // Copied because a later change to the environment may invalidate the pointer from getenv.
  return std::string(v);
}

}  // namespace

std::string_view prompt_preamble() { return kPreamble; }

kv_frame::Pairs compute_openrouter(const kv_frame::Map& map, const Settings& settings) {
  const std::string domain(kv_frame::get_or(map, "domain", ""));
  std::optional<Classification> c;
  // Without a key neither the analysis nor a request is made. A variable that is set but empty
  // still counts as a key.
  if (auto key = api_key()) c = ask_service(site_analysis(map), *key, settings);
  if (!c) c = by_flag_rules(map);

  // Hashes the seven texts without separators, in the order in which they are returned below.
  row_hash::PreImage hash;
  hash.text(domain).text(c->category).text(c->subcategory).text(c->confidence).text(c->policy).text(c->reason)
      .text(c->source);
  return {
      {"domain", domain},          {"category", c->category}, {"subcategory", c->subcategory},
      {"confidence", c->confidence}, {"policy", c->policy},   {"reason", c->reason},
      {"source", c->source},       {"blake3_hash", hash.hex()},
  };
}

record_batch::BatchResult process(record_batch::RecordBatch input) {
  // Passes no settings, so these calls use the built-in endpoint and the 30 s timeout.
  return kv_frame::run(input, [](const kv_frame::Map& m) { return compute_openrouter(m); });
}

}  // namespace brindlewick::classify_openrouter
