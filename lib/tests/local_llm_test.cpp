// generate and read_answer: the outcome kinds against a fake local LLM server, the
// request it sends, and the reading of an answer's fields.
#include "local_llm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>

#include "cancellation.h"
#include "http_client.h"
#include "memory_budget.h"
#include "test_support/fake_http_server.h"
#include "test_support/ticket_fixture.h"

namespace brindlewick {

namespace {

using ticket_fixture::FakeLlm;
using ticket_fixture::Scenario;

class ConsultLocalLlmTest : public ::testing::Test {
 protected:
  fake_http::NoProxyEnv no_proxy_;
};

// The call as the ticket and unblock-review modules make it.
local_llm::Consulted consult(std::string_view prompt, const local_llm::Endpoint& endpoint) {
  return local_llm::read_answer(local_llm::generate(prompt, endpoint));
}

const char* kind_of(const local_llm::Consulted& o) {
  if (std::holds_alternative<local_llm::Answer>(o)) return "Answer";
  switch (std::get<local_llm::FailureKind>(o)) {
    case local_llm::FailureKind::TimedOut:
      return "TimedOut";
    case local_llm::FailureKind::Unreachable:
      return "Unreachable";
    case local_llm::FailureKind::Unreadable:
      break;
  }
  return "Unreadable";
}

TEST_F(ConsultLocalLlmTest, SortsEveryFailureIntoItsKind) {
  struct Case {
    std::vector<Scenario> scenarios;
    const char* kind;
  };
  fake_http::Reply dropped;  // reads the request, closes without a status line
  dropped.drop = true;
  const Case cases[] = {
      {ticket_fixture::timed_out_scenarios(), "TimedOut"},
      {ticket_fixture::unreachable_scenarios(), "Unreachable"},
      {{{"dropped before the status line", dropped}}, "Unreachable"},
      {ticket_fixture::unreadable_scenarios(), "Unreadable"},
  };
  for (const auto& c : cases) {
    for (const auto& scenario : c.scenarios) {
      SCOPED_TRACE(scenario.name);
      FakeLlm llm(scenario);
      const auto start = std::chrono::steady_clock::now();
      EXPECT_STREQ(kind_of(consult("p", llm.endpoint())), c.kind);
      // The silent peer holds its call for an hour: ended well before, it was cut.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(5));
    }
  }
}

// The phase decides the kind: a failure once the status and headers are in is a body
// that cannot be read, whatever the transport reports.
TEST_F(ConsultLocalLlmTest, TheClientTellsWhetherTheHeadersHadArrived) {
  fake_http::Reply dropped;
  dropped.drop = true;
  const Scenario before{"dropped", dropped};
  for (const auto& [scenario, headers_received] :
       {std::pair{before, false}, std::pair{ticket_fixture::broken_body(), true}}) {
    SCOPED_TRACE(scenario.name);
    FakeLlm llm(scenario);
    http_client::Request request;
    request.url = llm.endpoint().url;
    const auto outcome = http_client::perform(request);
    const auto* failure = std::get_if<http_client::Failure>(&outcome);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->headers_received, headers_received) << failure->message;
  }
}

TEST_F(ConsultLocalLlmTest, AnyOneJsonValueIsAnAnswerButOnlyStringMembersOfAnObjectAreFields) {
  struct Case {
    std::string response;
    std::optional<std::string> category;
  };
  const Case cases[] = {
      {R"({"category":"simple"})", "simple"},
      {" \n{\"category\":\" Simple \"}\r\n\t", " Simple "},  // white space around it; value untouched
      {R"({"category":""})", ""},
      {R"({"category":null})", std::nullopt},
      {R"({"category":3})", std::nullopt},
      {R"({"category":true})", std::nullopt},
      {R"({"category":["simple"]})", std::nullopt},
      {R"({"category":{"a":"simple"}})", std::nullopt},
      {R"({"Category":"simple"})", std::nullopt},
      {R"("category")", std::nullopt},
      {"42", std::nullopt},
      {"null", std::nullopt},
      {R"([{"category":"simple"}])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    FakeLlm llm(ticket_fixture::answer(c.response));
    const local_llm::Consulted o = consult("p", llm.endpoint());
    const auto* answer = std::get_if<local_llm::Answer>(&o);
    ASSERT_NE(answer, nullptr) << kind_of(o);
    const auto field = answer->field("category");
    EXPECT_EQ(field ? std::optional<std::string>(std::string(*field)) : std::nullopt, c.category);
    EXPECT_FALSE(answer->field("priority"));
  }
}

TEST_F(ConsultLocalLlmTest, ErrorStatusWithAResponseIsReadLikeSuccess) {
  FakeLlm llm(ticket_fixture::body(500, R"({"response":"{\"category\":\"simple\"}"})"));
  const local_llm::Consulted o = consult("p", llm.endpoint());
  ASSERT_TRUE(std::holds_alternative<local_llm::Answer>(o)) << kind_of(o);
  EXPECT_EQ(std::get<local_llm::Answer>(o).field("category"), "simple");
}

TEST_F(ConsultLocalLlmTest, PostsTheRequestBodyToTheGenerateEndpoint) {
  FakeLlm llm(ticket_fixture::answer("{}"));
  consult("Say \"hi\"\n\\ é", llm.endpoint());
  const auto requests = llm.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/generate");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_FALSE(requests[0].header("authorization"));
  EXPECT_EQ(requests[0].body, R"({"model":"nemotron-3-nano","prompt":"Say \"hi\"\n\\ é","stream":false})");
}

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string wide(size_t count) {
  std::string out = "[";
  for (size_t i = 0; i < count; ++i) out += i == 0 ? "{}" : ",{}";
  return out + "]";
}

// A body of exactly `size` bytes: {"response":"[xx...x]"}.
std::string padded_answer(size_t size) {
  const std::string head = R"({"response":"[)", tail = R"(]"})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Deep, wide and oversized answers end as unreadable, in time, for both callers: the
// answer body is read up to 1 MiB, and both it and its "response" text at most 128 deep.
TEST_F(ConsultLocalLlmTest, DeepWideAndOversizedAnswersAreUnreadable) {
  struct Case {
    const char* name;
    std::string body;
    const char* consulted;  // the outcome as read_answer reads it
    const char* generated;  // generate's outcome
  };
  const Case cases[] = {
      {"1,000,000 deep, over the cap", nested(1000000), "Unreadable", "Failure"},
      {"400,000 deep", nested(400000), "Unreadable", "Failure"},
      {"400,000 wide, over the cap", wide(400000), "Unreadable", "Failure"},
      {"300,000 wide", wide(300000), "Unreadable", "NoResponse"},
      {"response 400,000 deep", R"({"response":")" + nested(400000) + R"("})", "Unreadable", "Reply"},
      {"response 300,000 wide", R"({"response":")" + wide(300000) + R"("})", "Answer", "Reply"},
      {"1 MiB", padded_answer(1024 * 1024), "Unreadable", "Reply"},  // the text "[xx..]" is no JSON
      {"1 MiB and a byte", padded_answer(1024 * 1024 + 1), "Unreadable", "Failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLlm llm(ticket_fixture::body(200, c.body));
    const local_llm::Outcome generated = local_llm::generate("p", llm.endpoint());
    EXPECT_STREQ(kind_of(local_llm::read_answer(generated)), c.consulted);
    const char* kind = std::holds_alternative<local_llm::Reply>(generated)        ? "Reply"
                       : std::holds_alternative<local_llm::NoResponse>(generated) ? "NoResponse"
                                                                                  : "Failure";
    EXPECT_STREQ(kind, c.generated);
    if (const auto* failure = std::get_if<local_llm::Failure>(&generated)) {
      EXPECT_EQ(failure->kind, local_llm::FailureKind::Unreadable) << failure->message;
    }
  }
}

// The answer's body and tree count against the memory budget: what the outcome keeps
// holds its part while it lives, and an answer or "response" whose tree does not fit
// beside what others hold is Unreadable.
TEST_F(ConsultLocalLlmTest, AnswersHoldTheirPartOfTheMemoryBudget) {
  auto& budget = memory_budget::process();
  std::string objects = "[{\"a\":1}";
  for (int i = 1; i < 50000; ++i) objects += ",{\"a\":1}";
  objects += "]";
  const size_t tree = memory_budget::tree_bytes(objects);
  ASSERT_GT(tree, 8u * 1024 * 1024);
  auto leave_free = [&](size_t bytes) {
    auto held = budget.try_reserve(budget.capacity() - budget.in_use() - bytes);
    EXPECT_TRUE(std::holds_alternative<memory_budget::Reservation>(held));
    return held;
  };
  const size_t before = budget.in_use();

  FakeLlm no_response(ticket_fixture::body(200, objects));
  {
    const local_llm::Outcome generated = local_llm::generate("p", no_response.endpoint());
    ASSERT_TRUE(std::holds_alternative<local_llm::NoResponse>(generated));
    EXPECT_GE(budget.in_use() - before, tree);
  }
  EXPECT_EQ(budget.in_use(), before);
  {
    const auto others = leave_free(tree / 2);
    const local_llm::Outcome generated = local_llm::generate("p", no_response.endpoint());
    ASSERT_TRUE(std::holds_alternative<local_llm::Failure>(generated));
    EXPECT_EQ(std::get<local_llm::Failure>(generated).kind, local_llm::FailureKind::Unreadable);
  }

  FakeLlm reply(ticket_fixture::answer(objects));
  {
    const local_llm::Consulted consulted = consult("p", reply.endpoint());
    ASSERT_TRUE(std::holds_alternative<local_llm::Answer>(consulted));
    EXPECT_GE(budget.in_use() - before, tree);
  }
  EXPECT_EQ(budget.in_use(), before);
  {
    // Room for the answer and its small tree, not for the tree of its "response".
    const auto others = leave_free(tree / 2);
    const local_llm::Outcome generated = local_llm::generate("p", reply.endpoint());
    ASSERT_TRUE(std::holds_alternative<local_llm::Reply>(generated));
    EXPECT_STREQ(kind_of(local_llm::read_answer(generated)), "Unreadable");
  }
  EXPECT_EQ(budget.in_use(), before);
}

TEST_F(ConsultLocalLlmTest, NoCallIsMadeOnceTheClientHasGone) {
  FakeLlm llm(ticket_fixture::answer(R"({"category":"simple"})"));
  const cancellation::Flag gone{true};
  const cancellation::Scope scope(&gone);
  const local_llm::Outcome outcome = local_llm::generate("p", llm.endpoint());
  EXPECT_TRUE(std::holds_alternative<local_llm::Failure>(outcome));
  EXPECT_STREQ(kind_of(local_llm::read_answer(outcome)), "Unreachable");
  EXPECT_TRUE(llm.requests().empty());
}

TEST_F(ConsultLocalLlmTest, TheBuiltInEndpointIsThePortOfTheLocalServer) {
  const local_llm::Endpoint built_in;
  EXPECT_EQ(built_in.url, "http://127.0.0.1:11434/api/generate");
  EXPECT_EQ(built_in.time_limit, std::chrono::seconds(120));
}

}  // namespace

}  // namespace brindlewick
