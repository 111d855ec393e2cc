/*
 * Turns each ticket row into a resolution row by asking the model once and hashing the outcome.
 * process checks the columns first and returns their error before it asks anything; after that it
 * runs compute_resolve row by row, in input order, and appends to one builder per column. The
 * confirmed flag and the timestamp come from constants that go into both the digest and the
 * columns, so the two uses have to stay in step.
 */
#include "ai-ticket-resolve/ai_ticket_resolve.h"

#include <variant>

#include "row_hash.h"

namespace brindlewick::ai_ticket_resolve {
namespace {

constexpr std::string_view kManualReview = "manual_review";
constexpr bool kConfirmed = false;
constexpr uint64_t kResolvedTs = 1000;

}  // namespace

const record_batch::SchemaPtr& resolution_record_schema() {
  // Built on the first call and shared from then on. The field order has to match the order in
  // which process lists the finished columns.
  static const record_batch::SchemaPtr schema = record_batch::make_schema({
      {"ticket_id", record_batch::DataType::Utf8, false},
      {"resolution_type", record_batch::DataType::Utf8, false},
      {"action_taken", record_batch::DataType::Utf8, true},
      {"confirmed", record_batch::DataType::Boolean, false},
      {"resolved_ts", record_batch::DataType::UInt64, false},
      {"blake3_hash", record_batch::DataType::Utf8, false},
  });
  return schema;
}

std::string resolve_prompt(std::string_view subject, std::string_view body) {
  std::string prompt = "Resolve this ticket. Subject: ";
  prompt.append(subject).append(", Body: ").append(body);
  prompt.append(". Respond JSON: {\"resolution_type\":\"...\",\"action_taken\":\"...\"}");
  return prompt;
}

Resolution compute_resolve(std::string_view ticket_id, std::string_view subject, std::string_view body,
                           const local_llm::Endpoint& endpoint) {
  // Starts from the outcome of a failed call, so failure needs no branch of its own: an answer
  // just overrides the fields it brings.
  Resolution r{std::string(ticket_id), std::string(kManualReview), std::nullopt, {}};
  const local_llm::Consulted consulted =
      local_llm::read_answer(local_llm::generate(resolve_prompt(subject, body), endpoint));
  if (const auto* answer = std::get_if<local_llm::Answer>(&consulted)) {
    // An answered empty type stays empty; only a missing one becomes "manual_review".
    if (auto type = answer->field("resolution_type")) r.resolution_type = *type;
    // The copy is needed because the answer lives in `consulted`, which ends with this function.
    if (auto action = answer->field("action_taken")) r.action_taken = std::string(*action);
  }
  // The parts are hashed in this order with nothing between them: t1, "auto" and "reboot" give the
  // text "t1autorebootfalse1000". A null action adds nothing, so it hashes like an empty one.
  row_hash::PreImage pre;
  pre.text(r.ticket_id)
      .text(r.resolution_type)
      .text_or(r.action_taken, "")
      .boolean(kConfirmed)
      .integer(kResolvedTs);
  r.blake3_hash = pre.hex();
  return r;
}

record_batch::BatchResult process(record_batch::RecordBatch input, const local_llm::Endpoint& endpoint) {
  auto tickets = shapes::check_ticket_columns(input);
  if (!tickets) return tickets.error();
  record_batch::StringBuilder ticket_id, resolution_type, action_taken, blake3_hash;
  record_batch::BooleanBuilder confirmed;
  record_batch::UInt64Builder resolved_ts;
  for (size_t i = 0; i < tickets->rows; ++i) {
    const shapes::TicketRow ticket = tickets->row(i);
    const Resolution r = compute_resolve(ticket.ticket_id, ticket.subject, ticket.body, endpoint);
    ticket_id.append(r.ticket_id);
    resolution_type.append(r.resolution_type);
    action_taken.append(r.action_taken);
    confirmed.append(kConfirmed);
    resolved_ts.append(kResolvedTs);
    blake3_hash.append(r.blake3_hash);
  }
  return record_batch::RecordBatch::make_unchecked(resolution_record_schema(),
                                         {ticket_id.finish(), resolution_type.finish(), action_taken.finish(),
                                          confirmed.finish(), resolved_ts.finish(), blake3_hash.finish()});
}

record_batch::BatchResult process(record_batch::RecordBatch input) { return process(std::move(input), local_llm::Endpoint{}); }

}  // namespace brindlewick::ai_ticket_resolve
