/*
 * Turns each unblock ticket into a review row with the status "approved" or "denied". process
 * returns a column error before asking anything, then passes the rows one by one to
 * compute_unblock_review. That function takes the address and an excerpt from the body, asks the
 * model, lets judge reduce an answer or a failure to one shape, and derives the identifier and the
 * row hash. The order matters: the address feeds the prompt and the identifier, and the identifier
 * feeds the row hash.
 */
#include "ai-unblock-review/ai_unblock_review.h"

#include <variant>

#include "ai-unblock-review/page_address.h"
#include "row_hash.h"

namespace brindlewick::ai_unblock_review {
namespace {

// Holds views only: they point into the answer or, for defaults and failures, at string literals.
// `verdict` is not optional because a missing one has already become "deny".
struct Verdict {
  std::optional<std::string_view> category;
  std::string_view verdict;
  std::optional<std::string_view> reason;
};

// The views of an answer point into `consulted`, which outlives the result.
Verdict judge(const local_llm::Consulted& consulted) {
  if (const auto* answer = std::get_if<local_llm::Answer>(&consulted)) {
    // A verdict that is missing or not a string reads as "deny", so approval takes an explicit
    // word from the model.
    return {answer->field("category"), answer->field("verdict").value_or("deny"), answer->field("reason")};
  }
  // The failure kind survives only as the reason text, which ends up in page_summary. Unreadable
  // leaves the switch and takes the return below it.
  switch (std::get<local_llm::FailureKind>(consulted)) {
    case local_llm::FailureKind::TimedOut:
      return {std::nullopt, "deny", "ollama_timeout"};
    case local_llm::FailureKind::Unreachable:
      return {std::nullopt, "deny", "ollama_unreachable"};
    case local_llm::FailureKind::Unreadable:
      break;
  }
  return {std::nullopt, "deny", "llm_parse_error"};
}

std::optional<std::string> owned(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

}  // namespace

const record_batch::SchemaPtr& unblock_review_record_schema() {
  static const record_batch::SchemaPtr schema = record_batch::make_schema({
      {"review_id", record_batch::DataType::Utf8, false},
      {"url", record_batch::DataType::Utf8, false},
      {"category", record_batch::DataType::Utf8, true},
      {"triggered_by", record_batch::DataType::Utf8, true},
      {"page_summary", record_batch::DataType::Utf8, true},
      {"status", record_batch::DataType::Utf8, false},
      {"created_ts", record_batch::DataType::UInt64, false},
      {"blake3_hash", record_batch::DataType::Utf8, false},
  });
  return schema;
}

std::string unblock_prompt(std::string_view url, std::string_view subject, std::string_view excerpt) {
  std::string prompt = "A student requests unblocking ";
  prompt.append(url).append(". They claim: ").append(subject).append(". The page content is: ").append(excerpt);
  prompt.append(
      ". Is this genuinely educational? Respond JSON: "
      "{\"category\":\"...\",\"verdict\":\"approve\"|\"deny\",\"reason\":\"...\"}");
  return prompt;
}

Review compute_unblock_review(std::string_view ticket_id, std::optional<std::string_view> submitter_id,
                              std::string_view subject, std::string_view body, uint64_t created_ts,
                              const local_llm::Endpoint& endpoint) {
  Review r;
  // The address is empty when the body names none; the request is still put to the model and gets
  // a row.
  r.url = page_address(body);
  const local_llm::Consulted consulted =
      local_llm::read_answer(local_llm::generate(unblock_prompt(r.url, subject, page_excerpt(body)), endpoint));
  const Verdict v = judge(consulted);

  row_hash::PreImage id;
  id.text(ticket_id).text(r.url).integer(created_ts);
  r.review_id = id.hex();
  // Copies are taken here because the views in `v` end with `consulted` when the function returns.
  r.category = owned(v.category);
  r.triggered_by = owned(submitter_id);
  r.page_summary = owned(v.reason);
  // "Approve", "approved" and "approve " with a trailing space all end as "denied".
  r.status = v.verdict == "approve" ? "approved" : "denied";  // byte for byte
  r.created_ts = created_ts;

  // Begins with review_id, which must therefore be set by now. The model's reason is not hashed,
  // so two answers that differ only in their wording give the same digest.
  row_hash::PreImage pre;
  pre.text(r.review_id)
      .text(r.url)
      .text_or(r.category, "")
      .text_or(r.triggered_by, "")
      .text(r.status)
      .integer(r.created_ts);
  r.blake3_hash = pre.hex();
  return r;
}

record_batch::BatchResult process(record_batch::RecordBatch input, const local_llm::Endpoint& endpoint) {
  auto tickets = shapes::check_ticket_columns(input);
  if (!tickets) return tickets.error();
  record_batch::StringBuilder review_id, url, category, triggered_by, page_summary, status, blake3_hash;
  record_batch::UInt64Builder created_ts;
  for (size_t i = 0; i < tickets->rows; ++i) {
    const shapes::TicketRow ticket = tickets->row(i);
    const Review r = compute_unblock_review(ticket.ticket_id, ticket.submitter_id, ticket.subject, ticket.body,
                                            ticket.created_ts, endpoint);
    review_id.append(r.review_id);
    url.append(r.url);
    category.append(r.category);
    triggered_by.append(r.triggered_by);
    page_summary.append(r.page_summary);
    status.append(r.status);
    created_ts.append(r.created_ts);
    blake3_hash.append(r.blake3_hash);
  }
  // The columns have to be listed in the schema's order: created_ts goes before the hash, although
  // its builder is declared apart from the text builders.
  return record_batch::RecordBatch::make_unchecked(unblock_review_record_schema(),
                                         {review_id.finish(), url.finish(), category.finish(),
                                          triggered_by.finish(), page_summary.finish(), status.finish(),
                                          created_ts.finish(), blake3_hash.finish()});
}

record_batch::BatchResult process(record_batch::RecordBatch input) { return process(std::move(input), local_llm::Endpoint{}); }

}  // namespace brindlewick::ai_unblock_review
