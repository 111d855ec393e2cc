/*
 * Runs the triage module against a fake model server and checks how answers, failures and the
 * ticket's own values combine in the returned row. The tests send tickets through triage and read
 * the columns by name; the prompt test looks instead at what the FakeLlm received. An answer is
 * applied field by field, while a failure overrides both fields, and the first two tests hold
 * these rules apart.
 */
#include "ai-ticket-triage/ai_ticket_triage.h"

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
using Txt = std::optional<std::string>;

class AiTicketTriage : public ticket_fixture::LlmTest {};

record_batch::RecordBatch triage(const std::vector<Ticket>& tickets, const FakeLlm& llm) {
  return ticket_fixture::run(ai_ticket_triage::process, tickets, llm);
}

TEST_F(AiTicketTriage, AnswerSetsCategoryAndPriorityFieldByField) {
  // The in_ values are what the ticket brings along; the last two are what has to come out after
  // the response is applied.
  struct Case {
    std::string response;
    Txt in_category, in_priority;
    Txt category, priority;
  };
  // A field that is missing or not a string keeps the ticket's value, even when that is null:
  // {"priority":3} leaves "low" as it was. An empty array is still an answer, so it changes
  // nothing and does not count as a failure. Words outside the offered choices, such as "tricky",
  // and empty strings are taken over as they are.
  const Case cases[] = {
      {R"({"category":"simple","priority":"low"})", std::nullopt, "normal", "simple", "low"},
      {R"({"category":"simple"})", std::nullopt, "normal", "simple", "normal"},
      {R"({"category":"simple"})", std::nullopt, std::nullopt, "simple", std::nullopt},
      {R"({"priority":3})", std::nullopt, "normal", std::nullopt, "normal"},
      {R"({"priority":3})", "complex", "low", "complex", "low"},
      {R"([])", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"({"category":"tricky","priority":"urgent"})", std::nullopt, "normal", "tricky", "urgent"},
      {R"({"category":"","priority":""})", "simple", "low", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    FakeLlm llm(ticket_fixture::answer(c.response));
    Ticket t;
    t.category = c.in_category;
    t.priority = c.in_priority;
    const auto out = triage({t}, llm);
    ASSERT_EQ(out.num_rows(), 1u);
    EXPECT_EQ(text(out, "category", 0), c.category);
    EXPECT_EQ(text(out, "priority", 0), c.priority);
    EXPECT_EQ(text(out, "status", 0), "triaged");
  }
}

TEST_F(AiTicketTriage, EveryFailureGivesComplexAndHighOnEveryRow) {
  // The three groups are joined because triage gives the same result for each kind of failure.
  std::vector<Scenario> failures = ticket_fixture::unreadable_scenarios();
  for (auto s : {ticket_fixture::timed_out_scenarios(), ticket_fixture::unreachable_scenarios()})
    failures.insert(failures.end(), s.begin(), s.end());
  for (const auto& scenario : failures) {
    SCOPED_TRACE(scenario.name);
    FakeLlm llm(scenario);
    Ticket a, b;
    // This ticket brings a category and no priority, so the row shows that a failure replaces a
    // value that is there and also fills one that is null.
    b.category = "simple";
    b.priority = std::nullopt;
    const auto out = triage({a, b}, llm);
    ASSERT_EQ(out.num_rows(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(text(out, "category", i), "complex");
      EXPECT_EQ(text(out, "priority", i), "high");
      EXPECT_EQ(text(out, "status", i), "triaged");
    }
  }
}

TEST_F(AiTicketTriage, CopiesTheTicketAndHashesTheNewRow) {
  FakeLlm llm(ticket_fixture::answer(R"({"category":"simple","priority":"low"})"));
  Ticket fresh;  // t1, no submitter, created 1
  fresh.subject = "A";
  fresh.body = "B";
  // Sets the fields that fresh leaves at their defaults, including an old status and an old hash,
  // to show which are copied and which are replaced.
  Ticket other;
  other.ticket_id = "t2";
  other.submitter_id = "s9";
  other.subject = "S";
  other.body = "long body";
  other.status = "triaged";
  // Larger than 32 bits can hold, so a narrowed timestamp would show up in both the column and the
  // digest.
  other.created_ts = 1700000000000;
  other.blake3_hash = "stale";
  const auto out = triage({fresh, other}, llm);
  ASSERT_EQ(out.num_rows(), 2u);
  EXPECT_EQ(&out.schema(), shapes::ticket_record_schema().get());
  // Digest of "t1ABsimplelowtriaged1", checked with b3sum.
  EXPECT_EQ(text(out, "blake3_hash", 0), "af1aa9746eeddbb6d4738720d7cce411c76efd0e03a9765d660efe8a2a4b4db3");
  EXPECT_EQ(text(out, "submitter_id", 0), std::nullopt);
  EXPECT_EQ(text(out, "ticket_id", 1), "t2");
  EXPECT_EQ(text(out, "submitter_id", 1), "s9");
  EXPECT_EQ(text(out, "subject", 1), "S");
  EXPECT_EQ(text(out, "body", 1), "long body");
  EXPECT_EQ(test_fixture::unsigned64(out, "created_ts", 1), 1700000000000u);
  // The text is built from the row after triage: "simple" and "low" come from the answer, and the
  // old hash "stale" does not appear in it.
  EXPECT_EQ(text(out, "blake3_hash", 1),
            row_hash::blake3_hex("t2s9Slong bodysimplelowtriaged1700000000000"));
}

TEST_F(AiTicketTriage, AsksOncePerTicketWithTheSubjectAndBodyAsTheyAre) {
  FakeLlm llm(ticket_fixture::answer("{}"));
  Ticket a, b;
  a.subject = "VPN \"down\"";
  // Leading spaces and the line break have to survive, which shows that the text is not trimmed.
  a.body = "  since 9am\n";
  b.subject = "";
  b.body = "";
  b.status = "triaged";  // triaging again asks again
  triage({a, b}, llm);
  // The prompts are expected in row order, one per ticket, and empty texts still give a full
  // prompt.
  EXPECT_EQ(llm.prompts(),
            (std::vector<std::string>{
                "Classify this IT ticket as simple or complex. Subject: VPN \"down\", Body:   since 9am\n. Respond "
                "JSON: {\"category\":\"simple\"|\"complex\",\"priority\":\"low\"|\"normal\"|\"high\"}",
                "Classify this IT ticket as simple or complex. Subject: , Body: . Respond JSON: "
                "{\"category\":\"simple\"|\"complex\",\"priority\":\"low\"|\"normal\"|\"high\"}",
            }));
  ASSERT_EQ(llm.requests().size(), 2u);
  // Looks at the raw request body, where the prompt is a JSON string and its quotes are therefore
  // escaped; the list above holds the same prompt unescaped.
  EXPECT_EQ(llm.requests()[1].body,
            R"({"model":"nemotron-3-nano","prompt":"Classify this IT ticket as simple or complex. Subject: , )"
            R"(Body: . Respond JSON: {\"category\":\"simple\"|\"complex\",\"priority\":\"low\"|\"normal\"|)"
            R"(\"high\"}","stream":false})");
}

TEST_F(AiTicketTriage, NoRowsOrABadColumnMakeNoCall) {
  FakeLlm llm(ticket_fixture::answer("{}"));
  // No rows in means no rows out, still under the shared ticket schema.
  const auto out = triage({}, llm);
  EXPECT_EQ(out.num_rows(), 0u);
  EXPECT_EQ(&out.schema(), shapes::ticket_record_schema().get());
  ticket_fixture::expect_column_errors_without_calls(ai_ticket_triage::process, llm,
                                                    test_fixture::key_values({{"ticket_id", "t1"}}));
}

}  // namespace

}  // namespace brindlewick
