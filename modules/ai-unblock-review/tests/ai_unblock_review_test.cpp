/*
 * Checks the unblock review in two layers: the functions that cut the address and the excerpt out
 * of a body, and the module as a whole against a fake model server. The first layer uses plain
 * tests, since it needs no server; the second uses the fixture and sends tickets through review.
 * The later tests rely on results of the first layer, such as punctuation staying on an address or
 * the excerpt ending at 500 characters, and show them inside the prompt and the hashes.
 */
#include "ai-unblock-review/ai_unblock_review.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ai-unblock-review/page_address.h"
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

class AiUnblockReview : public ticket_fixture::LlmTest {};

record_batch::RecordBatch review(const std::vector<Ticket>& tickets, const FakeLlm& llm) {
  return ticket_fixture::run(ai_unblock_review::process, tickets, llm);
}

TEST(PageAddress, FirstWordWithAWebSchemeSplitAtUnicodeWhiteSpace) {
  struct Case {
    std::string body;
    std::string url;
  };
  const Case cases[] = {
      {"", ""},
      {"please unblock it", ""},
      {"https://a.b/x", "https://a.b/x"},
      {"see https://a.b/x, it is for class", "https://a.b/x,"},
      {"(http://a.b) please", ""},  // the word begins with "("
      {"HTTPS://a.b Https://a.b", ""},
      {"http://", "http://"},
      {"https:/a.b http:a.b ftp://a.b", ""},
      {"first http://one.example then https://two.example", "http://one.example"},
      {"\t\n\v\f\r https://a.b \r\n", "https://a.b"},
      {"x\u00A0https://a.b", "https://a.b"},         // no-break space
      {"x\u3000https://a.b\u2028y", "https://a.b"},  // ideographic space, line separator
      {"x\u0085https://a.b\u205Fy", "https://a.b"},  // next line, medium mathematical space
      {"x\u1680https://a.b\u202Fy", "https://a.b"},
      {"x\u200Bhttps://a.b", ""},  // zero-width space is not white space
      {"x\u180Ehttps://a.b", ""},  // nor is the Mongolian vowel separator
      {"https://a.b/\u00E9t\u00E9 next", "https://a.b/\u00E9t\u00E9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ai_unblock_review::page_address(c.body), c.url);
  }
}

TEST(PageExcerpt, FirstFiveHundredCharactersNeverInsideOne) {
  std::string e_acute;
  // This character takes two bytes in UTF-8, so the first 500 of the 600 are 1000 bytes.
  for (int i = 0; i < 600; ++i) e_acute += "\u00E9";
  // The 500th character is four bytes long and starts after 499 single bytes, so the excerpt ends
  // at 503. A limit counted in bytes would cut it after its first byte.
  std::string mixed = std::string(499, 'a') + "\U0001F600" + "tail";
  struct Case {
    std::string body;
    size_t bytes;
  };
  const Case cases[] = {
      {"", 0}, {"short", 5}, {std::string(500, 'a'), 500}, {std::string(501, 'a'), 500}, {e_acute, 1000}, {mixed, 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.size());
    const std::string_view excerpt = ai_unblock_review::page_excerpt(c.body);
    EXPECT_EQ(excerpt.size(), c.bytes);
    // The length alone would not show that the excerpt starts at the front of the body.
    EXPECT_EQ(excerpt, std::string_view(c.body).substr(0, c.bytes));
  }
}

TEST_F(AiUnblockReview, OutcomesGiveCategoryStatusAndSummary) {
  struct Case {
    Scenario scenario;
    Txt category;
    std::string status;
    Txt page_summary;
  };
  // Only the exact string "approve" gives "approved"; another case, a longer word, a trailing
  // space or the value true is denied. Category and reason are independent of the verdict: missing
  // ones become null, empty ones stay empty, and a denial can carry both. An array has no fields,
  // so it is denied without a reason, unlike an unreadable reply.
  std::vector<Case> cases = {
      {ticket_fixture::answer(R"({"category":"education","verdict":"approve","reason":"maths"})"), "education",
       "approved", "maths"},
      {ticket_fixture::answer(R"({"verdict":"approve"})"), std::nullopt, "approved", std::nullopt},
      {ticket_fixture::answer(R"({"category":"games","verdict":"deny"})"), "games", "denied", std::nullopt},
      {ticket_fixture::answer(R"({"verdict":"Approve","reason":"r"})"), std::nullopt, "denied", "r"},
      {ticket_fixture::answer(R"({"verdict":"approved"})"), std::nullopt, "denied", std::nullopt},
      {ticket_fixture::answer(R"({"verdict":"approve "})"), std::nullopt, "denied", std::nullopt},
      {ticket_fixture::answer(R"({"verdict":true,"category":1})"), std::nullopt, "denied", std::nullopt},
      {ticket_fixture::answer(R"({"category":"","reason":""})"), "", "denied", ""},
      {ticket_fixture::answer("[\"approve\"]"), std::nullopt, "denied", std::nullopt},
  };
  // The failure groups are added separately because each leaves its own text in page_summary,
  // while status and category are the same for all of them.
  for (const auto& s : ticket_fixture::timed_out_scenarios())
    cases.push_back({s, std::nullopt, "denied", "ollama_timeout"});
  for (const auto& s : ticket_fixture::unreachable_scenarios())
    cases.push_back({s, std::nullopt, "denied", "ollama_unreachable"});
  for (const auto& s : ticket_fixture::unreadable_scenarios())
    cases.push_back({s, std::nullopt, "denied", "llm_parse_error"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario.name);
    FakeLlm llm(c.scenario);
    // Two default tickets, so the outcome has to reach the second row as well as the first.
    const auto out = review({{}, {}}, llm);
    ASSERT_EQ(out.num_rows(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(text(out, "category", i), c.category);
      EXPECT_EQ(text(out, "status", i), c.status);
      EXPECT_EQ(text(out, "page_summary", i), c.page_summary);
    }
  }
}

TEST_F(AiUnblockReview, IdentifiersAndHashes) {
  FakeLlm llm(ticket_fixture::answer(R"({"category":"education","verdict":"approve","reason":"ok"})"));
  // Sets the fields that enter the record, so that each has a value of its own to look for in the
  // columns and the hashed text.
  Ticket student;
  student.submitter_id = "stu-4";
  student.subject = "for history class";
  student.body = "please open https://a.b/x now";
  student.created_ts = 42;
  Ticket anonymous;  // t1, no submitter, no address, created 1
  const auto out = review({student, anonymous}, llm);
  ASSERT_EQ(out.num_rows(), 2u);
  // Compares the pointers: the batch has to carry the one shared schema object.
  EXPECT_EQ(&out.schema(), ai_unblock_review::unblock_review_record_schema().get());
  EXPECT_EQ(test_fixture::field_names(out),
            (std::vector<std::string>{"review_id", "url", "category", "triggered_by", "page_summary", "status",
                                      "created_ts", "blake3_hash"}));
  for (const auto& f : out.schema().fields) {
    EXPECT_EQ(f.nullable, f.name == "category" || f.name == "triggered_by" || f.name == "page_summary") << f.name;
    EXPECT_EQ(f.type, f.name == "created_ts" ? record_batch::DataType::UInt64 : record_batch::DataType::Utf8) << f.name;
  }

  // Identifier, address and creation time joined without separators. The address comes out of the
  // middle of the body, and the subject plays no part.
  const std::string id = row_hash::blake3_hex("t1https://a.b/x42");
  EXPECT_EQ(text(out, "review_id", 0), id);
  EXPECT_EQ(text(out, "url", 0), "https://a.b/x");
  EXPECT_EQ(text(out, "triggered_by", 0), "stu-4");
  EXPECT_EQ(test_fixture::unsigned64(out, "created_ts", 0), 42u);
  // The row hash starts from the identifier computed above and takes in the submitter and the
  // status. The reason "ok" is absent from the text, since page_summary is not hashed.
  EXPECT_EQ(text(out, "blake3_hash", 0), row_hash::blake3_hex(id + "https://a.b/xeducationstu-4approved42"));

  // Digest of "t11" (identifier, empty address, creation time), checked with b3sum.
  EXPECT_EQ(text(out, "review_id", 1), "d102383547e5a5ad9d4a8925e50b5cfe46f7fdf7b56c7fc25fcb797b2a0d836e");
  EXPECT_EQ(text(out, "url", 1), "");
  EXPECT_EQ(text(out, "triggered_by", 1), std::nullopt);
  // The hash takes the empty text for the missing submitter: the digest of that
  // identifier followed by "educationapproved1", checked with b3sum.
  EXPECT_EQ(text(out, "blake3_hash", 1), "691753ef4ba5ba2a4e88b3a6d37b4ca204d9d450db70726136d4f5558ad0fa67");
}

TEST_F(AiUnblockReview, PromptShowsAddressClaimAndExcerpt) {
  FakeLlm llm(ticket_fixture::answer("{}"));
  Ticket with_address;
  with_address.subject = "needed for \"biology\"";
  // The comma stays on the address, so the prompt below reads "mitosis,." where the sentence goes
  // on.
  with_address.body = "open http://cells.example/mitosis, thanks";
  Ticket without;
  without.subject = "s";
  // Longer than the excerpt limit: 500 of the 600 letters may reach the prompt. The body holds no
  // address either, which leaves the space after "unblocking" directly before the full stop.
  without.body = std::string(600, 'b');
  review({with_address, without}, llm);
  // Both prompts end alike, so the shared part is written once and the differing parts stand out.
  const std::string tail =
      ". Is this genuinely educational? Respond JSON: "
      "{\"category\":\"...\",\"verdict\":\"approve\"|\"deny\",\"reason\":\"...\"}";
  EXPECT_EQ(llm.prompts(),
            (std::vector<std::string>{
                "A student requests unblocking http://cells.example/mitosis,. They claim: needed for \"biology\". "
                "The page content is: open http://cells.example/mitosis, thanks" +
                    tail,
                "A student requests unblocking . They claim: s. The page content is: " + std::string(500, 'b') + tail,
            }));
}

TEST_F(AiUnblockReview, NoRowsOrABadColumnMakeNoCall) {
  FakeLlm llm(ticket_fixture::answer("{}"));
  // An empty batch succeeds with no rows but still has its eight columns.
  const auto out = review({}, llm);
  EXPECT_EQ(out.num_rows(), 0u);
  EXPECT_EQ(out.num_columns(), 8u);
  ticket_fixture::expect_column_errors_without_calls(ai_unblock_review::process, llm);
}

}  // namespace

}  // namespace brindlewick
