// The self-healing family: HealthReading rows (module_id, healthy, metric_name?, value?,
// unit?, checked_ts) in, one HealAction row per reading out. The five members differ only
// in their two rules and in how they form action_id and blake3_hash:
//
//   constexpr heal_verdict::RuleTable kRules{
//       heal_verdict::HealRule{"latency_ms", heal_verdict::Compare::Greater, 1000.0, "high_latency", "..."}, ...};
//   record_batch::BatchResult process(record_batch::RecordBatch input) {
//     return heal_verdict::process_readings(input, kRules, heal_verdict::digest_ids);
//   }
//
// The members only propose: they act on nothing, read no clock and keep nothing (apart
// from the queue member's own per-thread counter).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "record_batch.h"
#include "column_check.h"
#include "number_text.h"
#include "row_hash.h"
#include "shapes.h"

namespace brindlewick::heal_verdict {

// Plain IEEE comparisons: Equal with 0.0 also holds for -0.0, and NaN passes none.
enum class Compare { Equal, Greater, Less };

struct HealRule {
  std::string_view metric_name;  // compared byte for byte: no case folding, no trimming
  Compare compare;
  double threshold;
  std::string_view issue_type;
  std::string_view action_taken;

  constexpr bool applies(std::string_view name, double value) const {
    if (name != metric_name) return false;
    switch (compare) {
      case Compare::Equal: return value == threshold;
      case Compare::Greater: return value > threshold;
      case Compare::Less: return value < threshold;
    }
    return false;
  }
};

// Tried in order; the first rule that applies decides.
using RuleTable = std::array<HealRule, 2>;

struct Verdict {
  std::string_view issue_type;
  std::string_view action_taken;
  bool success;
  bool operator==(const Verdict&) const = default;
};

inline constexpr Verdict kHealthy{"none", "none", true};
inline constexpr Verdict kNoRule{"unknown", "no_action", false};

// A healthy reading needs nothing, whatever its metric; an unhealthy one needs both a
// metric name and a value for any rule to apply.
constexpr Verdict choose_verdict(const RuleTable& rules, bool healthy, std::optional<std::string_view> metric,
                                 std::optional<double> value) {
  if (healthy) return kHealthy;
  if (!metric || !value) return kNoRule;
  for (const HealRule& rule : rules) {
    if (rule.applies(*metric, *value)) return {rule.issue_type, rule.action_taken, true};
  }
  return kNoRule;
}

// One reading with its verdict, as an identifier form sees it.
struct ReadingVerdict {
  size_t index;  // the row's position in this batch, from 0
  std::string_view module_id;
  Verdict verdict;
  uint64_t checked_ts;
};

// blake3_hash = H(action_id + module_id + issue_type + action_taken + success + checked_ts).
inline void append_action_hash(std::string_view action_id, const ReadingVerdict& r, record_batch::StringBuilder& blake3_hash) {
  row_hash::PreImage pre;
  pre.text(action_id)
      .text(r.module_id)
      .text(r.verdict.issue_type)
      .text(r.verdict.action_taken)
      .boolean(r.verdict.success)
      .integer(r.checked_ts);
  pre.append_hex_cell(blake3_hash);
}

// The digest form: action_id is the first 32 digits of
// H(module_id | issue_type | action_taken | checked_ts); success does not enter it.
inline void digest_ids(const ReadingVerdict& r, record_batch::StringBuilder& action_id, record_batch::StringBuilder& blake3_hash) {
  row_hash::PreImage pre("|");
  pre.text(r.module_id).text(r.verdict.issue_type).text(r.verdict.action_taken).integer(r.checked_ts);
  std::string& cells = action_id.text();
  const size_t start = cells.size();
  pre.append_hex(cells);
  cells.resize(start + 32);
  action_id.close_cell();
  // Read back before anything else is appended to the action_id column.
  append_action_hash(std::string_view(cells).substr(start, 32), r, blake3_hash);
}

// The position form: action_id "a1", "a2", ... by the row's place in this batch.
inline void position_ids(const ReadingVerdict& r, record_batch::StringBuilder& action_id, record_batch::StringBuilder& blake3_hash) {
  std::string id = "a";
  number_text::append_integer(id, static_cast<uint64_t>(r.index) + 1);
  action_id.append(std::string_view(id));
  append_action_hash(id, r, blake3_hash);
}

// Column checks in the family's order, then one pass over the readings. `ids` writes the
// row's action_id and blake3_hash cells: void(const ReadingVerdict&, StringBuilder&,
// StringBuilder&).
template <class IdForm>
record_batch::BatchResult process_readings(const record_batch::RecordBatch& input, const RuleTable& rules, IdForm&& ids) {
  record_batch::ColumnCheck check(input);
  const auto* module_id = check.utf8("module_id");
  const auto* healthy = check.boolean("healthy");
  const auto* metric_name = check.utf8("metric_name");
  const auto* value = check.float64("value");
  check.utf8("unit");  // must be there, although no verdict uses it
  const auto* checked_ts = check.uint64("checked_ts");
  if (!check) return check.error();

  // module_id, healthy and checked_ts are read as stored: a null cell there holds "",
  // false or 0, which is what the reading then reports.
  shapes::HealActionColumns out;
  const size_t rows = input.num_rows();
  for (size_t i = 0; i < rows; ++i) {
    const ReadingVerdict r{i, module_id->value(i),
                           choose_verdict(rules, healthy->value(i), metric_name->get(i), value->get(i)),
                           checked_ts->value(i)};
    ids(r, out.action_id, out.blake3_hash);
    out.module_id.append(r.module_id);
    out.issue_type.append(r.verdict.issue_type);
    out.action_taken.append(r.verdict.action_taken);
    out.success.append(r.verdict.success);
    out.timestamp_ns.append(r.checked_ts);
  }
  return out.finish();
}

}  // namespace brindlewick::heal_verdict
