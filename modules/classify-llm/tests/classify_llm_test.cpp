/*
 * Tests the classifier through process() and the local_llm client on its own, both against a fake
 * HTTP server. A typical test builds a batch with rows(), sets the server's reply, runs the code
 * with at(server) as endpoint, and then checks the output columns and the requests the server saw.
 * expected_hash() repeats the request id and timestamp that rows() writes, so the two must change
 * together. A reply stays set until it is replaced, so it has to be set before the call that
 * depends on it.
 */
#include "classify-llm/classify_llm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "classify-llm/classification.h"
#include "fixtures/batch_fixture.h"
#include "http_client.h"
#include "local_llm.h"
#include "row_hash.h"
#include "test_support/column_errors.h"
#include "test_support/fake_http_server.h"

namespace brindlewick {

namespace {

using test_fixture::text;
using FakeLlmServer = fake_http::Server;  // answers every call with the reply last set
using Txt = std::optional<std::string>;
using Conf = std::optional<double>;

// SetUp runs once, before the first test. The proxy variables are removed before the HTTP client
// is initialised and before a request is made.
class Environment : public ::testing::Environment {
  void SetUp() override {
    // Nothing here may reach a proxy instead of the fake server.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
    http_client::global_init();
  }
};
// The initialiser registers the environment during static initialisation, before the tests are
// run. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// One input row; a member left unset becomes a null in its column. The request id, tier and
// timestamp are the same for every row and are filled in by rows().
struct Row {
  std::string url = "u";
  Txt category;
  Conf confidence;
  Txt evidence;
};

// Turns the rows into columns of equal length. The tier is "ml" so that an output tier of "llm"
// can't have been copied from the input. An empty list gives a batch with all seven columns and no
// rows.
record_batch::RecordBatch rows(const std::vector<Row>& in) {
  std::vector<Txt> ids, urls, tiers, cats, evidence;
  std::vector<Conf> confs;
  for (const auto& r : in) {
    ids.push_back("r1");
    urls.push_back(r.url);
    tiers.push_back("ml");
    cats.push_back(r.category);
    confs.push_back(r.confidence);
    evidence.push_back(r.evidence);
  }
  return test_fixture::batch({test_fixture::utf8("request_id", ids), test_fixture::utf8("url", urls),
                         test_fixture::utf8("tier", tiers), test_fixture::utf8("category", cats),
                         test_fixture::float64("confidence", confs), test_fixture::utf8("evidence_json", evidence),
                         test_fixture::uint64("timestamp_ns", std::vector<uint64_t>(in.size(), 1000))});
}

std::string generate_url(const FakeLlmServer& server) { return server.url("/api/generate"); }

local_llm::Endpoint at(const FakeLlmServer& server) { return {generate_url(server), std::chrono::seconds(10)}; }

// The body is sent as given, even when it is not JSON, which lets a test try unreadable answers
// under a JSON content type.
void answer(FakeLlmServer& server, int status, std::string body) {
  server.set_reply(fake_http::reply(status, "application/json", std::move(body)));
}

// Points at a port that nobody listens on, so a call fails as Unreachable well before the ten
// seconds are over.
local_llm::Endpoint nowhere() {
  return {"http://127.0.0.1:" + std::to_string(fake_http::unused_port()) + "/api/generate",
          std::chrono::seconds(10)};
}

// The model's text is a JSON string inside the server's JSON, so dump() escapes it: {"a":1}
// travels as "{\"a\":1}". The classifier therefore parses twice, first the body and then this
// text.
std::string ollama_answer(std::string_view response) {
  return nlohmann::json{{"model", "nemotron-3-nano"}, {"response", response}, {"done", true}}.dump();
}

// The fields are joined without separators, in the order the classifier hashes them. The
// confidence is passed as text because its written form matters: 1.0 is hashed as "1" and negative
// zero as "-0". Null evidence is passed as an empty string.
std::string expected_hash(const std::string& url, const std::string& cat, std::string_view conf,
                          const std::string& evidence) {
  return row_hash::blake3_hex("r1" + url + "llm" + cat + std::string(conf) + evidence + "1000");
}

// Covers the threshold itself, 0.9, and the two kinds of missing category: null becomes "other",
// but an empty string is kept as it is.
TEST(ClassifyLlm, ConfidentRowsAreKeptWithoutACall) {
  FakeLlmServer server;
  auto out = classify_llm::process(rows({{"u", std::nullopt, 0.9, ""},
                                         {"u", "gambling", 0.95, "{\"k\": 1}"},
                                         {"u", "", 1.0, std::nullopt}}),
                                   at(server));
  ASSERT_TRUE(out.ok()) << out.error().text;
  // No reply was set, and none is needed: an empty request list proves that these rows were
  // settled locally.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(text(*out, "category", 0), "other");
  EXPECT_EQ(test_fixture::number(*out, "confidence", 0), 0.9);
  EXPECT_EQ(text(*out, "evidence_json", 0), std::nullopt);  // an empty evidence becomes null
  EXPECT_EQ(text(*out, "category", 1), "gambling");
  EXPECT_EQ(text(*out, "evidence_json", 1), "{\"k\": 1}");
  EXPECT_EQ(text(*out, "category", 2), "");
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(text(*out, "tier", i), "llm");
  EXPECT_EQ(text(*out, "blake3_hash", 0), expected_hash("u", "other", "0.9", ""));
  EXPECT_EQ(text(*out, "blake3_hash", 1), expected_hash("u", "gambling", "0.95", "{\"k\": 1}"));
  EXPECT_EQ(text(*out, "blake3_hash", 2), expected_hash("u", "", "1", ""));
}

// A confidence of 0.8999 lies just under the threshold, so this row has to be sent. The quotes and
// the line break in the URL and the page text show that the prompt is escaped correctly in the
// request body.
TEST(ClassifyLlm, RequestOnTheWire) {
  FakeLlmServer server;
  answer(server, 200, ollama_answer("{\"category\":\"news\",\"confidence\":0.7}"));
  auto out = classify_llm::process(rows({{"http://example.org/a\"b", "news", 0.8999, "page \"text\"\n"}}),
                                   at(server));
  ASSERT_TRUE(out.ok());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method + " " + req.target + " " + req.version, "POST /api/generate HTTP/1.1");
  EXPECT_EQ(req.header("content-type"), "application/json");
  // With an Expect header an HTTP client may wait for a 100 Continue before it sends the body.
  EXPECT_EQ(req.header("expect"), std::nullopt);

