// Ticket resolution: asks the local LLM server, once per ticket, how the ticket is to
// be resolved and returns one ResolutionRecord per ticket (ticket_id, resolution_type,
// action_taken?, confirmed, resolved_ts, blake3_hash). Nothing is carried out: every
// record is unconfirmed. A failed call gives "manual_review" and no action.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "record_batch.h"
#include "local_llm.h"
#include "shapes.h"

namespace brindlewick::ai_ticket_resolve {

record_batch::BatchResult process(record_batch::RecordBatch input);
record_batch::BatchResult process(record_batch::RecordBatch input, const local_llm::Endpoint& endpoint);

const record_batch::SchemaPtr& resolution_record_schema();

std::string resolve_prompt(std::string_view subject, std::string_view body);

// One output row; `confirmed` is always false and `resolved_ts` always 1000.
struct Resolution {
  std::string ticket_id;
  std::string resolution_type;
  std::optional<std::string> action_taken;
  std::string blake3_hash;
};

Resolution compute_resolve(std::string_view ticket_id, std::string_view subject, std::string_view body,
                           const local_llm::Endpoint& endpoint);

}  // namespace brindlewick::ai_ticket_resolve
