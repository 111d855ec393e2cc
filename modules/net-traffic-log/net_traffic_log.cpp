#include "net-traffic-log/net_traffic_log.h"

#include <string>
#include <string_view>

#include "column_check.h"
#include "row_hash.h"
#include "shapes.h"

namespace brindlewick::net_traffic_log {

record_batch::BatchResult process(record_batch::RecordBatch input) {
  record_batch::ColumnCheck check(input);
  const auto* device_id = check.utf8("device_id");
  const auto* url = check.utf8("url");
  const auto* timestamp = check.uint64("timestamp_ns");
  if (!check) return check.error();

  shapes::HistoryColumns out;
  for (size_t i = 0; i < input.num_rows(); ++i) {
    // Null cells are read as the value beneath them.
    const std::string_view d = device_id->value(i);
    const std::string_view u = url->value(i);
    const uint64_t ts = timestamp->value(i);

    // The identifier joins device, URL and time without a separator, so ("ab", "c") and
    // ("a", "bc") at the same time share it; history rows already kept carry identifiers of
    // this form.
    row_hash::PreImage id;
    id.text(d).text(u).integer(ts);
    const std::string history_id = id.hex();

    row_hash::PreImage pre;
    pre.text(history_id).text(d).text(u).integer(ts).boolean(false);  // the null category adds nothing

    out.history_id.append(history_id);
    out.device_id.append(d);
    out.url.append(u);
    out.timestamp_ns.append(ts);
    out.blocked.append(false);
    out.category.append_null();
    pre.append_hex_cell(out.blake3_hash);
  }
  return out.finish();
}

}  // namespace brindlewick::net_traffic_log