  // Built by the same function that process() uses. The checks on its parts below pin the wording,
  // and the comparison with req.body then pins what was sent.
  const std::string prompt = classify_llm::classification_prompt("http://example.org/a\"b", "page \"text\"\n");
  EXPECT_EQ(prompt.find("http://example.org/a\"b"), 477u);  // the fixed head is 477 bytes
  // Lines 1 to 5 and "URL: ", byte for byte: printf '%s' "$head" | b3sum
  EXPECT_EQ(row_hash::blake3_hex(prompt.substr(0, 477)),
            "a1ca17e9f6e4a264811a60c80ece579e748fc1dae1144cb8fa98799b4362c4b6");
  EXPECT_EQ(prompt.substr(0, 98),
            "You are a content classifier for a school web filter. Classify the following URL and page content\n");
  EXPECT_TRUE(prompt.ends_with("\nURL: http://example.org/a\"b\nPage content (first 500 chars): page \"text\"\n"));
  // Compact, members in ascending order, the prompt escaped by the JSON writer.
  EXPECT_EQ(req.body, "{\"model\":\"nemotron-3-nano\",\"prompt\":" + nlohmann::json(prompt).dump() +
                          ",\"stream\":false}");
  EXPECT_EQ(text(*out, "category", 0), "news");
  // The input said 0.8999, so 0.7 can only have come from the answer.
  EXPECT_EQ(test_fixture::number(*out, "confidence", 0), 0.7);
}

// Mixes two-byte and one-byte letters so that counting bytes would fail: the first 500 characters
// are 300 "é" and 200 "x", which makes 600 + 200 = 800 bytes.
TEST(ClassifyLlm, PromptExcerptCountsCharacters) {
  std::string evidence;
  for (int i = 0; i < 300; ++i) evidence += "é";  // two bytes each
  for (int i = 0; i < 300; ++i) evidence += "x";
  const std::string prompt = classify_llm::classification_prompt("u", evidence);
  const std::string head = "\nPage content (first 500 chars): ";
  const std::string excerpt = prompt.substr(prompt.find(head) + head.size());
  EXPECT_EQ(excerpt.size(), 300u * 2 + 200u);
  EXPECT_TRUE(classify_llm::classification_prompt("u", std::nullopt).ends_with("(first 500 chars): "));
  EXPECT_TRUE(classify_llm::classification_prompt("u", "short").ends_with("(first 500 chars): short"));
}

// The URLs show substring matching, case folding and the order of the rules. "display" contains
// play, "schedule" contains edu, and a URL with both edu and game is education because that group
// is tried first.
TEST(ClassifyLlm, FallbackWhenNothingListens) {
  struct Case {
    std::string url;
    std::string category;
  } cases[] = {
      {"http://example.org/PlAy", "video_games"},
      {"http://edu.example.org/game", "education"},
      {"http://example.org/display", "video_games"},
      {"http://example.org/schedule", "education"},
      {"http://FACEBOOK.example", "social_media"},
      {"http://poki.example", "video_games"},
      {"u", "other"},
  };
  std::vector<Row> in;
  // Each row arrives with a category and evidence, which must not reach the output: after a failed
  // call the category comes from the URL and the evidence is null.
  for (const auto& c : cases) in.push_back({c.url, "gambling", 0.5, "ev"});
  auto out = classify_llm::process(rows(in), nowhere());
  ASSERT_TRUE(out.ok());
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(text(*out, "category", i), cases[i].category) << cases[i].url;
    EXPECT_EQ(test_fixture::number(*out, "confidence", i), 0.5);
    EXPECT_EQ(text(*out, "evidence_json", i), std::nullopt);
  }
  // b3("r1ullmother0.51000")
  EXPECT_EQ(text(*out, "blake3_hash", 6), "262c0b2c3b78d8781b1d75094588286fe657548154a1a76e841247f12dfcc73d");
}

