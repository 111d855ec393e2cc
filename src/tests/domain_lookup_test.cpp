// The domain lookup's answers against a live PostgreSQL. Each case shadows the real
// `domains` table with a session-local TEMP table of its own, so the shared table is
// never touched; without a reachable database the cases are skipped.
#include "handlers/domain_lookup.h"

#include <gtest/gtest.h>

#include <vector>

#include "json_write.h"
#include "tests/db_session.h"

namespace brindlewick {

namespace {

using db_session::database_up;
using db_session::prepared;

// PostgreSQL searches the temporary schema first, so an unqualified `domains` means this table for
// the rest of the session. The inserts below give values by position and therefore depend on this
// column order. Only subcategory, content_title and content_desc may be NULL.
constexpr const char* kExactTable =
    "CREATE TEMP TABLE domains (domain text NOT NULL PRIMARY KEY, category text NOT NULL, "
    "subcategory text, confidence real NOT NULL, source text NOT NULL, content_title text, "
    "content_desc text, hit_count bigint NOT NULL DEFAULT 0, last_updated bigint NOT NULL DEFAULT 0)";

// Runs the whole setup for each call, then moves the connection into the lookup. If no connection
// comes back, the marker text is returned, so the caller's comparison fails with a readable value
// instead of dereferencing nothing.
std::string answer_for(std::vector<std::string> setup, std::string_view domain) {
  auto conn = prepared(setup);
  if (!conn) return "<no database>";
  return json_write::to_json(handlers::domain_lookup_answer(std::move(*conn), domain));
}

// Needs no database: the lookup is handed the outcome of a failed connect and must turn it into an
// object whose single member is "error".
TEST(DomainLookup, ConnectFailureIsErrorBody) {
  // Nothing normally listens on port 1 of the loopback address, so the connect is refused.
  // Switching off SSL and GSS encryption keeps libpq to a plain attempt.
  auto answer = handlers::domain_lookup_answer(
      db::db_connect_to("postgresql://brindlewick@127.0.0.1:1/x?sslmode=disable&gssencmode=disable"),
      "ex.com");
  ASSERT_TRUE(answer.contains("error"));
  EXPECT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer["error"].get<std::string>().rfind("db connect: ", 0), 0u);
}

TEST(DomainLookup, Answers) {
  if (!database_up()) GTEST_SKIP() << "no database";
  // Each row probes one edge of the conversion: 0.95 has no exact binary form, nulls.org has NULL
  // in every nullable column and a negative timestamp, half.net holds a quote, a backslash and the
  // largest bigint, and the last two hold numbers JSON cannot express.
  const std::vector<std::string> rows = {
      kExactTable,
      "INSERT INTO domains VALUES ('ex.com', 'video_games', 'browser', 0.95, 'llm', 'T', 'D', 3, 123)",
      "INSERT INTO domains VALUES ('nulls.org', 'education', NULL, 1, 'seed', NULL, NULL, 0, -5)",
      "INSERT INTO domains VALUES ('half.net', 'news', 's', 0.5, 'x', 't\"q', 'd\\', 9223372036854775807, 0)",
      "INSERT INTO domains VALUES ('nan.io', 'other', 's', 'NaN', 'x', 't', 'd', 1, 1)",
      "INSERT INTO domains VALUES ('inf.io', 'other', 's', '-Infinity', 'x', 't', 'd', 1, 1)",
  };
  struct Case { std::string domain; std::string body; };
  // Bodies are compared as whole strings, so member order counts too: it is alphabetical. The
  // `real` 0.95 is widened to double before printing, hence 0.949999988079071, while 0.5 is exact
  // and stays 0.5. NaN and -Infinity come out as null. A domain without a row gets a not_found
  // object that repeats the name as it was asked for, with JSON escapes where needed.
  const Case cases[] = {
      {"ex.com",
       R"({"category":"video_games","confidence":0.949999988079071,"description":"D","domain":"ex.com",)"
       R"("hit_count":3,"last_updated":123,"source":"llm","subcategory":"browser","title":"T"})"},
      {"nulls.org",
       R"({"category":"education","confidence":1.0,"description":null,"domain":"nulls.org",)"
       R"("hit_count":0,"last_updated":-5,"source":"seed","subcategory":null,"title":null})"},
      {"half.net",
       R"({"category":"news","confidence":0.5,"description":"d\\","domain":"half.net",)"
       R"("hit_count":9223372036854775807,"last_updated":0,"source":"x","subcategory":"s","title":"t\"q"})"},
      {"nan.io",
       R"({"category":"other","confidence":null,"description":"d","domain":"nan.io",)"
       R"("hit_count":1,"last_updated":1,"source":"x","subcategory":"s","title":"t"})"},
      {"inf.io",
       R"({"category":"other","confidence":null,"description":"d","domain":"inf.io",)"
       R"("hit_count":1,"last_updated":1,"source":"x","subcategory":"s","title":"t"})"},
      // Exact, case-sensitive, untrimmed comparison.
      {"EX.com", R"({"domain":"EX.com","message":"Domain not yet classified","status":"not_found"})"},
      {" ex.com", R"({"domain":" ex.com","message":"Domain not yet classified","status":"not_found"})"},
      {"", R"({"domain":"","message":"Domain not yet classified","status":"not_found"})"},
      {"q\"\\", R"({"domain":"q\"\\","message":"Domain not yet classified","status":"not_found"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_for(rows, c.domain), c.body) << c.domain;
}

TEST(DomainLookup, NulByteIsNeverCutShort) {
  if (!database_up()) GTEST_SKIP() << "no database";
  // Bound with its length, "a\0b" is not a lookup of "a": the server refuses the byte.
  auto body = answer_for({kExactTable, "INSERT INTO domains VALUES ('a', 'c', NULL, 1, 's', NULL, NULL, 0, 0)"},
                         std::string_view("a\0b", 3));
  // The table does hold a row 'a', so a name cut at the zero byte would have found it and brought
  // its category along. Only the start of the error body is compared, because the rest is not
  // worded here.
  EXPECT_EQ(body.rfind("{\"error\":\"", 0), 0u) << body;
  EXPECT_EQ(body.find("\"category\""), std::string::npos) << body;
}

TEST(DomainLookup, BrokenTablesAnswerErrorBodies) {
  if (!database_up()) GTEST_SKIP() << "no database";
  struct Case { const char* name; std::vector<std::string> setup; std::string error_part; };
  // Every table departs from the expected one in a single point, and error_part is the piece of
  // text that must name the column at fault. The columns carry no constraints here, which is what
  // lets a NULL category be stored. The last table needs no row, as the statement already fails on
  // the column that does not exist.
  const std::vector<Case> cases = {
      {"confidence double precision",
       {"CREATE TEMP TABLE domains (domain text, category text, subcategory text, confidence double precision, "
        "source text, content_title text, content_desc text, hit_count bigint, last_updated bigint)",
        "INSERT INTO domains VALUES ('ex.com', 'c', NULL, 0.5, 's', NULL, NULL, 1, 1)"},
       "domains.confidence"},
      {"NULL category",
       {"CREATE TEMP TABLE domains (domain text, category text, subcategory text, confidence real, "
        "source text, content_title text, content_desc text, hit_count bigint, last_updated bigint)",
        "INSERT INTO domains VALUES ('ex.com', NULL, NULL, 0.5, 's', NULL, NULL, 1, 1)"},
       "domains.category"},
      {"hit_count integer",
       {"CREATE TEMP TABLE domains (domain text, category text, subcategory text, confidence real, "
        "source text, content_title text, content_desc text, hit_count integer, last_updated bigint)",
        "INSERT INTO domains VALUES ('ex.com', 'c', NULL, 0.5, 's', NULL, NULL, 1, 1)"},
       "domains.hit_count"},
      {"subcategory integer",
       {"CREATE TEMP TABLE domains (domain text, category text, subcategory integer, confidence real, "
        "source text, content_title text, content_desc text, hit_count bigint, last_updated bigint)",
        "INSERT INTO domains VALUES ('ex.com', 'c', NULL, 0.5, 's', NULL, NULL, 1, 1)"},
       "domains.subcategory"},
      // A statement error is the client's text with no prefix of ours.
      {"missing column",
       {"CREATE TEMP TABLE domains (domain text, category text, subcategory text, confidence real, "
        "source text, content_title text, hit_count bigint, last_updated bigint)"},
       "column \"content_desc\" does not exist"},
  };
  for (const auto& c : cases) {
    auto conn = prepared(c.setup);
    // Stops before the next line moves out of an empty connection.
    ASSERT_TRUE(conn) << c.name;
    auto answer = handlers::domain_lookup_answer(std::move(*conn), "ex.com");
    ASSERT_TRUE(answer.contains("error")) << c.name << ": " << answer.dump();
    // A fault in one column must not leave the row's other members beside the error.
    EXPECT_EQ(answer.size(), 1u) << c.name;
    const auto text = answer["error"].get<std::string>();
    EXPECT_NE(text.find(c.error_part), std::string::npos) << c.name << ": " << text;
    // rfind with position 0 tests for a prefix: these faults arise after connecting, so their text
    // must not begin like a connect failure.
    EXPECT_NE(text.rfind("db connect", 0), 0u) << c.name;
  }
}

}  // namespace

}  // namespace brindlewick
