// Ticket escalation: asks the local LLM server, once per ticket, for a diagnosis and a
// severity, and writes one dashboard NotificationRecord per ticket for the IT director
// (all seven columns not null). Sends nothing anywhere. A failed call writes its word
// into the diagnosis with the severity "urgent".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "record_batch.h"
#include "local_llm.h"
#include "shapes.h"

namespace brindlewick::ai_ticket_escalate {

record_batch::BatchResult process(record_batch::RecordBatch input);
record_batch::BatchResult process(record_batch::RecordBatch input, const local_llm::Endpoint& endpoint);

std::string escalate_prompt(std::string_view subject, std::string_view body);

// One notification; the channel is "dashboard" and the recipients ["it_director"].
struct Escalation {
  std::string notification_id;
  std::string severity;
  std::string title;
  std::string body;
  uint64_t timestamp_ms = 0;
};

Escalation compute_escalate(std::string_view ticket_id, std::string_view subject, std::string_view body,
                            uint64_t created_ts, const local_llm::Endpoint& endpoint);

}  // namespace brindlewick::ai_ticket_escalate
