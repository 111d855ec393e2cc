/*
 * Runs the escalation module against a fake model server and checks the rows it writes. Each test
 * scripts the server's behaviour through FakeLlm, sends tickets through escalate and inspects the
 * batch or the prompts that reached the server. Between them the tests cover how an outcome maps
 * to diagnosis and severity, how identifiers and fixed columns are built, the exact prompt, and
 * the inputs for which no call may be made.
 */
#include "ai-ticket-escalate/ai_ticket_escalate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixtures/batch_fixture.h"
#include "row_hash.h"
#include "test_support/ticket_fixture.h"

namespace brindlewick {

namespace {

using test_fixture::text;
using ticket_fixture::FakeLlm;
using ticket_fixture::Scenario;
using ticket_fixture::Ticket;

class AiTicketEscalate : public ticket_fixture::LlmTest {};

record_batch::RecordBatch escalate(const std::vector<Ticket>& tickets, const FakeLlm& llm) {
  return ticket_fixture::run(ai_ticket_escalate::process, tickets, llm);
}

TEST_F(AiTicketEscalate, OutcomesGiveDiagnosisAndSeverity) {
  struct Case {
    Scenario scenario;
    std::string body;
    std::string severity;
  };
  // An empty diagnosis is kept, but a number or null counts as missing. "[]" is readable yet has
  // no fields, so it gets the fallbacks and not llm_parse_error. "low" passes through although the
  // prompt offers only high and urgent.
  std::vector<Case> cases = {
      {ticket_fixture::answer(R"({"diagnosis":"DNS down","recommended_action":"x","severity":"high"})"),
       "Diagnosis: DNS down", "high"},
      {ticket_fixture::answer(R"({"severity":"low"})"), "Diagnosis: escalation_failed_manual_review", "low"},
      {ticket_fixture::answer(R"({"diagnosis":""})"), "Diagnosis: ", "urgent"},
      {ticket_fixture::answer(R"({"diagnosis":1,"severity":null})"), "Diagnosis: escalation_failed_manual_review",
       "urgent"},
      {ticket_fixture::answer("[]"), "Diagnosis: escalation_failed_manual_review", "urgent"},
  };
  for (const auto& s : ticket_fixture::timed_out_scenarios())
    cases.push_back({s, "Diagnosis: ollama_timeout", "urgent"});
  for (const auto& s : ticket_fixture::unreachable_scenarios())
    cases.push_back({s, "Diagnosis: ollama_unreachable", "urgent"});
  for (const auto& s : ticket_fixture::unreadable_scenarios())
    cases.push_back({s, "Diagnosis: llm_parse_error", "urgent"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario.name);
    FakeLlm llm(c.scenario);
    // Two default tickets show that the outcome reaches each row, not just the first.
    const auto out = escalate({{}, {}}, llm);
    ASSERT_EQ(out.num_rows(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(text(out, "body", i), c.body);
      EXPECT_EQ(text(out, "severity", i), c.severity);
    }
  }
}

TEST_F(AiTicketEscalate, BuildsTheNotificationFromTheTicket) {
  FakeLlm llm(ticket_fixture::answer(R"({"diagnosis":"d","severity":"high"})"));
  Ticket fresh;  // t1, created 1
  fresh.subject = "A";
  fresh.body = "first body";
  // Differs in the body alone, which must leave the identifier unchanged.
  Ticket same_but_body = fresh;
  same_but_body.body = "another body";
  Ticket later = fresh;
  later.ticket_id = "t7";
  // Too large for 32 bits, so a narrowed timestamp would fail the checks on row 2.
  later.created_ts = 1700000000000;
  const auto out = escalate({fresh, same_but_body, later}, llm);
  ASSERT_EQ(out.num_rows(), 3u);
  // Compares addresses: the output must carry the shared schema object itself, not an equal copy.
  EXPECT_EQ(&out.schema(), shapes::notification_record_schema(shapes::Recipients::NotNull).get());
  for (const auto& f : out.schema().fields) EXPECT_FALSE(f.nullable) << f.name;
  // Digest of "t1A1", checked with b3sum.
  EXPECT_EQ(text(out, "notification_id", 0), "0e37f3d28a4b596d460b5aa85926884a891a454593b242a863c9978d0bc3ad90");
  EXPECT_EQ(text(out, "notification_id", 1), text(out, "notification_id", 0));
  EXPECT_EQ(text(out, "notification_id", 2), row_hash::blake3_hex("t7A1700000000000"));
  EXPECT_EQ(text(out, "channel", 0), "dashboard");
  EXPECT_EQ(text(out, "title", 0), "Escalated: A");
  EXPECT_EQ(text(out, "recipients_json", 0), R"(["it_director"])");
  EXPECT_EQ(test_fixture::unsigned64(out, "timestamp_ms", 0), 1u);
  EXPECT_EQ(test_fixture::unsigned64(out, "timestamp_ms", 2), 1700000000000u);
}

TEST_F(AiTicketEscalate, PromptCarriesSubjectAndBodyAsTheyAre) {
  FakeLlm llm(ticket_fixture::answer("{}"));
  Ticket t;
  t.subject = "Server room";
  // The trailing tab would be lost if the body were trimmed on its way into the prompt.
  t.body = "too hot\t";
  escalate({t}, llm);
  EXPECT_EQ(llm.prompts(),
            (std::vector<std::string>{"Diagnose this IT issue. Subject: Server room, Body: too hot\t. Respond JSON: "
                                      "{\"diagnosis\":\"...\",\"recommended_action\":\"...\",\"severity\":\"high\"|"
                                      "\"urgent\"}"}));
}

TEST_F(AiTicketEscalate, NoRowsOrABadColumnMakeNoCall) {
  FakeLlm llm(ticket_fixture::answer("{}"));
  // No tickets still give a batch with all seven columns, just without rows.
  const auto out = escalate({}, llm);
  EXPECT_EQ(out.num_rows(), 0u);
  EXPECT_EQ(out.num_columns(), 7u);
  ticket_fixture::expect_column_errors_without_calls(ai_ticket_escalate::process, llm);
}

}  // namespace

}  // namespace brindlewick
