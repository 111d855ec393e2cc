/*
 * Turns key/value rows into a Notice, which holds the cells of the single output row, and checks
 * its texts exactly: the title for each type, the wording of the body and what the identifier
 * depends on. notify() serves these tests, while the schema and column error tests call process()
 * directly. Identifiers are compared with fixed digests and with each other.
 */
#include "dash-notification/dash_notification.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/batch_fixture.h"
#include "test_support/column_errors.h"

namespace brindlewick {

namespace {

using test_fixture::text;
using Rows = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct Notice {
  std::string id, channel, severity, title, body, recipients;
  uint64_t timestamp_ms;
};

// Every cell is dereferenced, so none may be null, not even in the nullable recipients column. An
// error result is recorded as a failure and gives an empty Notice.
Notice notify(const Rows& rows) {
  auto out = dash_notification::process(test_fixture::key_values(rows));
  EXPECT_TRUE(out);
  if (!out) return {};
  EXPECT_EQ(out->num_rows(), 1u);
  return {*text(*out, "notification_id", 0), *text(*out, "channel", 0), *text(*out, "severity", 0),
          *text(*out, "title", 0),           *text(*out, "body", 0),    *text(*out, "recipients_json", 0),
          *test_fixture::unsigned64(*out, "timestamp_ms", 0)};
}

TEST(DashNotification, EmptyInput) {
  const Notice n = notify({});
  // b3sum of the 13 characters "1700000000000".
  EXPECT_EQ(n.id, "5a7ba8e1b31163fd9394ea944c10b571b9e76827256d9961def475f1798ff0cc");
  EXPECT_EQ(n.title, "Notification: ");
  EXPECT_EQ(n.body, " detected for . Category: . Severity: .");
  EXPECT_EQ(n.severity, "");
  EXPECT_EQ(n.channel, "dashboard");
  EXPECT_EQ(n.recipients, "[\"it_director\"]");
  // The 11 characters of it_director plus two quotes and two brackets make 15, so the text holds
  // no blanks.
  EXPECT_EQ(n.recipients.size(), 15u);
  EXPECT_EQ(n.timestamp_ms, 1700000000000u);
}

TEST(DashNotification, TitleByExactType) {
  struct Case { const char* type; const char* title; };
  // The type is compared whole, so another case or a trailing blank gets the general prefix, just
  // as the unlisted "policy" does. The URL follows directly, since each prefix ends in its own
  // blank.
  const Case cases[] = {
      {"new_block", "New Blocked Site: U"}, {"new_site", "New Suspicious Site: U"},
      {"unblock", "Site Unblocked: U"},     {"New_Block", "Notification: U"},
      {"new_block ", "Notification: U"},    {"", "Notification: U"},
      {"policy", "Notification: U"},
  };
  for (const auto& c : cases) EXPECT_EQ(notify({{"type", c.type}, {"url", "U"}}).title, c.title) << c.type;
}

TEST(DashNotification, BodyAndFold) {
  // The second "url" row replaces "first", "Url" is a different key and "other" is not read, so
  // both title and body show "U".
  const Notice n = notify({{"type", "new_site"}, {"url", "first"}, {"category", "gambling"},
                           {"severity", "high"}, {"Url", "ignored"}, {"url", "U"}, {"other", "x"}});
  EXPECT_EQ(n.body, "new_site detected for U. Category: gambling. Severity: high.");
  EXPECT_EQ(n.title, "New Suspicious Site: U");
  EXPECT_EQ(n.severity, "high");
  // Nothing is escaped or trimmed.
  const Notice raw = notify({{"type", " x\"<"}, {"url", "a b"}, {"category", "\n"}, {"severity", "Urgent "}});
  EXPECT_EQ(raw.body, " x\"< detected for a b. Category: \n. Severity: Urgent .");
  EXPECT_EQ(raw.severity, "Urgent ");
  // A later null row replaces "high" and reads as empty text; the earlier value does not show
  // through.
  EXPECT_EQ(notify({{"severity", "high"}, {"severity", std::nullopt}}).severity, "");
}

TEST(DashNotification, IdentifierFromTypeAndUrlOnly) {
  const Notice a = notify({{"type", "new_block"}, {"url", "http://x.test/"}});
  // b3sum of "new_blockhttp://x.test/1700000000000".
  EXPECT_EQ(a.id, "408a2ea83b7ecf883e0f4652d41838db8bbffa4dd8da57c6995b98e7591cfc24");
  // The two added values change the body and the severity but must leave the identifier alone,
  // whereas a different URL or type has to change it.
  const Notice b = notify({{"type", "new_block"}, {"url", "http://x.test/"}, {"category", "c"}, {"severity", "s"}});
  EXPECT_EQ(a.id, b.id);
  EXPECT_NE(a.id, notify({{"type", "new_block"}, {"url", "http://y.test/"}}).id);
  EXPECT_NE(a.id, notify({{"type", "unblock"}, {"url", "http://x.test/"}}).id);
}

TEST(DashNotification, OutputShape) {
  auto out = dash_notification::process(test_fixture::key_values({}));
  ASSERT_TRUE(out);
  EXPECT_EQ(test_fixture::field_names(*out), (std::vector<std::string>{"notification_id", "channel", "severity", "title",
                                                                   "body", "timestamp_ms", "recipients_json"}));
  const auto& f = out->schema().fields;
  // The first six columns must not be nullable. Index 6 is recipients_json, the one column
  // declared nullable, although process() fills it; index 5 is timestamp_ms.
  for (size_t i = 0; i < 6; ++i) EXPECT_FALSE(f[i].nullable) << f[i].name;
  EXPECT_TRUE(f[6].nullable);
  EXPECT_EQ(f[5].type, record_batch::DataType::UInt64);
}

TEST(DashNotification, ColumnErrors) {
  test_fixture::expect_column_errors(dash_notification::process, test_fixture::key_values({{"type", "new_block"}}));
}

}  // namespace

}  // namespace brindlewick
