/*
 * Asks the model to class each ticket and writes the ticket back with the new category, priority,
 * status and hash. process returns a column error before asking anything, then handles the rows
 * one at a time in input order. compute_triage settles the two values first, since the digest
 * covers them, and process copies the remaining ticket fields unchanged.
 */
#include "ai-ticket-triage/ai_ticket_triage.h"

#include <variant>

#include "row_hash.h"

namespace brindlewick::ai_ticket_triage {
namespace {

constexpr std::string_view kStatus = "triaged";

// Copies the viewed text into a string of its own, so that it can outlive the answer it came from.
// Null stays null and does not turn into "".
std::optional<std::string> owned(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

}  // namespace

std::string triage_prompt(std::string_view subject, std::string_view body) {
  std::string prompt = "Classify this IT ticket as simple or complex. Subject: ";
  prompt.append(subject).append(", Body: ").append(body);
  prompt.append(". Respond JSON: {\"category\":\"simple\"|\"complex\",\"priority\":\"low\"|\"normal\"|\"high\"}");
  return prompt;
}

Triage compute_triage(const shapes::TicketRow& ticket, const local_llm::Endpoint& endpoint) {
  Triage t;
  const local_llm::Consulted consulted =
      local_llm::read_answer(local_llm::generate(triage_prompt(ticket.subject, ticket.body), endpoint));
  if (const auto* answer = std::get_if<local_llm::Answer>(&consulted)) {
    // A field the model leaves out keeps the ticket's own value (null stays null).
    const auto category = answer->field("category");
    const auto priority = answer->field("priority");
    t.category = owned(category ? category : ticket.category);
    t.priority = owned(priority ? priority : ticket.priority);
  } else {
    // A failed call drops the ticket's own values, unlike a missing field in an answer: a ticket
    // that came in as "simple" and "low" leaves as "complex" and "high".
    t.category = "complex";
    t.priority = "high";
  }
  // Covers the outgoing row except the hash itself; the incoming hash and status have no part in
  // it. Null values add nothing. Ticket t1 without a submitter, with subject A, body B, an answer
  // of simple and low, and time 1 gives "t1ABsimplelowtriaged1".
  row_hash::PreImage pre;
  pre.text(ticket.ticket_id)
      .text_or(ticket.submitter_id, "")
      .text(ticket.subject)
      .text(ticket.body)
      .text_or(t.category, "")
      .text_or(t.priority, "")
      .text(kStatus)
      .integer(ticket.created_ts);
  t.blake3_hash = pre.hex();
  return t;
}

record_batch::BatchResult process(record_batch::RecordBatch input, const local_llm::Endpoint& endpoint) {
  auto tickets = shapes::check_ticket_columns(input);
  if (!tickets) return tickets.error();
  shapes::TicketColumns out;
  for (size_t i = 0; i < tickets->rows; ++i) {
    const shapes::TicketRow ticket = tickets->row(i);
    Triage t = compute_triage(ticket, endpoint);
    out.ticket_id.append(ticket.ticket_id);
    out.submitter_id.append(ticket.submitter_id);
    out.subject.append(ticket.subject);
    out.body.append(ticket.body);
    out.category.append(t.category);
    out.priority.append(t.priority);
    out.status.append(kStatus);
    out.created_ts.append(ticket.created_ts);
    out.blake3_hash.append(t.blake3_hash);
  }
  return out.finish();
}

record_batch::BatchResult process(record_batch::RecordBatch input) { return process(std::move(input), local_llm::Endpoint{}); }

}  // namespace brindlewick::ai_ticket_triage