// Separates three levels of failure. A response text that is JSON but lacks a usable member gives
// 0.1 for the confidence, a text that is not JSON gives 0, and a body without a response text, or
// one that can't be read, goes to the keyword rules with 0.5. The evidence tells the last two
// apart: the server's JSON in the first case, null in the second.
TEST(ClassifyLlm, AnswerOutcomes) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string category;
    double confidence;
    Txt evidence;
    // The confidence as it appears in the hashed text, such as "1" for 1.0.
    std::string hash_confidence;
  } cases[] = {
      {"good answer", 200, ollama_answer("{\"category\":\"gambling\",\"confidence\":0.8}"), "gambling", 0.8,
       "{\"category\":\"gambling\",\"confidence\":0.8}", "0.8"},
      {"confidence as text", 200, ollama_answer("{\"category\":\"gambling\",\"confidence\":\"0.8\"}"), "gambling",
       0.1, "{\"category\":\"gambling\",\"confidence\":\"0.8\"}", "0.1"},
      {"category a number", 200, ollama_answer("{\"category\":5,\"confidence\":0.8}"), "other", 0.8,
       "{\"category\":5,\"confidence\":0.8}", "0.8"},
      {"empty category", 200, ollama_answer("{\"category\":\"\",\"confidence\":0.3}"), "", 0.3,
       "{\"category\":\"\",\"confidence\":0.3}", "0.3"},
      {"integer confidence", 200, ollama_answer(" {\"category\":\"Gambling\",\"confidence\":1}\n"), "Gambling", 1.0,
       " {\"category\":\"Gambling\",\"confidence\":1}\n", "1"},
      {"response not an object", 200, ollama_answer("[1]"), "other", 0.1, "[1]", "0.1"},
      // "-0" is negative zero, a floating-point number, in the answer as in the response.
      {"negative zero confidence", 200, ollama_answer("{\"category\":\"news\",\"confidence\":-0}"), "news", -0.0,
       "{\"category\":\"news\",\"confidence\":-0}", "-0"},
      {"no response member, negative zero", 200, "{\"x\":-0,\"y\":0}", "other", 0.5, "{\"x\":-0.0,\"y\":0}",
       "0.5"},
      {"words around the object", 200, ollama_answer("Sure: {\"category\":\"news\"}"), "other", 0.0,
       "Sure: {\"category\":\"news\"}", "0"},
      {"response with a byte-order mark", 200, ollama_answer("\xEF\xBB\xBF{}"), "other", 0.0, "\xEF\xBB\xBF{}", "0"},
      {"no response member, status 404", 404, "{\"error\":\"x\"}", "other", 0.5, "{\"error\":\"x\"}", "0.5"},
      {"response not a string", 200, "{\"response\":{\"category\":\"news\"},\"b\":1.0}", "other", 0.5,
       "{\"b\":1.0,\"response\":{\"category\":\"news\"}}", "0.5"},
      {"body not JSON", 200, "oops", "other", 0.5, std::nullopt, "0.5"},
      {"body JSON with trailing text", 200, "{\"response\":\"{}\"} x", "other", 0.5, std::nullopt, "0.5"},
      {"body nested too deep", 200, std::string(200, '[') + std::string(200, ']'), "other", 0.5, std::nullopt, "0.5"},
  };
  FakeLlmServer server;
  // One server serves all the cases, so the reply must be replaced before each run. The null
  // confidence forces a call.
  for (const auto& c : cases) {
    answer(server, c.status, c.body);
    auto out = classify_llm::process(rows({{"u", std::nullopt, std::nullopt, std::nullopt}}), at(server));
    ASSERT_TRUE(out.ok()) << c.name;
    EXPECT_EQ(text(*out, "category", 0), c.category) << c.name;
    EXPECT_EQ(test_fixture::number(*out, "confidence", 0), c.confidence) << c.name;
    // Negative zero compares equal to zero, so the line above can't see a lost sign.
    EXPECT_EQ(std::signbit(test_fixture::number(*out, "confidence", 0).value_or(0)), std::signbit(c.confidence)) << c.name;
    EXPECT_EQ(text(*out, "evidence_json", 0), c.evidence) << c.name;
    EXPECT_EQ(text(*out, "blake3_hash", 0), expected_hash("u", c.category, c.hash_confidence, c.evidence.value_or("")))
        << c.name;
  }
  // Exactly one request per case: an unreadable answer is not asked for again.
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

