/*
 * Settles one URL by asking sources in a fixed order and returning at the first that answers, so a
 * row in the domains table hides whatever the blocklists would say. The request identifier,
 * domain, log row and database time budget are set up once and shared by the later steps. The
 * classifier stages talk through JSON: each result becomes rows that are kept for the answer and
 * rebuilt into a batch for the next stage. A stage that fails leaves an error entry there instead
 * of ending the check.
 */
#include "filter/pipeline.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "blocklist-lookup/blocklist_lookup.h"
#include "batch_json.h"
#include "classify-keyword/classify_keyword.h"
#include "classify-llm/classify_llm.h"
#include "classify-ml/classify_ml.h"
#include "db/steps.h"
#include "decide-block/decide_block.h"
#include "filter/url_identity.h"
#include "json_read.h"

namespace brindlewick::url_check {

namespace {

using json = nlohmann::json;

// These names go to the traffic log; the first two are also the answer's "tier", which the
// classifier answer does not carry.
constexpr std::string_view kTierDomainDb = "domain_db";
constexpr std::string_view kTierBlocklist = "blocklist";
constexpr std::string_view kTierClassify = "classify";

// P in "(confidence: P%)": confidence x 100 without decimals, ties to even.
std::string percent_text(double confidence) {
  // A confidence of 0.125 gives p = 12.5 and the text "12"; 0.875 gives 87.5 and "88".
  const double p = confidence * 100;
  if (std::isnan(p)) return "NaN";
  if (std::isinf(p)) return p > 0 ? "inf" : "-inf";
  char buf[512];  // %.0f of the largest double has 309 digits
  std::snprintf(buf, sizeof buf, "%.0f", p);
  return buf;
}

json domain_table_verdict(std::string_view url, const std::string& request_id, const db::DomainRecord& row,
                          const std::string& action) {
  json out = json::object();
  out["category"] = row.category;
  // JSON has no NaN or infinity, so such a confidence becomes null here, while the reason still
  // spells it out: "(confidence: NaN%)".
  out["confidence"] = std::isfinite(row.confidence) ? json(row.confidence) : json(nullptr);
  out["decision"] = action;
  out["pipeline"] = json::array({"domain-db-lookup"});
  out["reason"] = "Domain classified as " + row.category + " (confidence: " + percent_text(row.confidence) + "%)";
  out["request_id"] = request_id;
  out["source"] = row.source;
  out["tier"] = kTierDomainDb;
  out["url"] = url;
  return out;
}

// Serves both blocklists; pipeline_step is what tells a table hit from a module hit in the answer.
json blocklist_verdict(std::string_view url, const std::string& request_id, std::string_view category,
                       std::string_view pipeline_step) {
  json out = json::object();
  out["category"] = category;
  out["decision"] = "block";
  out["pipeline"] = json::array({pipeline_step});
  out["reason"] = "URL found in blocklist";
  out["request_id"] = request_id;
  out["tier"] = kTierBlocklist;
  out["url"] = url;
  return out;
}

// A stage entry: the module's rows, or [{"error": text}] when it failed.
json stage_entry(const record_batch::BatchResult& result) {
  // The error is wrapped in an array so that the next stage's builder still receives a list of
  // rows.
  if (result.ok()) return batch_json::batch_to_json(*result);
  return json::array({json{{"error", result.error().display()}}});
}

// Runs a ClassificationResult stage on the previous stage's entry.
record_batch::BatchResult run_classification_stage(const json& previous, record_batch::BatchResult (*process)(record_batch::RecordBatch)) {
  auto batch = batch_json::build_dcrf_classification_result(previous);
  // When the batch cannot be built the module is not run, and the build error stands as this
  // stage's result.
  if (!batch.ok()) return batch.error();
  return process(std::move(*batch));
}

}  // namespace

std::variant<json, CheckRefused> run_filter_pipeline(std::string_view url, std::string_view device_id) {
  const std::string request_id = filter_request_id(url);
  const std::string domain = extract_domain(url);

  db::TrafficLogRow log{.request_id = request_id, .device_id = device_id, .url = url, .domain = domain};
  db::DbTimeBudget db_time;  // all database steps of this check together

  // 1. Domains table, with the category's policy.
  auto lookup = db::db_lookup_domain(domain, db_time);
  if (lookup.busy) return CheckRefused{};
  if (auto& row = lookup.record) {
    // A record ends the check here whatever action the policy gives, so a domain the policy allows
    // never reaches the blocklists or classifiers.
    const std::string action = db::db_check_policy(row->category, db_time);
    db::db_increment_hit(domain, db_time);
    const std::string reason = row->category + " classification from " + row->source;
    log.decision = action;
    log.tier = kTierDomainDb;
    log.category = row->category;
    log.reason = reason;
    db::db_log_traffic(log, db_time);
    return domain_table_verdict(url, request_id, *row, action);
  }

  // 2. Blocklist table.
  if (auto category = db::db_check_blocklist(domain, db_time)) {
    log.decision = "block";
    log.tier = kTierBlocklist;
    log.category = *category;
    log.reason = "domain in blocklist";
    db::db_log_traffic(log, db_time);
    return blocklist_verdict(url, request_id, *category, "blocklist-db");
  }

  // The rest needs the database only for the log row (and the crawl queue), which go
  // before any new check: other checks may begin meanwhile.
  lookup.begun.end();

  // 3. Built-in blocklist.
  const json chain_input = json::array({json{
      {"request_id", request_id},
      {"device_id", device_id},
      {"url", url},
      {"method", "GET"},
      {"timestamp_ns", 1000},
      {"src_ip", nullptr},
      {"dst_ip", nullptr},
      {"sni", nullptr},
  }});
  // Stays "allow" when the batch cannot be built, the module fails or it returns no rows, so a
  // failure here hands the URL on to the classifiers.
  std::string builtin_decision = "allow";
  json builtin_first_row;
  if (auto input = batch_json::build_dcrf_url_request(chain_input); input.ok()) {
    if (auto out = blocklist_lookup::process(std::move(*input)); out.ok()) {
      json rows = batch_json::batch_to_json(*out);
      if (rows.is_array() && !rows.empty()) {
        builtin_first_row = std::move(rows.front());
        if (auto d = json_read::string_member(builtin_first_row, "decision")) builtin_decision = *d;
      }
    }
  }
  if (builtin_decision == "block") {
    // Only a row that said "block" leads here, so builtin_first_row is no longer the null it
    // started as; a missing category is logged and answered as "unknown".
    const std::string category(json_read::string_member(builtin_first_row, "category").value_or("unknown"));
    log.decision = "block";
    log.tier = kTierBlocklist;
    log.category = category;
    log.reason = "domain in blocklist module";
    db::db_log_traffic(log, db_time);
    return blocklist_verdict(url, request_id, category, "blocklist-module");
  }

  // 4. Classifier chain: each stage reads the previous stage's rows.
  json keyword;
  // The earlier batch was moved into the blocklist module, so a fresh one is built from the same
  // JSON.
  if (auto input = batch_json::build_dcrf_url_request(chain_input); input.ok())
    keyword = stage_entry(classify_keyword::process(std::move(*input)));
  else
    keyword = stage_entry(input.error());
  const json ml = stage_entry(run_classification_stage(keyword, classify_ml::process));
  const json llm = stage_entry(run_classification_stage(ml, classify_llm::process));
  const auto final_result = run_classification_stage(llm, decide_block::process);
  // Unlike the earlier stages, a failure here is a bare object, not an array. The array test below
  // then fails, decision stays "unknown" with the default reason, and a non-empty domain is still
  // queued for crawling.
  const json final_entry =
      final_result.ok() ? batch_json::batch_to_json(*final_result) : json{{"error", final_result.error().display()}};

  std::string decision = "unknown";
  std::optional<std::string> category;
  std::string reason = "multi-tier classification";
  if (final_entry.is_array() && !final_entry.empty()) {
    const json& first = final_entry.front();
    if (auto d = json_read::string_member(first, "decision")) decision = *d;
    if (auto c = json_read::string_member(first, "category")) category = std::string(*c);
    if (auto r = json_read::string_member(first, "reason")) reason = *r;
  }
  log.decision = decision;
  log.tier = kTierClassify;
  if (category) log.category = *category;
  log.reason = reason;
  db::db_log_traffic(log, db_time);

  // An empty domain names nothing to crawl.
  if ((decision == "allow" || decision == "unknown") && !domain.empty()) db::db_submit_cruncher(domain, url, db_time);

  // The final verdict sits under pipeline.final; there is no decision member at the top level as
  // in the other verdicts.
  json out = json::object();
  out["device_id"] = device_id;
  out["pipeline"] = json{
      {"blocklist", json{{"decision", builtin_decision}}},
      {"final", final_entry},
      {"keyword", keyword},
      {"llm", llm},
      {"ml", ml},
  };
  out["request_id"] = request_id;
  out["url"] = url;
  return out;
}

}  // namespace brindlewick::url_check
