// Tests of the ticket and unblock-review modules: TicketRecord batches from a table of
// tickets, and a fake local LLM server set up for one outcome of a consultation.
//
//   ticket_fixture::FakeLlm llm(ticket_fixture::answer(R"({"category":"simple"})"));
//   auto out = ai_ticket_triage::process(ticket_fixture::tickets({{}}), llm.endpoint());
//   EXPECT_EQ(llm.prompts().at(0), "Classify this IT ticket ...");
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/batch_fixture.h"
#include "json_write.h"
#include "local_llm.h"
#include "shapes.h"
#include "test_support/column_errors.h"
#include "test_support/fake_http_server.h"

namespace brindlewick::ticket_fixture {

// A ticket as intake writes it, unless a test says otherwise.
struct Ticket {
  std::string ticket_id = "t1";
  std::optional<std::string> submitter_id;
  std::string subject;
  std::string body;
  std::optional<std::string> category;
  std::optional<std::string> priority = "normal";
  std::string status = "new";
  uint64_t created_ts = 1;
  std::string blake3_hash = "h1";
};

inline record_batch::RecordBatch tickets(const std::vector<Ticket>& rows) {
  shapes::TicketColumns c;
  for (const auto& t : rows) {
    c.ticket_id.append(t.ticket_id);
    c.submitter_id.append(t.submitter_id);
    c.subject.append(t.subject);
    c.body.append(t.body);
    c.category.append(t.category);
    c.priority.append(t.priority);
    c.status.append(t.status);
    c.created_ts.append(t.created_ts);
    c.blake3_hash.append(t.blake3_hash);
  }
  return c.finish();
}

// How the fake server behaves: a reply, or nothing listening at all.
struct Scenario {
  std::string name;
  std::optional<fake_http::Reply> reply;  // nullopt: no listener
  std::chrono::milliseconds time_limit{10000};
};

// The server's usual answer: {"response": text}.
inline Scenario answer(const std::string& response_text) {
  std::string body = R"({"done":true,"model":"nemotron-3-nano","response":)";
  json_write::append_quoted(body, response_text);
  body += "}";
  return {"answer " + response_text, fake_http::reply(200, "application/json", body)};
}

// A raw body with the given status.
inline Scenario body(int status, const std::string& raw) {
  return {"body " + raw, fake_http::reply(status, "application/json", raw)};
}

// Accepts and never answers; the caller's limit is cut short.
inline Scenario silent() { return {"silent", fake_http::silence(), std::chrono::milliseconds(300)}; }

inline Scenario no_listener() { return {"no listener", std::nullopt}; }

// Status and headers arrive, then a body that cannot be read (broken chunked framing).
inline Scenario broken_body() {
  fake_http::Reply r = fake_http::reply(200, "application/json", "zz\r\nnot a chunk");
  r.headers = {{"Transfer-Encoding", "chunked"}};
  return {"broken body", r};
}

// The three failure kinds, each by every road that leads to it.
inline std::vector<Scenario> timed_out_scenarios() { return {silent()}; }
inline std::vector<Scenario> unreachable_scenarios() { return {no_listener()}; }
inline std::vector<Scenario> unreadable_scenarios() {
  return {
      body(200, "hello"),                                    // body not JSON
      body(500, R"({"error":"x"})"),                         // no "response"
      body(200, R"({"response":5})"),                        // "response" not a string
      body(200, R"(["response"])"),                          // body not an object
      answer(R"({"category":"simple"} Hope this helps.)"),   // prose after the value
      answer("```json\n{\"category\":\"simple\"}\n```"),    // fenced
      answer(""),                                            // no value at all
      broken_body(),
  };
}

class FakeLlm {
 public:
  explicit FakeLlm(const Scenario& scenario) {
    if (scenario.reply) {
      server_ = std::make_unique<fake_http::Server>(*scenario.reply);
      endpoint_ = {server_->url("/api/generate"), scenario.time_limit};
    } else {
      endpoint_ = {"http://127.0.0.1:" + std::to_string(fake_http::unused_port()) + "/api/generate",
                   scenario.time_limit};
    }
  }

  const local_llm::Endpoint& endpoint() const { return endpoint_; }

  std::vector<fake_http::Request> requests() const {
    return server_ ? server_->requests() : std::vector<fake_http::Request>{};
  }

  // The "prompt" member of every request body, in order.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const auto& r : requests())
      out.push_back(nlohmann::json::parse(r.body, nullptr, false).value("prompt", std::string("(none)")));
    return out;
  }

 private:
  std::unique_ptr<fake_http::Server> server_;
  local_llm::Endpoint endpoint_;
};

// The tests' base: the fake server is reached directly, whatever the proxy variables say.
class LlmTest : public ::testing::Test {
 protected:
  fake_http::NoProxyEnv no_proxy_;
};

// A module's process over `rows`, consulting `llm`. A failed batch fails the test and
// gives no rows.
using Process = record_batch::BatchResult (*)(record_batch::RecordBatch, const local_llm::Endpoint&);
inline record_batch::RecordBatch run(Process process, const std::vector<Ticket>& rows, const FakeLlm& llm) {
  auto out = process(tickets(rows), llm.endpoint());
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().text);
  return out.ok() ? *out : record_batch::RecordBatch{};
}

// Every "no X" / "X not T" in column order, and a key/value batch (`key_values`) refused
// for its missing "ticket_id", all before any call reaches `llm`.
inline void expect_column_errors_without_calls(Process process, const FakeLlm& llm,
                                               const record_batch::RecordBatch& key_values = test_fixture::key_values({})) {
  test_fixture::expect_column_errors([&](record_batch::RecordBatch b) { return process(std::move(b), llm.endpoint()); },
                                tickets({{}}));
  auto refused = process(key_values, llm.endpoint());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "no ticket_id");
  EXPECT_EQ(llm.requests().size(), 0u);
}

}  // namespace brindlewick::ticket_fixture
