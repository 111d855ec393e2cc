// Unblock review: asks the local LLM server, once per student's unblock request (a
// ticket whose body names the page and whose subject carries the student's reason),
// whether the page is genuinely educational, and writes one UnblockReviewRecord per
// ticket with the status "approved" or "denied". No page is fetched: the model sees the
// start of the ticket's own body. A failed call denies the request.
//
// The prompt carries text the student wrote, so a request can talk the model into
// "approve": treat an approval as a suggestion for a person to confirm.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "record_batch.h"
#include "local_llm.h"
#include "shapes.h"

namespace brindlewick::ai_unblock_review {

record_batch::BatchResult process(record_batch::RecordBatch input);
record_batch::BatchResult process(record_batch::RecordBatch input, const local_llm::Endpoint& endpoint);

// review_id, url, category?, triggered_by?, page_summary?, status, created_ts (UInt64),
// blake3_hash.
const record_batch::SchemaPtr& unblock_review_record_schema();

std::string unblock_prompt(std::string_view url, std::string_view subject, std::string_view excerpt);

struct Review {
  std::string review_id;
  std::string url;
  std::optional<std::string> category;
  std::optional<std::string> triggered_by;
  std::optional<std::string> page_summary;
  std::string status;  // "approved" or "denied"
  uint64_t created_ts = 0;
  std::string blake3_hash;
};

Review compute_unblock_review(std::string_view ticket_id, std::optional<std::string_view> submitter_id,
                              std::string_view subject, std::string_view body, uint64_t created_ts,
                              const local_llm::Endpoint& endpoint);

}  // namespace brindlewick::ai_unblock_review
