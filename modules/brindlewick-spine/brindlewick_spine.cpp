/*
 * Answers each request row either as a health check or as a lookup of its target in a fixed module
 * table, and writes one hashed row per request in input order. All columns are checked before the
 * first row is read, so a bad batch gives an error and no partial output. The table and both
 * schemas are built on first use and shared by later calls.
 */
#include "brindlewick-spine/brindlewick_spine.h"

#include <algorithm>

#include "column_check.h"
#include "number_text.h"
#include "row_hash.h"

namespace brindlewick::brindlewick_spine {

namespace {

constexpr std::string_view kHealthCheck = "health_check";

// The registry's verdict on a health check for n modules: n must not be 0 and every
// registered module must be healthy.
bool registry_healthy(uint64_t n) {
  // Beyond this test n has no effect: 5 and 500 get the same answer.
  if (n == 0) return false;
  const Registry& r = registry();
  return std::all_of(r.begin(), r.end(), [](const auto& entry) { return entry.second; });
}

}  // namespace

const Registry& registry() {
  static const Registry modules = {
      {"net-dns-intercept", true}, {"net-https-inspect", true}, {"net-traffic-log", true},
      {"blocklist-lookup", true},  {"classify-llm", true},      {"decide-block", true},
  };
  return modules;
}

// A null value gives no count. The caller then puts the registry size, 6, in its place, so a
// health check without a number is not failed by the zero test.
std::optional<uint64_t> health_check_count(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  return number_text::read_unsigned(*value);
}

const record_batch::SchemaPtr& spine_request_schema() {
  static const record_batch::SchemaPtr schema = record_batch::make_schema({
      {"key", record_batch::DataType::Utf8, false},
      {"value", record_batch::DataType::Utf8, true},
      {"route_target", record_batch::DataType::Utf8, false},
      {"timestamp_ns", record_batch::DataType::UInt64, false},
  });
  return schema;
}

// The columns are handed over by position in process, so a change of order here must be made there
// too.
const record_batch::SchemaPtr& spine_row_schema() {
  static const record_batch::SchemaPtr schema = record_batch::make_schema({
      {"key", record_batch::DataType::Utf8, false},
      {"value", record_batch::DataType::Utf8, true},
      {"route_target", record_batch::DataType::Utf8, false},
      {"routed", record_batch::DataType::Boolean, false},
      {"healthy", record_batch::DataType::Boolean, false},
      {"timestamp_ns", record_batch::DataType::UInt64, false},
      {"blake3_hash", record_batch::DataType::Utf8, false},
  });
  return schema;
}

record_batch::BatchResult process(record_batch::RecordBatch input) {
  record_batch::ColumnCheck check(input);
  const auto* key = check.utf8("key");
  const auto* value = check.utf8("value");
  const auto* route_target = check.utf8("route_target");
  const auto* timestamp = check.uint64("timestamp_ns");
  // The column pointers may be used only after this test has passed.
  if (!check) return check.error();

  record_batch::StringBuilder key_out, value_out, target_out, hash_out;
  record_batch::BooleanBuilder routed_out, healthy_out;
  record_batch::UInt64Builder timestamp_out;
  const size_t rows = input.num_rows();
  for (size_t i = 0; i < rows; ++i) {
    // A null key or route_target reads as the empty text and a null timestamp as 0,
    // whatever a batch made elsewhere stores beneath the null.
    const std::string_view k = key->get(i).value_or(std::string_view());
    const std::string_view target = route_target->get(i).value_or(std::string_view());
    const uint64_t ts = timestamp->get(i).value_or(0);
    bool routed = false;
    bool healthy = false;
    std::optional<std::string_view> v;
    if (k == kHealthCheck) {
      // The request's own value serves only as the count; the output carries the verdict text
      // instead. The target is copied but not looked up, so routed stays false.
      healthy = registry_healthy(health_check_count(value->get(i)).value_or(registry().size()));
      v = healthy ? "healthy=true" : "healthy=false";
    } else {
      const Registry& r = registry();
      const auto entry = r.find(target);
      // An unknown target is not an error: the row is written with routed and healthy both false,
      // and its value passes through, null included.
      routed = entry != r.end();
      healthy = routed && entry->second;
      v = value->get(i);
    }

    key_out.append(k);
    value_out.append(v);
    target_out.append(target);
    routed_out.append(routed);
    healthy_out.append(healthy);
    timestamp_out.append(ts);
    row_hash::PreImage pre;
    // A null value is hashed as the empty text, so rows differing only in null against "" share a
    // hash.
    pre.text(k).text_or(v, "").text(target).boolean(routed).boolean(healthy).integer(ts);
    pre.append_hex_cell(hash_out);
  }
  return record_batch::RecordBatch::make_unchecked(
      spine_row_schema(), {key_out.finish(), value_out.finish(), target_out.finish(), routed_out.finish(),
                           healthy_out.finish(), timestamp_out.finish(), hash_out.finish()});
}

}  // namespace brindlewick::brindlewick_spine
