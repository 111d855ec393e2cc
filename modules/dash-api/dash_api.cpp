/*
 * Looks up the last "endpoint" value of the input in a constant table and returns the answer as
 * two key/value rows. An absent endpoint is looked up as the empty text, which the table does not
 * hold, so it gets the 404 answer instead of an error.
 */
#include "dash-api/dash_api.h"

#include <array>
#include <string>

#include "kv_frame.h"

namespace brindlewick::dash_api {

namespace {

struct Endpoint {
  std::string_view path;
  std::string_view response;
};

constexpr std::array<Endpoint, 5> kEndpoints = {{
    {"/flagged-students", R"({"students":[]})"},
    {"/review-queue", R"({"reviews":[]})"},
    {"/device-search", R"({"devices":[]})"},
    {"/system-health", R"({"healthy":true,"modules":5})"},
    {"/notifications", R"({"notifications":[]})"},
}};

}  // namespace

// The returned views point at string literals, so they stay valid after the call.
StubAnswer answer_for(std::string_view endpoint) {
  for (const Endpoint& e : kEndpoints)
    if (e.path == endpoint) return {"200", e.response};
  return {"404", R"({"error":"not found"})"};
}

record_batch::BatchResult process(record_batch::RecordBatch input) {
  auto columns = kv_frame::check_columns(input);
  if (!columns) return columns.error();
  const StubAnswer a = answer_for(kv_frame::last_value(*columns, "endpoint").value_or(""));
  return kv_frame::to_batch({{"status", std::string(a.status)}, {"response", std::string(a.response)}},
                            kv_frame::ValueColumn::NotNull);
}

}  // namespace brindlewick::dash_api
