/*
 * Turns a batch of reviews into a flat list of key/value pairs. The process function finds its two
 * columns by name, maps each status through queue_entry and hands the collected pairs to kv_frame,
 * in input order.
 */
#include "dash-review-queue/dash_review_queue.h"

#include "column_check.h"
#include "kv_frame.h"

namespace brindlewick::dash_review_queue {

QueueEntry queue_entry(std::string_view review_status) {
  if (review_status == "approved") return {"check", "blocked"};
  if (review_status == "denied") return {"cross", "unblocked"};
  return {"pending", "pending"};
}

record_batch::BatchResult process(record_batch::RecordBatch input) {
  record_batch::ColumnCheck check(input);
  const auto* review_id = check.utf8("review_id");
  const auto* status = check.utf8("status");
  // Both pointers are used only after this test, so a column error is returned before the loop
  // could read through them.
  if (!check) return check.error();

  kv_frame::Pairs pairs;
  pairs.reserve(3 * input.num_rows());
  for (size_t i = 0; i < input.num_rows(); ++i) {
    const QueueEntry entry = queue_entry(status->value(i));  // a null cell reads as ""
    // A null identifier is written as empty text too, so the review still gets its three rows.
    pairs.push_back({"review_id", std::string(review_id->value(i))});
    pairs.push_back({"action", std::string(entry.action)});
    pairs.push_back({"status", std::string(entry.status)});
  }
  return kv_frame::to_batch(pairs, kv_frame::ValueColumn::NotNull);
}

}  // namespace brindlewick::dash_review_queue
