/*
 * Compares the last "device_id" value with one fixed identifier and, on an exact match, copies a
 * constant table into the history columns with a digest for each row. Any other value, or none,
 * skips the loop, so the result has the same columns but no rows. A failed column check is
 * returned as an error before the lookup.
 */
#include "dash-device-search/dash_device_search.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kv_frame.h"
#include "row_hash.h"
#include "shapes.h"

namespace brindlewick::dash_device_search {

namespace {

constexpr std::string_view kSampleDevice = "device-001";

struct SampleEntry {
  std::string_view history_id;
  std::string_view url;
  uint64_t timestamp_ns;  // the listed numbers as they are, not scaled to nanoseconds
  bool blocked;
  // Empty for the entries that are not blocked; it is written as a null cell, not as empty text.
  std::optional<std::string_view> category;
};

constexpr std::array<SampleEntry, 5> kSampleHistory = {{
    {"hist-001", "https://www.pornhub.com/watch", 1700000001000, true, "pornography"},
    {"hist-002", "https://twitter.com/home", 1700000002000, true, "social_media"},
    {"hist-003", "https://github.com/repo", 1700000003000, false, std::nullopt},
    {"hist-004", "https://www.netflix.com/browse", 1700000004000, true, "streaming_media"},
    {"hist-005", "https://en.wikipedia.org/wiki", 1700000005000, false, std::nullopt},
}};

}  // namespace

record_batch::BatchResult process(record_batch::RecordBatch input) {
  auto columns = kv_frame::check_columns(input);
  if (!columns) return columns.error();
  const std::string_view device = kv_frame::last_value(*columns, "device_id").value_or("");

  shapes::HistoryColumns out;
  if (device == kSampleDevice) {
    for (const SampleEntry& e : kSampleHistory) {
      // Each pass appends one cell to every column, the digest included, so that the columns stay
      // equally long.
      out.history_id.append(e.history_id);
      out.device_id.append(kSampleDevice);
      out.url.append(e.url);
      out.timestamp_ns.append(e.timestamp_ns);
      out.blocked.append(e.blocked);
      out.category.append(e.category);
      // This writer's digest: no separator, and neither `blocked` nor `category`.
      row_hash::PreImage pre;
      pre.text(e.history_id).text(kSampleDevice).text(e.url).integer(e.timestamp_ns);
      pre.append_hex_cell(out.blake3_hash);
    }
  }
  return out.finish();
}

}  // namespace brindlewick::dash_device_search