// The server accepts the request but sends nothing, so only the endpoint's limit of 800 ms ends
// the call. The keyword "school" then gives education.
TEST(ClassifyLlm, SilentServerTimesOutToTheFallback) {
  FakeLlmServer server;
  server.set_reply(fake_http::silence());
  const auto start = std::chrono::steady_clock::now();
  auto out = classify_llm::process(rows({{"http://school.example", std::nullopt, 0.1, "ev"}}),
                                   {generate_url(server), std::chrono::milliseconds(800)});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(text(*out, "category", 0), "education");
  EXPECT_EQ(test_fixture::number(*out, "confidence", 0), 0.5);
  EXPECT_EQ(text(*out, "evidence_json", 0), std::nullopt);
  // The lower bound leaves 100 ms of slack under the limit and shows that the call really waited
  // instead of failing at once.
  EXPECT_GE(elapsed, std::chrono::milliseconds(700));
  EXPECT_LT(elapsed, std::chrono::minutes(5));  // the silence lasts an hour: the limit cut it
}

TEST(ClassifyLlm, ColumnChecksMakeNoCall) {
  FakeLlmServer server;
  // rows() lays the columns out in the module's checking order.
  test_fixture::expect_column_errors([&](record_batch::RecordBatch b) { return classify_llm::process(std::move(b), at(server)); },
                                rows({{"u", std::nullopt, std::nullopt, std::nullopt}}));

  // A batch without rows is valid and still yields the full layout: the seven input columns plus
  // blake3_hash.
  auto empty = classify_llm::process(rows({}), at(server));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->num_rows(), 0u);
  EXPECT_EQ(empty->num_columns(), 8u);
  // Holds for the column errors above as well as for the empty batch, since both used this server.
  EXPECT_TRUE(server.requests().empty());
}

