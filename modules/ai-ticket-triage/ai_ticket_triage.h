// Ticket triage: asks the local LLM server, once per ticket, to class the ticket as
// simple or complex and to give it a priority; returns the tickets with the new category
// and priority, the status "triaged" and a fresh row hash. Nothing about the server is an
// error: a failed call gives "complex" and "high".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "record_batch.h"
#include "local_llm.h"
#include "shapes.h"

namespace brindlewick::ai_ticket_triage {

record_batch::BatchResult process(record_batch::RecordBatch input);
record_batch::BatchResult process(record_batch::RecordBatch input, const local_llm::Endpoint& endpoint);

std::string triage_prompt(std::string_view subject, std::string_view body);

// The values triage replaces; the status is always "triaged".
struct Triage {
  std::optional<std::string> category, priority;
  std::string blake3_hash;
};

Triage compute_triage(const shapes::TicketRow& ticket, const local_llm::Endpoint& endpoint);

}  // namespace brindlewick::ai_ticket_triage
