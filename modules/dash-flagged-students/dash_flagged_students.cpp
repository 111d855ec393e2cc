/*
 * Groups decision rows by device and turns each group with at least one block into an output row.
 * process() checks the three columns, gathers views of their cells into Decision rows and writes
 * out what compute_flagged_students() returns. The device identifiers remain views into the input
 * batch, which therefore has to outlive that list.
 */
#include "dash-flagged-students/dash_flagged_students.h"

#include <algorithm>
#include <map>
#include <optional>

#include "column_check.h"
#include "row_hash.h"
#include "shapes.h"

namespace brindlewick::dash_flagged_students {

namespace {

// Without a colon, find() gives npos and substr() keeps the whole text. Thus "a:2:x" and "a" both
// give "a", while ":x" gives the empty device.
std::string_view device_of(std::string_view request_id) {
  return request_id.substr(0, request_id.find(':'));
}

struct Entry {
  uint32_t count = 0;
  // Filled by the first block, even one at time 0, so it can be dereferenced once count is above
  // 0.
  std::optional<uint64_t> last_block_ts;
};

}  // namespace

double risk_score(uint32_t block_count) { return std::min(static_cast<double>(block_count) / 10.0, 1.0); }

std::vector<FlaggedStudent> compute_flagged_students(const std::vector<Decision>& rows) {
  // std::map over string_view orders by bytes (char_traits<char> compares as unsigned
  // char): a proper prefix first, "d10" before "d2".
  std::map<std::string_view, Entry> devices;
  for (const Decision& row : rows) {
    Entry& entry = devices[device_of(row.request_id)];  // every row's device gets an entry
    if (row.decision != "block") continue;
    ++entry.count;
    // The greatest time stamp is kept, not the last one read: blocks at 5 and then 3 leave 5.
    if (!entry.last_block_ts || row.timestamp_ns > *entry.last_block_ts) entry.last_block_ts = row.timestamp_ns;
  }
  std::vector<FlaggedStudent> flagged;
  for (const auto& [device, entry] : devices) {
    // A device seen only with other decisions has no time stamp to dereference, so it must be
    // skipped here.
    if (entry.count == 0) continue;
    flagged.push_back({device, entry.count, *entry.last_block_ts, risk_score(entry.count)});
  }
  return flagged;
}

record_batch::BatchResult process(record_batch::RecordBatch input) {
  record_batch::ColumnCheck check(input);
  const auto* request_id = check.utf8("request_id");
  const auto* decision = check.utf8("decision");
  const auto* timestamp = check.uint64("timestamp_ns");
  if (!check) return check.error();

  // Null flags are not consulted: a null cell reads as the value stored beneath it.
  const size_t n = request_id->size();
  std::vector<Decision> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) rows.push_back({request_id->value(i), decision->value(i), timestamp->value(i)});

  shapes::FlaggedStudentColumns out;
  for (const FlaggedStudent& s : compute_flagged_students(rows)) {
    out.device_id.append(s.device_id);
    // No input column supplies a student, but the cell is still needed to keep the columns equally
    // long.
    out.student_id.append_null();
    out.block_count.append(s.block_count);
    out.last_block_ts.append(s.last_block_ts);
    out.risk_score.append(s.risk_score);
    row_hash::PreImage pre;
    pre.text(s.device_id).integer(s.block_count).number(s.risk_score);
    pre.append_hex_cell(out.blake3_hash);
  }
  return out.finish();
}

}  // namespace brindlewick::dash_flagged_students
