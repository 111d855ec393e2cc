// One BlockDecision row per URL row from the built-in table: what the built-in
// blocklist lookup and the real-time decision both write, apart from their reason
// texts and the tier of a miss.
#pragma once

#include <string_view>

#include "record_batch.h"

namespace brindlewick::builtin_blocklist {

struct DecisionTexts {
  std::string_view hit_reason;
  std::string_view miss_reason;
  std::string_view miss_tier;  // a hit's tier is always "blocklist"
};

// Checks request_id, url and timestamp_ns (in that order) and decides each row:
// "block" with the table's category for a listed host, else "allow" with no category.
// The digest is request_id, url, decision, category (empty for a miss), timestamp_ns.
record_batch::BatchResult decide_rows(const record_batch::RecordBatch& input, const DecisionTexts& texts);

}  // namespace brindlewick::builtin_blocklist
