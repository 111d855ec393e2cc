// Review queue: reviews of students' unblock requests (review_id, status) in, three
// key/value rows per review out: its identifier, an action and a queue status.
#pragma once

#include <string_view>

#include "record_batch.h"

namespace brindlewick::dash_review_queue {

struct QueueEntry {
  std::string_view action;
  std::string_view status;
};

// The review status, matched exactly: "approved" gives ("check", "blocked"), "denied"
// ("cross", "unblocked"), anything else ("pending", "pending"). The dashboard's queue shows
// entries by these pairs, so the "approved" → "blocked" row stays as it reads.
QueueEntry queue_entry(std::string_view review_status);

record_batch::BatchResult process(record_batch::RecordBatch input);

}  // namespace brindlewick::dash_review_queue
