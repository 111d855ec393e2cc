#include "device-track-history/device_track_history.h"

#include <string>

#include "column_check.h"
#include "number_text.h"
#include "row_hash.h"
#include "shapes.h"

namespace brindlewick::device_track_history {

std::string_view device_of(std::string_view request_id) {
  return request_id.substr(0, request_id.find('-'));
}

record_batch::BatchResult process(record_batch::RecordBatch input) {
  record_batch::ColumnCheck check(input);
  const auto* request_id = check.utf8("request_id");
  const auto* url = check.utf8("url");
  const auto* decision = check.utf8("decision");
  const auto* category = check.utf8("category");
  const auto* timestamp = check.uint64("timestamp_ns");
  if (!check) return check.error();

  shapes::HistoryColumns out;
  std::string history_id;
  for (size_t i = 0; i < input.num_rows(); ++i) {
    // Only the category keeps its null flag; every other null cell reads as the value
    // beneath it.
    const std::string_view device = device_of(request_id->value(i));
    const std::string_view u = url->value(i);
    const bool blocked = decision->value(i) == "block";  // exact: "Block" or " block" is not a block
    const auto cat = category->get(i);
    const uint64_t ts = timestamp->value(i);

    // The identifier repeats every 1,000 ns; distinct rows may share it.
    history_id.assign("h");
    number_text::append_integer(history_id, ts % 1000);

    row_hash::PreImage pre("|");
    pre.text(history_id).text(device).text(u).integer(ts).boolean(blocked).text_or(cat, "");

    out.history_id.append(history_id);
    out.device_id.append(device);
    out.url.append(u);
    out.timestamp_ns.append(ts);
    out.blocked.append(blocked);
    out.category.append(cat);
    pre.append_hex_cell(out.blake3_hash);
  }
  return out.finish();
}

}  // namespace brindlewick::device_track_history