// The classifier treats these outcomes differently: a Reply is parsed, a NoResponse leaves its
// JSON as evidence, and a Failure leaves none.
TEST(LocalLlm, OutcomesAreToldApart) {
  FakeLlmServer server;
  answer(server, 200, ollama_answer("hi"));
  auto reply = local_llm::generate("p", at(server));
  ASSERT_TRUE(std::holds_alternative<local_llm::Reply>(reply));
  EXPECT_EQ(std::get<local_llm::Reply>(reply).response, "hi");

  // Status 500 with readable JSON is a NoResponse and not a Failure, so the body decides here, not
  // the status.
  answer(server, 500, "[]");
  EXPECT_TRUE(std::holds_alternative<local_llm::NoResponse>(local_llm::generate("p", at(server))));

  // Gives nullopt for an outcome that is not a Failure, so a wrong outcome shows up as a failed
  // comparison instead of an exception from std::get.
  auto kind = [](const local_llm::Outcome& o) {
    return std::holds_alternative<local_llm::Failure>(o) ? std::optional(std::get<local_llm::Failure>(o).kind)
                                                         : std::nullopt;
  };
  answer(server, 200, "not json");
  EXPECT_EQ(kind(local_llm::generate("p", at(server))), local_llm::FailureKind::Unreadable);
  EXPECT_EQ(kind(local_llm::generate("p", nowhere())), local_llm::FailureKind::Unreachable);
  server.set_reply(fake_http::silence());
  EXPECT_EQ(kind(local_llm::generate("p", {generate_url(server), std::chrono::milliseconds(300)})),
            local_llm::FailureKind::TimedOut);
}

// Fixes the limits of the parser: a bare value such as 3 is accepted, while empty text, a second
// value and a leading byte-order mark are refused. Nesting may be 128 deep but not 129.
TEST(LocalLlm, ParseJsonText) {
  using local_llm::parse_json_text;
  EXPECT_TRUE(parse_json_text(" {\"a\":1} \n"));
  EXPECT_TRUE(parse_json_text("3"));
  EXPECT_FALSE(parse_json_text(""));
  EXPECT_FALSE(parse_json_text("{} {}"));
  EXPECT_FALSE(parse_json_text("\xEF\xBB\xBF{}"));
  EXPECT_TRUE(parse_json_text(std::string(128, '[') + std::string(128, ']')));
  EXPECT_FALSE(parse_json_text(std::string(129, '[') + std::string(129, ']')));
  EXPECT_TRUE(parse_json_text("[\"[[[[\"]"));  // brackets inside strings do not count
  // An integer type has no negative zero, so -0 must be read as floating point to keep its sign,
  // while 0 and -1 stay integers.
  const auto negative_zero = parse_json_text("[-0, 0, -1, -0.0]");
  ASSERT_TRUE(negative_zero);
  EXPECT_TRUE((*negative_zero)[0].is_number_float());
  EXPECT_TRUE(std::signbit((*negative_zero)[0].get<double>()));
  EXPECT_TRUE((*negative_zero)[1].is_number_unsigned());
  EXPECT_EQ((*negative_zero)[2].get<std::int64_t>(), -1);
  EXPECT_TRUE(std::signbit((*negative_zero)[3].get<double>()));
}

}  // namespace

}  // namespace brindlewick
