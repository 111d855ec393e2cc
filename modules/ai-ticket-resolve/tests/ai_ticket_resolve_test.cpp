/*
 * Runs the resolution module against a fake model server and checks the outcomes, the row hash,
 * the prompt text and the inputs that must not reach the server. A test picks a scenario for its
 * FakeLlm, sends tickets through resolve and reads the columns back by name. Expected digests come
 * in two forms: a fixed literal, and one computed from the joined text, which shows where an
 * answer's fields enter it.
 */
#include "ai-ticket-resolve/ai_ticket_resolve.h"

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

class AiTicketResolve : public ticket_fixture::LlmTest {};

record_batch::RecordBatch resolve(const std::vector<Ticket>& tickets, const FakeLlm& llm) {
  return ticket_fixture::run(ai_ticket_resolve::process, tickets, llm);
}

bool confirmed(const record_batch::RecordBatch& b, size_t row) {
  return b.column_by_name("confirmed")->as<record_batch::BooleanColumn>()->value(row);
}

TEST_F(AiTicketResolve, OutcomesGiveTypeAndAction) {
  struct Case {
    Scenario scenario;
    std::string resolution_type;
    Txt action_taken;
  };
  // The type and the action fall back separately: an action without a type is kept beside
  // "manual_review". A number or a null counts as a missing field, and an answer that is a bare
  // JSON string has no fields at all, yet none of these is an error.
  std::vector<Case> cases = {
      {ticket_fixture::answer(R"({"resolution_type":"auto","action_taken":"restart spooler"})"), "auto",
       "restart spooler"},
      {ticket_fixture::answer(R"({"action_taken":"reset password"})"), "manual_review", "reset password"},
      {ticket_fixture::answer(R"({"resolution_type":""})"), "", std::nullopt},
      {ticket_fixture::answer(R"({"resolution_type":7,"action_taken":null})"), "manual_review", std::nullopt},
      {ticket_fixture::answer(R"("auto")"), "manual_review", std::nullopt},
  };
  // All kinds of failure expect the same row here, so they are merged into one list; the record
  // does not tell a timeout from an unreachable server.
  for (auto group : {ticket_fixture::timed_out_scenarios(), ticket_fixture::unreachable_scenarios(),
                     ticket_fixture::unreadable_scenarios()})
    for (auto& s : group) cases.push_back({s, "manual_review", std::nullopt});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario.name);
    FakeLlm llm(c.scenario);
    // The tickets differ only in their identifier, which is enough to show that rows keep their
    // order and that the second gets the full outcome too.
    Ticket a, b;
    b.ticket_id = "t2";
    const auto out = resolve({a, b}, llm);
    ASSERT_EQ(out.num_rows(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(text(out, "ticket_id", i), i == 0 ? "t1" : "t2");
      EXPECT_EQ(text(out, "resolution_type", i), c.resolution_type);
      EXPECT_EQ(text(out, "action_taken", i), c.action_taken);
      EXPECT_FALSE(confirmed(out, i));
      EXPECT_EQ(test_fixture::unsigned64(out, "resolved_ts", i), 1000u);
    }
  }
}

TEST_F(AiTicketResolve, HashTakesIdentifierTypeAndActionOnly) {
  // With nothing listening, the type is "manual_review" and the action null, so the hashed text is
  // known without an answer.
  FakeLlm down(ticket_fixture::no_listener());
  // Both tickets keep the identifier t1 and differ in subject, body and creation time. Equal
  // digests then prove that those three stay out of the hash.
  Ticket a, b;
  a.subject = "x";
  b.body = "different";
  b.created_ts = 99;
  const auto out = resolve({a, b}, down);
  ASSERT_EQ(out.num_rows(), 2u);
  // Digest of "t1manual_reviewfalse1000", checked with b3sum.
  EXPECT_EQ(text(out, "blake3_hash", 0), "185986fd8bc253834ef30473dfb32460f534c7956d5754b2e3a1511943a03bd6");
  EXPECT_EQ(text(out, "blake3_hash", 1), text(out, "blake3_hash", 0));

  FakeLlm llm(ticket_fixture::answer(R"({"resolution_type":"auto","action_taken":"reboot"})"));
  const auto answered = resolve({a}, llm);
  EXPECT_EQ(text(answered, "blake3_hash", 0), row_hash::blake3_hex("t1autorebootfalse1000"));
}

TEST_F(AiTicketResolve, PromptCarriesSubjectAndBodyAsTheyAre) {
  FakeLlm llm(ticket_fixture::answer("{}"));
  Ticket t;
  // The comma, quotes and braces also occur in the prompt's own wording; they have to arrive
  // unescaped and without added quoting.
  t.subject = "Wi-Fi, room 12";
  t.body = "drops {\"every\"} hour";
  resolve({t}, llm);
  EXPECT_EQ(llm.prompts(),
            (std::vector<std::string>{"Resolve this ticket. Subject: Wi-Fi, room 12, Body: drops {\"every\"} hour. "
                                      "Respond JSON: {\"resolution_type\":\"...\",\"action_taken\":\"...\"}"}));
}

TEST_F(AiTicketResolve, NoRowsOrABadColumnMakeNoCall) {
  FakeLlm llm(ticket_fixture::answer("{}"));
  // An empty batch is not an error: it gives zero rows under the full schema.
  const auto out = resolve({}, llm);
  EXPECT_EQ(out.num_rows(), 0u);
  EXPECT_EQ(test_fixture::field_names(out), (std::vector<std::string>{"ticket_id", "resolution_type", "action_taken",
                                                                 "confirmed", "resolved_ts", "blake3_hash"}));
  for (const auto& f : out.schema().fields) {
    EXPECT_EQ(f.nullable, f.name == "action_taken") << f.name;
    EXPECT_EQ(f.type, f.name == "confirmed"     ? record_batch::DataType::Boolean
                      : f.name == "resolved_ts" ? record_batch::DataType::UInt64
                                                : record_batch::DataType::Utf8)
        << f.name;
  }
  ticket_fixture::expect_column_errors_without_calls(ai_ticket_resolve::process, llm);
}

}  // namespace

}  // namespace brindlewick
