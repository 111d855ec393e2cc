/*
 * Folds the input into a map, opens the embedded store, and either writes one JSON record under
 * the key "domain:" plus the domain or reads it back and compares its expiry with the given time.
 * Both paths answer key/value pairs that end in a hash, and failures of the store or of a stored
 * record return as errors instead. The handle lives for one call, so no state stays in memory
 * between calls.
 */
#include "domain-db/domain_db.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json_read.h"
#include "json_write.h"
#include "number_text.h"
#include "row_hash.h"
#include "unicode_text.h"

namespace brindlewick::domain_db {
namespace {

using nlohmann::json;

// An optional "+" and one or more ASCII digits, within 64 bits; anything else reads as 0.
uint64_t numeric_text(std::string_view s) { return number_text::read_unsigned(s).value_or(0); }

// Missing settings are stored as empty texts, and an absent domain is stored under the bare key
// "domain:". The time is kept as it was given, even when it does not read as a number.
record_batch::Result<kv_frame::Pairs> store(const kv_frame::Map& map, domain_store::Handle& db) {
  const std::string domain(kv_frame::get_or(map, "domain", ""));
  const std::string_view classified_at = kv_frame::get_or(map, "classified_at", "");
  // The plain unsigned sum, wrapping modulo 2^64 (a far too large ttl expires at once):
  // records already in the store hold expiries formed this way.
  const uint64_t expires_at = numeric_text(classified_at) + numeric_text(kv_frame::get_or(map, "ttl_seconds", ""));
  // A json object keeps its keys sorted, so the order of these assignments does not affect the
  // stored text.
  json record = json::object();
  record["category"] = kv_frame::get_or(map, "category", "");
  record["classified_at"] = classified_at;
  record["confidence"] = kv_frame::get_or(map, "confidence", "");
  record["expires_at"] = std::to_string(expires_at);
  record["policy"] = kv_frame::get_or(map, "policy", "");
  record["source"] = kv_frame::get_or(map, "source", "");
  const std::string text = json_write::to_json(record);

  // A returned value means failure, so the answer below is built only after the write succeeded.
  if (auto err = db.put("domain:" + domain, text)) return record_batch::compute_error("domain store write failed: " + err->text);
  // No separator is given, so the parts run together: "ex.com", "store", then the record.
  row_hash::PreImage hash;
  hash.text(domain).text("store").text(text);
  return kv_frame::Pairs{{"domain", domain}, {"stored", "true"}, {"blake3_hash", hash.hex()}};
}

record_batch::Result<kv_frame::Pairs> lookup(const kv_frame::Map& map, domain_store::Handle& db) {
  const std::string domain(kv_frame::get_or(map, "domain", ""));
  // An absent or unreadable time is 0, which is never past an unsigned expiry, so such a lookup
  // accepts an expired record too.
  const uint64_t check_ts = numeric_text(kv_frame::get_or(map, "check_ts", "0"));
  auto got = db.get("domain:" + domain);
  if (auto* err = std::get_if<domain_store::StoreError>(&got))
    return record_batch::compute_error("domain store read failed: " + err->text);
  const auto& value = std::get<std::optional<std::string>>(got);

  // Used for an absent record and an expired one alike; the caller cannot tell them apart.
  auto miss = [&domain] {
    row_hash::PreImage hash;
    hash.text(domain).text("lookup_miss");
    return kv_frame::Pairs{{"domain", domain}, {"found", "false"}, {"blake3_hash", hash.hex()}};
  };
  if (!value) return miss();

  // nlohmann refuses ill-formed UTF-8 inside strings; outside them it is a syntax error.
  if (!unicode_text::is_valid_utf8(*value)) return record_batch::compute_error("domain store record is not UTF-8 JSON");
  const std::optional<json> parsed = json_read::parse_whole(*value);
  if (!parsed) return record_batch::compute_error("domain store record is not UTF-8 JSON");
  const json& record = *parsed;

  // A missing expiry, or one stored as a JSON number, reads as 0, so the record is found at time 0
  // and missed from 1 on.
  const uint64_t expires_at = numeric_text(json_read::string_member(record, "expires_at").value_or(""));
  // The expiry itself is still valid: 4600 is a hit for an expiry of 4600, 4601 is a miss.
  if (check_ts > expires_at) return miss();

  const std::string category(json_read::string_member(record, "category").value_or(""));
  const std::string confidence(json_read::string_member(record, "confidence").value_or(""));
  const std::string policy(json_read::string_member(record, "policy").value_or(""));
  row_hash::PreImage hash;
  hash.text(domain).text("lookup_hit").text(category).text(confidence).text(policy);
  return kv_frame::Pairs{{"domain", domain},         {"category", category}, {"confidence", confidence},
                         {"policy", policy},         {"found", "true"},      {"blake3_hash", hash.hex()}};
}

}  // namespace

record_batch::Result<kv_frame::Pairs> compute_db_action(const kv_frame::Map& map, const std::string& store_path) {
  // An absent action does not equal "store", so it falls through to the lookup.
  const auto action = kv_frame::find(map, "action");
  // The store is opened before anything else is read, for both operations.
  auto opened = domain_store::open(store_path);
  if (auto* err = std::get_if<domain_store::StoreError>(&opened))
    return record_batch::compute_error("domain store unavailable: " + err->text);
  auto& db = std::get<domain_store::Handle>(opened);
  return action == "store" ? store(map, db) : lookup(map, db);
}  // the handle closes here, on every path

record_batch::BatchResult process(record_batch::RecordBatch input) {
  auto map = kv_frame::fold(input);
  if (!map) return map.error();
  auto pairs = compute_db_action(*map);
  if (!pairs) return pairs.error();
  return kv_frame::to_batch(*pairs);
}

}  // namespace brindlewick::domain_db
