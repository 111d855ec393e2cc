/*
 * Turns ticket rows into notification rows with one model call per row, one after another. process
 * checks the columns first and hands back their error before a call is made; compute_escalate then
 * builds the prompt, sends it, lets diagnose reduce the outcome to a diagnosis and a severity, and
 * fills an Escalation, which process appends to the output columns. A failed call still yields a
 * row, so output rows match the tickets in number and order.
 */
#include "ai-ticket-escalate/ai_ticket_escalate.h"

#include <variant>

#include "row_hash.h"

namespace brindlewick::ai_ticket_escalate {
namespace {

constexpr std::string_view kChannel = "dashboard";
constexpr std::string_view kRecipients = "[\"it_director\"]";
constexpr std::string_view kUrgent = "urgent";

struct Diagnosis {
  std::string_view diagnosis;
  std::string_view severity;
};

// The views of an answer point into `consulted`, which outlives the result.
Diagnosis diagnose(const local_llm::Consulted& consulted) {
  // A field that is missing or not a string falls back on its own, while an empty string is kept:
  // {"severity":"low"} gives the manual-review text with "low".
  if (const auto* answer = std::get_if<local_llm::Answer>(&consulted)) {
    // "recommended_action", which the prompt asks for, is not read.
    return {answer->field("diagnosis").value_or("escalation_failed_manual_review"),
            answer->field("severity").value_or(kUrgent)};
  }
  switch (std::get<local_llm::FailureKind>(consulted)) {
    case local_llm::FailureKind::TimedOut:
      return {"ollama_timeout", kUrgent};
    case local_llm::FailureKind::Unreachable:
      return {"ollama_unreachable", kUrgent};
    case local_llm::FailureKind::Unreadable:
      break;
  }
  return {"llm_parse_error", kUrgent};
}

}  // namespace

std::string escalate_prompt(std::string_view subject, std::string_view body) {
  std::string prompt = "Diagnose this IT issue. Subject: ";
  prompt.append(subject).append(", Body: ").append(body);
  prompt.append(
      ". Respond JSON: "
      "{\"diagnosis\":\"...\",\"recommended_action\":\"...\",\"severity\":\"high\"|\"urgent\"}");
  return prompt;
}

Escalation compute_escalate(std::string_view ticket_id, std::string_view subject, std::string_view body,
                            uint64_t created_ts, const local_llm::Endpoint& endpoint) {
  // Kept in a named variable because d holds views into it until they are copied into e.
  const local_llm::Consulted consulted =
      local_llm::read_answer(local_llm::generate(escalate_prompt(subject, body), endpoint));
  const Diagnosis d = diagnose(consulted);
  Escalation e;
  // The body takes no part: ticket "t1" with subject "A" and creation time 1 hashes as "t1A1", so
  // escalating the same ticket again gives the same identifier.
  row_hash::PreImage id;
  id.text(ticket_id).text(subject).integer(created_ts);
  e.notification_id = id.hex();
  e.severity = d.severity;
  e.title.append("Escalated: ").append(subject);
  e.body.append("Diagnosis: ").append(d.diagnosis);
  e.timestamp_ms = created_ts;  // copied as it is, no change of unit
  return e;
}

record_batch::BatchResult process(record_batch::RecordBatch input, const local_llm::Endpoint& endpoint) {
  auto tickets = shapes::check_ticket_columns(input);
  if (!tickets) return tickets.error();
  shapes::NotificationColumns out;
  for (size_t i = 0; i < tickets->rows; ++i) {
    const shapes::TicketRow ticket = tickets->row(i);
    const Escalation e = compute_escalate(ticket.ticket_id, ticket.subject, ticket.body, ticket.created_ts, endpoint);
    out.notification_id.append(e.notification_id);
    out.channel.append(kChannel);
    out.severity.append(e.severity);
    out.title.append(e.title);
    out.body.append(e.body);
    out.timestamp_ms.append(e.timestamp_ms);
    out.recipients_json.append(kRecipients);
  }
  return out.finish(shapes::Recipients::NotNull);
}

record_batch::BatchResult process(record_batch::RecordBatch input) { return process(std::move(input), local_llm::Endpoint{}); }

}  // namespace brindlewick::ai_ticket_escalate
