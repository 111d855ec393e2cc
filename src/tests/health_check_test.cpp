/*
 * Pins the health endpoint's JSON to exact bytes in its good and failed forms, and the step that
 * builds a record batch from a JSON array. health_answer turns a batch result into the reply
 * object, and build_spine_request fills gaps in its input with defaults, which batch_to_json makes
 * visible by writing the rows back out.
 */
#include "handlers/health_check.h"

#include <gtest/gtest.h>

#include "batch_json.h"
#include "json_write.h"

namespace brindlewick {

namespace {

using json = nlohmann::json;

TEST(HealthCheck, AnswerByteForByte) {
  const auto r = handlers::health_check(http::Request{});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body,
            R"({"certified":50,"modules":50,"spine":[{"blake3_hash":)"
            R"("3fe9c2a510e7c21d0b8febfdf6ab0d1806eb5b3bcdbf2c1ee4062baa9f762c7c","healthy":true,)"
            R"("key":"health_check","route_target":"","routed":false,"timestamp_ns":1000,)"
            R"("value":"healthy=true"}],"status":"healthy"})");
}

TEST(HealthCheck, ErrorForm) {
  const record_batch::BatchResult failed = record_batch::compute_error("no route_target");
  EXPECT_EQ(json_write::to_json(handlers::health_answer(failed)),
            R"({"msg":"Compute error: no route_target","status":"error"})");
}

TEST(HealthCheck, SpineRequestBuilder) {
  // Every element yields a row, even the bare 7. A key or route_target that is not a string
  // becomes "", and such a value becomes null. Timestamps are unsigned 64-bit:
  // 18446744073709551615 is kept, while -1, 1.5 or none at all becomes 1000.
  const auto b = handlers::build_spine_request(json::parse(
      R"([{"key":"health_check","value":"6","route_target":"","timestamp_ns":1000},)"
      R"( {"key":1,"value":2,"route_target":null,"timestamp_ns":-1}, 7,)"
      R"( {"timestamp_ns":18446744073709551615}, {"timestamp_ns":1.5}])"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(json_write::to_json(batch_json::batch_to_json(*b)),
            R"([{"key":"health_check","route_target":"","timestamp_ns":1000,"value":"6"},)"
            R"({"key":"","route_target":"","timestamp_ns":1000,"value":null},)"
            R"({"key":"","route_target":"","timestamp_ns":1000,"value":null},)"
            R"({"key":"","route_target":"","timestamp_ns":18446744073709551615,"value":null},)"
            R"({"key":"","route_target":"","timestamp_ns":1000,"value":null}])");
  // Only value may be null, which matches the rows above: the other three fall back to a default.
  const std::vector<std::pair<std::string, bool>> fields = {
      {"key", false}, {"value", true}, {"route_target", false}, {"timestamp_ns", false}};
  ASSERT_EQ(b->schema().fields.size(), fields.size());
  for (size_t i = 0; i < fields.size(); ++i)
    EXPECT_EQ(std::make_pair(b->schema().fields[i].name, b->schema().fields[i].nullable), fields[i]);
  // Unlike a bad element, input that is not an array is refused as a whole.
  EXPECT_EQ(handlers::build_spine_request(json::object()).error().text, "expected array");
}

}  // namespace

}  // namespace brindlewick
