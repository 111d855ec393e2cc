/*
 * Folds the key/value rows into a map and builds one notification from four of its values. A
 * missing key reads as empty text, so input without rows still gives a complete row; a failed fold
 * is returned as an error before anything is built.
 */
#include "dash-notification/dash_notification.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "kv_frame.h"
#include "row_hash.h"
#include "shapes.h"

namespace brindlewick::dash_notification {

namespace {

constexpr uint64_t kTimestampMs = 1700000000000;
constexpr std::string_view kRecipients = R"(["it_director"])";

std::string_view title_prefix(std::string_view type) {
  if (type == "new_block") return "New Blocked Site: ";
  if (type == "new_site") return "New Suspicious Site: ";
  if (type == "unblock") return "Site Unblocked: ";
  return "Notification: ";
}

}  // namespace

record_batch::BatchResult process(record_batch::RecordBatch input) {
  auto map = kv_frame::fold(input);
  if (!map) return map.error();
  const std::string_view type = kv_frame::get_or(*map, "type", "");
  const std::string_view url = kv_frame::get_or(*map, "url", "");
  const std::string_view category = kv_frame::get_or(*map, "category", "");
  const std::string_view severity = kv_frame::get_or(*map, "severity", "");

  shapes::NotificationColumns out;
  row_hash::PreImage id;
  // Category and severity stay out, so events that differ only in those share an identifier. The
  // parts are joined without a separator, in this order.
  id.text(type).text(url).integer(kTimestampMs);
  id.append_hex_cell(out.notification_id);
  out.channel.append("dashboard");
  out.severity.append(severity);
  // The title is assembled in place in the column's own text, and close_cell() then ends the cell.
  // The body below follows the same order of steps.
  std::string& title = out.title.text();
  title.append(title_prefix(type)).append(url);
  out.title.close_cell();
  std::string& body = out.body.text();
  body.append(type).append(" detected for ").append(url).append(". Category: ").append(category);
  body.append(". Severity: ").append(severity).append(".");
  out.body.close_cell();
  out.timestamp_ms.append(kTimestampMs);
  out.recipients_json.append(kRecipients);
  return out.finish(shapes::Recipients::Nullable);
}

}  // namespace brindlewick::dash_notification
