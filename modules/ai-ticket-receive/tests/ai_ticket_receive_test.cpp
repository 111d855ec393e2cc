/*
 * Feeds key/value rows to the ticket intake module and checks the single ticket row that comes
 * back. The case table goes through read_one, because its cases differ only in the three texts a
 * request can supply. The constant columns, the schema and the column errors are checked on direct
 * calls to process.
 */
#include "ai-ticket-receive/ai_ticket_receive.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixtures/batch_fixture.h"
#include "shapes.h"
#include "test_support/column_errors.h"

namespace brindlewick {

namespace {

using test_fixture::text;
using Txt = std::optional<std::string>;

struct Ticket {
  Txt submitter_id, subject, body;
};

// Uses EXPECT, not ASSERT, because a fatal assertion returns void and cannot stand in a function
// that returns a value. On an error the early return keeps *out from being read, and the caller
// then compares its case with three nulls.
Ticket read_one(const test_fixture::KvRows& rows) {
  auto out = ai_ticket_receive::process(test_fixture::key_values(rows));
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().text);
  if (!out.ok()) return {};
  EXPECT_EQ(out->num_rows(), 1u);
  return {text(*out, "submitter_id", 0), text(*out, "subject", 0), text(*out, "body", 0)};
}

TEST(AiTicketReceive, EmptyRequestGivesTheConstantNewTicket) {
  auto out = ai_ticket_receive::process(test_fixture::key_values({}));
  ASSERT_TRUE(out.ok());
  // Compares addresses, not contents: the batch has to carry the shared schema object itself.
  EXPECT_EQ(&out->schema(), shapes::ticket_record_schema().get());
  EXPECT_EQ(test_fixture::field_names(*out),
            (std::vector<std::string>{"ticket_id", "submitter_id", "subject", "body", "category", "priority",
                                      "status", "created_ts", "blake3_hash"}));
  // The expected flag and type are worked out from the field name, so a column outside the named
  // ones has to be non-null text.
  for (const auto& f : out->schema().fields) {
    EXPECT_EQ(f.nullable, f.name == "submitter_id" || f.name == "category" || f.name == "priority") << f.name;
    EXPECT_EQ(f.type, f.name == "created_ts" ? record_batch::DataType::UInt64 : record_batch::DataType::Utf8) << f.name;
  }
  ASSERT_EQ(out->num_rows(), 1u);
  EXPECT_EQ(text(*out, "ticket_id", 0), "t1");
  EXPECT_EQ(text(*out, "submitter_id", 0), std::nullopt);
  EXPECT_EQ(text(*out, "subject", 0), "");
  EXPECT_EQ(text(*out, "body", 0), "");
  EXPECT_EQ(text(*out, "category", 0), std::nullopt);
  EXPECT_EQ(text(*out, "priority", 0), "normal");
  EXPECT_EQ(text(*out, "status", 0), "new");
  EXPECT_EQ(test_fixture::unsigned64(*out, "created_ts", 0), 1u);
  EXPECT_EQ(text(*out, "blake3_hash", 0), "h1");
}

TEST(AiTicketReceive, ReadsItsThreeKeysOnly) {
  struct Case {
    const char* name;
    test_fixture::KvRows rows;
    Txt submitter_id, subject, body;
  };
  // A missing submitter_id gives null but a null value under that key gives "", so the two can be
  // told apart; for subject both give "". With the rows subject=a and subject=b the result is "b".
  const Case cases[] = {
      {"all three", {{"submitter_id", "s7"}, {"subject", "Printer"}, {"body", "jammed"}}, "s7", "Printer", "jammed"},
      {"any order", {{"body", "jammed"}, {"submitter_id", "s7"}, {"subject", "Printer"}}, "s7", "Printer", "jammed"},
      {"later row wins", {{"subject", "a"}, {"subject", "b"}}, std::nullopt, "b", ""},
      {"null submitter is present", {{"submitter_id", std::nullopt}}, "", "", ""},
      {"null subject reads empty", {{"subject", std::nullopt}}, std::nullopt, "", ""},
      {"case-sensitive keys", {{"Subject", "x"}, {"BODY", "y"}, {"submitter_ID", "z"}}, std::nullopt, "", ""},
      {"other ticket keys ignored",
       {{"ticket_id", "t9"}, {"category", "simple"}, {"priority", "high"}, {"status", "x"}, {"created_ts", "5"}},
       std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    // All cases share the assertions below, so the trace tells which one failed.
    SCOPED_TRACE(c.name);
    const Ticket t = read_one(c.rows);
    EXPECT_EQ(t.submitter_id, c.submitter_id);
    EXPECT_EQ(t.subject, c.subject);
    EXPECT_EQ(t.body, c.body);
  }
  // Whatever the request names, the constants stay.
  auto out = ai_ticket_receive::process(test_fixture::key_values({{"priority", "high"}, {"category", "simple"}}));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(text(*out, "priority", 0), "normal");
  EXPECT_EQ(text(*out, "category", 0), std::nullopt);
  EXPECT_EQ(text(*out, "ticket_id", 0), "t1");
}

TEST(AiTicketReceive, KeyValueColumnErrors) {
  test_fixture::expect_column_errors(ai_ticket_receive::process, test_fixture::key_values({{"subject", "x"}}));
}

}  // namespace

}  // namespace brindlewick
