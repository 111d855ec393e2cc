/*
 * Runs process() on key/value batches and compares the output rows with expected status and
 * response pairs. overview() makes the call and unpacks the batch, and answer() builds the
 * expectation. Two tables of cases cover which text matches an endpoint and which row supplies it;
 * the remaining tests check the schema and the column errors.
 */
#include "dash-api/dash_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/batch_fixture.h"
#include "test_support/column_errors.h"

namespace brindlewick {

namespace {

using test_fixture::KvRows;
using Rows = std::vector<std::pair<std::string, std::optional<std::string>>>;

constexpr const char* kNotFound = R"({"error":"not found"})";

// An error result is recorded as a failure and gives an empty list, so the caller's comparison
// still runs without dereferencing it.
KvRows overview(const Rows& rows) {
  auto out = dash_api::process(test_fixture::key_values(rows));
  EXPECT_TRUE(out);
  return out ? test_fixture::kv_rows(*out) : KvRows{};
}

KvRows answer(const char* status, const char* response) { return {{"status", status}, {"response", response}}; }

TEST(DashApi, EndpointTable) {
  struct Case { std::string endpoint; const char* status; const char* response; };
  // The case with the explicit length 15 keeps a trailing NUL: "/notifications" has 14 characters,
  // so the text differs from the table entry by one byte that a plain C string would lose.
  const std::vector<Case> cases = {
      {"/flagged-students", "200", R"({"students":[]})"},
      {"/review-queue", "200", R"({"reviews":[]})"},
      {"/device-search", "200", R"({"devices":[]})"},
      {"/system-health", "200", R"({"healthy":true,"modules":5})"},
      {"/notifications", "200", R"({"notifications":[]})"},
      // Matched exactly against the whole text.
      {"system-health", "404", kNotFound},
      {"/system-health/", "404", kNotFound},
      {"/system-health?x=1", "404", kNotFound},
      {"/System-Health", "404", kNotFound},
      {" /review-queue", "404", kNotFound},
      {"/review-queue ", "404", kNotFound},
      {"/api/v1/dash/review-queue", "404", kNotFound},
      {std::string("/notifications\0", 15), "404", kNotFound},
      {"", "404", kNotFound},
  };
  for (const auto& c : cases)
    EXPECT_EQ(overview({{"endpoint", c.endpoint}}), answer(c.status, c.response)) << c.endpoint;
}

TEST(DashApi, WhichEndpointRowCounts) {
  struct Case { const char* name; Rows rows; const char* status; const char* response; };
  // One row is chosen before the lookup: with "/review-queue" followed by "/nope", only "/nope" is
  // looked up, and there is no falling back to the earlier known endpoint. Keys are
  // case-sensitive, so "Endpoint" does not count, and a "method" row changes nothing whether it
  // comes before or after.
  const std::vector<Case> cases = {
      {"no rows", {}, "404", kNotFound},
      {"no endpoint row", {{"method", "GET"}, {"Endpoint", "/review-queue"}}, "404", kNotFound},
      {"null endpoint", {{"endpoint", std::nullopt}}, "404", kNotFound},
      {"later unknown wins", {{"endpoint", "/review-queue"}, {"endpoint", "/nope"}}, "404", kNotFound},
      {"later known wins", {{"endpoint", "/nope"}, {"endpoint", "/review-queue"}}, "200", R"({"reviews":[]})"},
      {"method GET", {{"method", "GET"}, {"endpoint", "/review-queue"}}, "200", R"({"reviews":[]})"},
      {"method POST", {{"endpoint", "/review-queue"}, {"method", "POST"}}, "200", R"({"reviews":[]})"},
      {"method empty", {{"method", ""}, {"endpoint", "/review-queue"}}, "200", R"({"reviews":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(overview(c.rows), answer(c.status, c.response)) << c.name;
}

TEST(DashApi, OutputDeclaresBothColumnsNotNull) {
  auto out = dash_api::process(test_fixture::key_values({}));
  ASSERT_TRUE(out);
  EXPECT_EQ(test_fixture::field_names(*out), (std::vector<std::string>{"key", "value"}));
  for (const auto& f : out->schema().fields) EXPECT_FALSE(f.nullable) << f.name;
}

TEST(DashApi, ColumnErrors) {
  test_fixture::expect_column_errors(dash_api::process, test_fixture::key_values({{"endpoint", "/review-queue"}}));
}

}  // namespace

}  // namespace brindlewick
