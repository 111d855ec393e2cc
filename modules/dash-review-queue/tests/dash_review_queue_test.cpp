/*
 * Runs the review queue's process function on small batches and compares the resulting key/value
 * rows. The reviews helper builds the input, and kv_rows turns an output batch back into pairs.
 * Covered are the status mapping, the row order, an empty input and the column errors.
 */
#include "dash-review-queue/dash_review_queue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixtures/batch_fixture.h"
#include "test_support/column_errors.h"

namespace brindlewick {

namespace {

using test_fixture::KvRows;

// The identifiers also fill the ignored column, so two lists make three columns. Both lists need
// the same length, as they become columns of one batch.
record_batch::RecordBatch reviews(const std::vector<std::optional<std::string>>& ids,
                        const std::vector<std::optional<std::string>>& statuses) {
  // Found by name: the status column stands first here, with a column the module ignores.
  return test_fixture::batch({test_fixture::utf8("status", statuses), test_fixture::utf8("reason", ids),
                         test_fixture::utf8("review_id", ids)});
}

TEST(DashReviewQueue, StatusMapping) {
  struct Case { std::optional<std::string> status; const char* action; const char* queue_status; };
  // Matching is exact: "Approved" differs in one letter's case and "denied " in a trailing space,
  // so both fall through to pending, as do the empty and the null status.
  const Case cases[] = {
      // An approved unblock request is queued as "blocked", as the dashboard shows it.
      {"approved", "check", "blocked"},  {"denied", "cross", "unblocked"}, {"pending", "pending", "pending"},
      {"Approved", "pending", "pending"}, {"denied ", "pending", "pending"}, {"", "pending", "pending"},
      {std::nullopt, "pending", "pending"},
  };
  // One batch per case, so a failure points to a single status.
  for (const auto& c : cases) {
    auto out = dash_review_queue::process(reviews({"r"}, {c.status}));
    ASSERT_TRUE(out);
    EXPECT_EQ(test_fixture::kv_rows(*out), (KvRows{{"review_id", "r"}, {"action", c.action}, {"status", c.queue_status}}))
        << c.status.value_or("<null>");
  }
}

TEST(DashReviewQueue, ThreeRowsPerReviewInInputOrder) {
  // The second status has a capital letter and so gives the pending pair. The fourth review has a
  // null identifier but still yields its rows: 4 reviews make 12 rows.
  auto out = dash_review_queue::process(reviews({"r1", "r2", "r3", std::nullopt}, {"approved", "Approved", "denied", "denied"}));
  ASSERT_TRUE(out);
  EXPECT_EQ(test_fixture::kv_rows(*out), (KvRows{
                                        {"review_id", "r1"}, {"action", "check"}, {"status", "blocked"},
                                        {"review_id", "r2"}, {"action", "pending"}, {"status", "pending"},
                                        {"review_id", "r3"}, {"action", "cross"}, {"status", "unblocked"},
                                        {"review_id", ""}, {"action", "cross"}, {"status", "unblocked"},
                                    }));
  // The columns stay declared not null although one identifier was null, because that cell was
  // written as empty text.
  for (const auto& f : out->schema().fields) EXPECT_FALSE(f.nullable) << f.name;
}

// Without reviews the output still needs its two named columns, not just a row count of zero.
TEST(DashReviewQueue, NoReviewsNoRows) {
  auto out = dash_review_queue::process(reviews({}, {}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->num_rows(), 0u);
  EXPECT_EQ(test_fixture::field_names(*out), (std::vector<std::string>{"key", "value"}));
}

TEST(DashReviewQueue, ColumnErrors) {
  test_fixture::expect_column_errors(dash_review_queue::process,
                                test_fixture::batch({test_fixture::utf8("review_id", {"r1"}), test_fixture::utf8("status", {"approved"})}));
  // Here "review_id" is a cell under the column "key" and not a column name, so the first lookup
  // by name already fails.
  auto kv = dash_review_queue::process(test_fixture::key_values({{"review_id", "r1"}}));
  ASSERT_FALSE(kv);
  EXPECT_EQ(kv.error().text, "no review_id");
}

}  // namespace

}  // namespace brindlewick
