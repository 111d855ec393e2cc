/*
 * Performs one exchange with the central server and turns its outcome into key-value pairs.
 * compute_sync() fills in defaults and picks push(), which posts one record and leaves the store
 * alone, or pull(), which fetches a list, reserves memory for it, parses it and hands it to
 * store_classifications(). Without a usable response a pull ends before the store is opened. An
 * answer that was received but is odd or carries an error status is reported, and the pull still
 * goes on with whatever list it holds.
 */
#include "central-sync/central_sync.h"

#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "json_read.h"
#include "json_write.h"
#include "memory_budget.h"
#include "outbound_failure.h"
#include "row_hash.h"

namespace brindlewick::central_sync {
namespace {

using nlohmann::json;

constexpr std::string_view kPeer = "central server";

// Everything but the unreserved characters is percent-encoded, so a query value can
// neither add parameters nor break the URL.
std::string percent_encoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: a negative char would shift to a negative index into kHex. For
  // example 0xC3 gives kHex[12] and kHex[3], so "%C3".
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

kv_frame::Pairs push(const kv_frame::Map& map, const std::string& central_url, const std::string& school_id,
                     const Settings& settings) {
  const std::string domain(kv_frame::get_or(map, "domain", ""));
  json record = json::object();
  // Absent flags are sent as {}, but flags that are present and do not parse, the empty text
  // included, are sent as null. The object keeps its keys sorted, so the order of these
  // assignments does not show in the body.
  record["content_flags"] = json_read::parse_whole(kv_frame::get_or(map, "content_flags", "{}")).value_or(json());
  record["discovered_ts"] = kv_frame::get_or(map, "discovered_ts", "0");
  record["domain"] = domain;
  record["school_id"] = school_id;

  http_client::Request req;
  req.method = "POST";
  req.url = central_url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json_write::to_json(record);
  req.timeout = settings.timeout;
  const auto outcome = http_client::perform(req);

  // A push counts only when the server took it: an error status is a failed push.
  const auto* response = std::get_if<http_client::Response>(&outcome);
  // 204 is a success without a body; 301 is a failure just like 404 or 500.
  const bool pushed = response != nullptr && response->status >= 200 && response->status <= 299;
  // An outcome that is not a Failure holds a Response, so the second branch can read
  // response->status without another null check.
  if (const auto* failure = std::get_if<http_client::Failure>(&outcome)) {
    outbound_failure::report(kPeer, *failure, central_url);
  } else if (!pushed) {
    outbound_failure::report_status(kPeer, response->status, "the push was refused", central_url);
  }
  row_hash::PreImage hash;
  // The hash covers the domain, the school and the outcome only. Each cause of failure therefore
  // gives the same hash for the same domain and school.
  hash.text("push").text(domain).text(school_id).text(pushed ? "success" : "fallback");
  if (pushed) return {{"action", "push"}, {"domain", domain}, {"pushed", "true"}, {"blake3_hash", hash.hex()}};
  return {{"action", "push"},
          {"domain", domain},
          {"pushed", "false"},
          {"error", "central_unreachable"},
          {"blake3_hash", hash.hex()}};
}

// Writes every well-formed element under "<school>:<domain>"; false when the store
// could not be opened. A failed insert skips that one element.
bool store_classifications(const json& classifications, const std::string& school_id, const Settings& settings) {
  // Opened before the list's shape is checked, so a store that cannot be opened is reported even
  // when there is nothing to write.
  auto opened = domain_store::open(settings.store_path);
  if (std::holds_alternative<domain_store::StoreError>(opened)) return false;
  auto& db = std::get<domain_store::Handle>(opened);
  // Nothing to store is not a store failure, hence true.
  if (!classifications.is_array()) return true;
  for (const json& e : classifications) {
    const auto domain = json_read::string_member(e, "domain");
    const auto category = json_read::string_member(e, "category");
    const auto policy = json_read::string_member(e, "policy");
    // All three members must be present as strings. {"domain":"e"} is passed over, and so is an
    // element whose policy is the number 7.
    if (!domain || !category || !policy) continue;
    // The value is assembled by hand with category before policy, so both texts must go through
    // append_escaped: a bare quote in a category would end the JSON string early.
    std::string value = "{\"category\":\"";
    json_write::append_escaped(value, *category);
    value += "\",\"policy\":\"";
    json_write::append_escaped(value, *policy);
    value += "\"}";
    (void)db.put(school_id + ":" + std::string(*domain), value);
  }
  return true;
}

// The steps depend on their order: request, memory reservation, parsing, reports, then the store.
// Both early failures share one return, which comes before anything is parsed or stored.
kv_frame::Pairs pull(const kv_frame::Map& map, const std::string& central_url, const std::string& school_id,
                     const Settings& settings) {
  const std::string since(kv_frame::get_or(map, "since_ts", "0"));
  http_client::Request req;
  req.url = central_url + "?action=pull&school_id=" + percent_encoded(school_id) +
            "&since_ts=" + percent_encoded(since);
  req.timeout = settings.timeout;
  req.max_body_bytes = 16u * 1024 * 1024;  // a school's list of classifications can be long
  const auto outcome = http_client::perform(req);
  const auto* response = std::get_if<http_client::Response>(&outcome);
  if (response == nullptr) outbound_failure::report(kPeer, std::get<http_client::Failure>(outcome), req.url);
  // The answer's tree and its text can take far more than the answer itself; an answer
  // the server cannot afford now counts as none.
  std::variant<memory_budget::Reservation, memory_budget::Refusal> held = memory_budget::Refusal::Busy;
  // Without a response `held` keeps its initial refusal, so a transport failure and a refused
  // reservation both take the failed return below.
  if (response != nullptr) {
    // Reserved before parsing, because parsing is what allocates the tree. The reservation lives
    // until the function returns and so also covers writing the list out again and storing it.
    held = memory_budget::process().try_reserve(memory_budget::tree_bytes(response->body) + response->body.size());
    if (!std::holds_alternative<memory_budget::Reservation>(held))
      outbound_failure::report_bad_answer(kPeer, "no memory to read the pull's answer now", req.url);
  }
  if (!std::holds_alternative<memory_budget::Reservation>(held)) {
    row_hash::PreImage hash;
    hash.text("pullfallback").text(school_id).text(since);
    return {{"action", "pull"}, {"synced", "0"}, {"error", "central_unreachable"}, {"blake3_hash", hash.hex()}};
  }

  // The answer is read whatever its status; what is not JSON counts as null.
  // A text nested deeper than the reader's limit is not JSON either.
  auto parsed = json_read::parse_whole(response->body);
  const bool readable = parsed.has_value();
  // An unreadable answer becomes JSON null, which is not an object, so `classifications` keeps its
  // empty list.
  json answer = readable ? std::move(*parsed) : json();
  json classifications = json::array();
  if (answer.is_object()) {
    // Moves the list out instead of copying a possibly large tree. `answer` is still an object
    // afterwards, which the checks below rely on, but its member must not be read again. An
    // explicit null replaces the default and is carried on as null.
    if (auto it = answer.find("classifications"); it != answer.end()) classifications = std::move(*it);
  }
  // At most one report is made, and the status comes first. None of these branches ends the pull:
  // a list in a 500 answer is still counted and stored.
  if (response->status < 200 || response->status > 299) {
    outbound_failure::report_status(kPeer, response->status, "the pull was refused", req.url);
  } else if (!readable) {
    outbound_failure::report_bad_answer(kPeer, "the pull's answer is not JSON", req.url);
  } else if (!answer.is_object()) {
    outbound_failure::report_bad_answer(kPeer, "the pull's answer is not a JSON object", req.url);
  } else if (!classifications.is_array()) {
    outbound_failure::report_bad_answer(kPeer, "the pull's classifications are not a list", req.url);
  }
  // Counts the elements received, not those stored: a list of one full element and one with only a
  // domain gives 2.
  const size_t synced = classifications.is_array() ? classifications.size() : 0;
  row_hash::PreImage hash;
  hash.text("pull").text(school_id).text("fallback").text(since);
  kv_frame::Pairs pairs{{"action", "pull"},
                        {"synced", std::to_string(synced)},
                        {"new_classifications", json_write::to_json(classifications)},
                        {"blake3_hash", hash.hex()}};
  // The error is appended last, so the other pairs keep their positions and the count stands even
  // when nothing was stored.
  if (!store_classifications(classifications, school_id, settings)) pairs.push_back({"error", "store_unavailable"});
  return pairs;
}

}  // namespace

// Defaults apply to absent keys only. An empty action is present and is not "pull", so it pushes.
kv_frame::Pairs compute_sync(const kv_frame::Map& map, const Settings& settings) {
  const auto action = kv_frame::find(map, "action");
  const std::string central_url(kv_frame::get_or(map, "central_url", kCentralUrl));
  const std::string school_id(kv_frame::get_or(map, "school_id", "unknown"));
  if (!action || *action == "pull") return pull(map, central_url, school_id, settings);
  return push(map, central_url, school_id, settings);
}

record_batch::BatchResult process(record_batch::RecordBatch input) {
  // Leaves the settings at their defaults: the store's default path and a timeout of 10 seconds.
  return kv_frame::run(input, [](const kv_frame::Map& m) { return compute_sync(m); });
}

}  // namespace brindlewick::central_sync
