/*
 * Checks the site classifier against a local HTTP server that plays the hosted service. The
 * WithoutKey and WithKey fixtures set the key variable for the length of a test, which decides
 * whether compute_openrouter asks the service or goes straight to the flag rules. Cases with a key
 * mostly go through ask, which points the endpoint at the fake server. The tests then look at the
 * recorded request, the returned row or the line on standard error. A source of "openrouter" or
 * "fallback" tells which path produced a row.
 */
#include "classify-openrouter/classify_openrouter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "json_write.h"
#include "row_hash.h"
#include "test_support/fake_http_server.h"

namespace brindlewick {

namespace {

using kv_frame::Pairs;

struct Row {
  std::string category, subcategory, confidence, policy, reason, source;
};

// Reads the fields by position, from 1 to 6, leaving out the domain at 0 and the hash at 7.
// EXPECT_EQ records a wrong size but does not stop, so the return below it is what prevents
// indexing past the end.
Row row_of(const Pairs& p) {
  EXPECT_EQ(p.size(), 8u);
  if (p.size() != 8u) return {};
  return {*p[1].value, *p[2].value, *p[3].value, *p[4].value, *p[5].value, *p[6].value};
}

// The label names the failing case, since many cases of a loop share these comparisons.
void expect_row(const Row& got, const Row& want, const std::string& label) {
  EXPECT_EQ(got.category, want.category) << label;
  EXPECT_EQ(got.subcategory, want.subcategory) << label;
  EXPECT_EQ(got.confidence, want.confidence) << label;
  EXPECT_EQ(got.policy, want.policy) << label;
  EXPECT_EQ(got.reason, want.reason) << label;
  EXPECT_EQ(got.source, want.source) << label;
}

// The service's answer carrying `reply` as the model's message text.
std::string completion(const std::string& reply) {
  // The reply is itself JSON text and has to sit inside a JSON string, so its quotes and
  // backslashes are escaped.
  return R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":")" +
         json_write::escaped(reply) + R"("}}]})";
}

// Held as a member so that it is in place before the test body starts and is undone only after it
// ends. The base is constructed before the key variable of the derived fixtures is set.
class OpenRouterTest : public ::testing::Test {
 protected:
  fake_http::NoProxyEnv no_proxy_;
};

class WithoutKey : public OpenRouterTest {
 protected:
  fake_http::ScopedEnv key_{"OPENROUTER_API_KEY", std::nullopt};
};

class WithKey : public OpenRouterTest {
 protected:
  // Sends the call to the fake server under the same path as the built-in endpoint. The limit of 2
  // seconds keeps a stuck exchange from holding the test for the default 30.
  Pairs ask(fake_http::Server& service, const kv_frame::Map& map) {
    classify_openrouter::Settings s;
    s.endpoint = service.url("/api/v1/chat/completions");
    s.timeout = std::chrono::milliseconds(2000);
    return classify_openrouter::compute_openrouter(map, s);
  }
  fake_http::ScopedEnv key_{"OPENROUTER_API_KEY", "sk-test"};
};

TEST_F(WithoutKey, EmptyInputGivesTheNoSignalsRow) {
  Pairs out = classify_openrouter::compute_openrouter({});
  ASSERT_EQ(out.size(), 8u);
  // Pins the order of the output pairs, on which row_of depends.
  const char* keys[] = {"domain", "category", "subcategory", "confidence", "policy", "reason", "source", "blake3_hash"};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(out[i].key, keys[i]);
  EXPECT_EQ(out[0].value, "");
  expect_row(row_of(out), {"other", "unknown", "0.50", "review", "no_signals", "fallback"}, "empty");
  // With no domain in the map, the hashed text starts at the category.
  EXPECT_EQ(out[7].value, row_hash::blake3_hex("otherunknown0.50reviewno_signalsfallback"));
  EXPECT_EQ(out[7].value->substr(0, 8), "ad9da226");
}

TEST_F(WithoutKey, FlagRulesTakeTheFirstRowThatHolds) {
  struct Case {
    std::string flags;
    Row want;
  };
  // Cases with two flags show which rule comes first. Ads alone match no rule, and neither does
  // the string "true", an object wrapped in an array or text that is not JSON.
  const Case cases[] = {
      {R"({"has_games":true})", {"video_games", "browser_games", "0.85", "block", "games_detected", "fallback"}},
      {R"({"has_games":true,"has_social_login":true})",
       {"video_games", "browser_games", "0.85", "block", "games_detected", "fallback"}},
      {R"({"has_social_login":true})", {"social_media", "general", "0.80", "block", "social_detected", "fallback"}},
      {R"({"has_social_login":true,"has_educational_content":true,"has_video_player":false})",
       {"education", "general", "0.85", "allow", "education_detected", "fallback"}},
      {R"({"has_video_player":true,"has_educational_content":true})",
       {"streaming_media", "video", "0.75", "review", "video_player_detected", "fallback"}},
      {R"({"has_ads":true})", {"other", "unknown", "0.50", "review", "no_signals", "fallback"}},
      {R"({"has_ads":true,"has_tracking":true})",
       {"other", "ad_supported", "0.60", "review", "ads_and_tracking", "fallback"}},
      {R"({"has_games":"true"})", {"other", "unknown", "0.50", "review", "no_signals", "fallback"}},
      {R"([{"has_games":true}])", {"other", "unknown", "0.50", "review", "no_signals", "fallback"}},
      {"not json", {"other", "unknown", "0.50", "review", "no_signals", "fallback"}},
  };
  for (const auto& c : cases) {
    Pairs out = classify_openrouter::compute_openrouter({{"domain", "d"}, {"content_flags", c.flags}});
    expect_row(row_of(out), c.want, c.flags);
  }
}

TEST_F(WithoutKey, NoCallIsMade) {
  // The server would give a usable answer, so a call made by mistake would show up in the source
  // as well as in the request count.
  fake_http::Server service(fake_http::reply(200, "application/json", completion(R"({"category":"news","confidence":1})")));
  classify_openrouter::Settings s;
  s.endpoint = service.url("/");
  Pairs out = classify_openrouter::compute_openrouter({{"content_flags", R"({"has_games":true})"}}, s);
  EXPECT_EQ(row_of(out).source, "fallback");
  EXPECT_EQ(service.request_count(), 0u);

  // These two bytes are not valid UTF-8, so api_key treats the variable as absent although it is
  // set.
  fake_http::ScopedEnv bad_key("OPENROUTER_API_KEY", "\xff\xfe");
  classify_openrouter::compute_openrouter({}, s);
  EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(WithKey, RequestCarriesTheKeyThePromptAndTheModel) {
  // Pins the length of the instructions, so that an accidental edit of the prompt is noticed.
  EXPECT_EQ(classify_openrouter::prompt_preamble().size(), 456u);
  fake_http::Server service(fake_http::reply(200, "application/json", completion(R"({"category":"news","confidence":0.9})")));
  // "nope" and "x{" are not JSON and must turn into {} and []. links_found is not among the keys
  // that site_analysis reads, so it must not reach the prompt.
  ask(service, {{"domain", "ex.com"},
                {"title", "T \"q\""},
                {"meta_description", "M"},
                {"content_flags", "nope"},
                {"headings", "x{"},
                {"page_count", "1"},
                {"links_found", "[\"/ignored\"]"}});
  auto seen = service.requests();
  // Stops the test here if the count is wrong, because the lines below index the first request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/chat/completions");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  const std::string analysis =
      R"({"content_flags":{},"domain":"ex.com","headings":[],"meta_description":"M","page_count":"1","title":"T \"q\""})";
  const std::string prompt = std::string(classify_openrouter::prompt_preamble()) + analysis;
  // Compares the whole body as text, so the sorted key order matters too. The quotes in the title
  // are escaped twice, once within the analysis and once more when the prompt becomes a JSON
  // string.
  EXPECT_EQ(seen[0].body, R"({"messages":[{"content":")" + json_write::escaped(prompt) +
                              R"(","role":"user"}],"model":"openai/gpt-4o-mini","response_format":{"type":"json_object"}})");
  EXPECT_EQ(prompt.substr(0, 73), "Classify this website for K-12 web filtering. Return ONLY a JSON object.\n");
  EXPECT_NE(prompt.find("\n\nWebsite analysis:\n{\"content_flags\""), std::string::npos);
}

TEST_F(WithKey, SiteAnalysisKeepsParsedValuesAsTheyAre) {
  // The answer {} is unusable, which does not matter here: only the request is examined.
  fake_http::Server service(fake_http::reply(200, "application/json", "{}"));
  ask(service, {{"content_flags", R"( {"has_games": true, "a": [1, 2.5]} )"}, {"headings", R"(["b","a"])"}});
  const std::string body = service.requests().at(0).body;
  // Parsing and writing again drops the blanks and sorts the object keys, so "a" now precedes
  // "has_games". The order of the headings array and the number 2.5 stay as given.
  EXPECT_NE(body.find(json_write::escaped(
                R"({"content_flags":{"a":[1,2.5],"has_games":true},"domain":"","headings":["b","a"],"meta_description":"","page_count":"","title":""})")),
            std::string::npos)
      << body;
}

TEST_F(WithKey, RepliesAreAcceptedOnlyWithACategoryAndANonZeroConfidence) {
  // What the flag rules make of has_games, which each case below sends along. It shares no
  // category with the replies, so a refused reply cannot be mistaken for an accepted one.
  const Row fallback{"video_games", "browser_games", "0.85", "block", "games_detected", "fallback"};
  struct Case {
    int status;
    std::string body;
    Row want;
  };
  // Accepted replies keep their odd values: the unknown policy "BLOCK!", a confidence of 85, a
  // completion that came with status 500. Refused are a zero, missing or quoted confidence, a
  // missing or empty category, and prose around the JSON.
  const Case cases[] = {
      {200, completion(R"({"category":"education","confidence":1})"),
       {"education", "", "1", "review", "", "openrouter"}},
      {200,
       completion(R"({"category":"Gambling","subcategory":"s","confidence":0.92,"suggested_policy":"BLOCK!","reasoning":"r"})"),
       {"Gambling", "s", "0.92", "BLOCK!", "r", "openrouter"}},
      {200, completion(R"({"category":"x","confidence":85})"), {"x", "", "85", "review", "", "openrouter"}},
      {200, completion(R"({"category":"x","confidence":1e-7})"), {"x", "", "0.0000001", "review", "", "openrouter"}},
      {200, completion(R"({"category":"x","confidence":0})"), fallback},
      {200, completion(R"({"category":"x","confidence":0.0})"), fallback},
      {200, completion(R"({"category":"x"})"), fallback},
      {200, completion(R"({"category":"x","confidence":"0.9"})"), fallback},
      {200, completion(R"({"category":"","confidence":0.9})"), fallback},
      {200, completion(R"({"confidence":0.9})"), fallback},
      {200, completion(R"(Sure! {"category":"x","confidence":0.9})"), fallback},
      {200, completion(R"(["x"])"), fallback},
      {401, R"({"error":{"message":"No auth credentials found","code":401}})", fallback},
      {500, completion(R"({"category":"x","confidence":0.5})"), {"x", "", "0.5", "review", "", "openrouter"}},
      {200, "<html>bad gateway</html>", fallback},
      {200, R"({"choices":[]})", fallback},
      {200, R"({"choices":[{"message":{"content":{"category":"x","confidence":1}}}]})", fallback},
      {200, R"({"choices":{"message":{"content":"{}"}}})", fallback},
  };
  for (const auto& c : cases) {
    // A new server for each case, since a server is set up with a single answer.
    fake_http::Server service(fake_http::reply(c.status, "application/json", c.body));
    Pairs out = ask(service, {{"domain", "d"}, {"content_flags", R"({"has_games":true})"}});
    expect_row(row_of(out), c.want, c.body);
    const Row r = row_of(out);
    // Rebuilds the hash from the returned texts, so it must cover exactly what the row shows, the
    // domain "d" included.
    EXPECT_EQ(out[7].value,
              row_hash::blake3_hex("d" + r.category + r.subcategory + r.confidence + r.policy + r.reason + r.source));
  }
}

// Each unusable answer leaves exactly one line on standard error, naming why; a usable
// one leaves none. The check runs in a fresh process (the "threadsafe" style re-runs the
// binary), since the rate limit of those lines is process-wide and earlier tests use it.
TEST_F(WithKey, EachUnusableAnswerWritesOneLineOnStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in the child process of the death test, where a failed expectation would not reach the
  // parent. Mismatches are counted instead and handed over through the exit code.
  auto check = [this] {
    struct Case {
      int status;
      std::string body;
      std::string line;  // without the "brindlewick: failure: hosted classifier: " prefix
    };
    const Case cases[] = {
        {200, completion(R"({"category":"x","confidence":0.5})"), ""},
        {500, completion(R"({"category":"x","confidence":0.5})"), ""},
        {200, "<html>bad gateway</html>", "bad answer: the answer is not a JSON object"},
        {200, R"({"choices":[]})", "bad answer: the answer has no choices"},
        {200, R"({"choices":[{"message":{"content":{"category":"x"}}}]})",
         "bad answer: the message has no text content"},
        {200, completion("Sure! Here it is"), "bad answer: the reply is not JSON"},
        {200, completion(R"({"confidence":0.9})"), "bad answer: the reply names no category"},
        {200, completion(R"({"category":"x","confidence":0})"), "bad answer: the reply has no confidence"},
        {401, R"({"error":{"message":"No auth credentials found","code":401}})",
         "status 401: the answer has no choices"},
    };
    int wrong = 0;
    for (const auto& c : cases) {
      fake_http::Server service(fake_http::reply(c.status, "application/json", c.body));
      ::testing::internal::CaptureStderr();
      const Row row = row_of(ask(service, {}));
      const std::string written = ::testing::internal::GetCapturedStderr();
      const std::string want =
          c.line.empty() ? "" : "brindlewick: failure: hosted classifier: " + c.line + "\n";
      // The second half fails a case when the row came from the fallback but no line was expected,
      // or came from the service although one was. Line and source must agree.
      if (written != want || (row.source == "fallback") == c.line.empty()) {
        ++wrong;
        // Written after the capture has ended, so it goes to the real standard error and does not
        // mix with the text under test.
        std::fprintf(stderr, "answer %s: wrote [%s], source %s\n", c.body.c_str(), written.c_str(),
                     row.source.c_str());
      }
    }
    std::exit(wrong == 0 ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

TEST_F(WithKey, TransportFailuresFallBack) {
  fake_http::Reply slow = fake_http::reply(200, "application/json", completion(R"({"category":"x","confidence":1})"));
  // Far longer than the 300 ms limit set below, so the call has to give up before the answer
  // arrives.
  slow.delay = std::chrono::seconds(5);
  fake_http::Server slow_service(slow);
  classify_openrouter::Settings s;
  s.endpoint = slow_service.url("/");
  s.timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(row_of(classify_openrouter::compute_openrouter({}, s)).source, "fallback");
  // A loopback port on which nothing is expected to listen, so connecting fails instead of timing
  // out.
  s.endpoint = "http://127.0.0.1:1/";
  EXPECT_EQ(row_of(classify_openrouter::compute_openrouter({}, s)).source, "fallback");

  // The built-in HTTPS address through a proxy that refuses the tunnel.
  fake_http::ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:1");
  const auto start = std::chrono::steady_clock::now();
  // Called without settings, so it uses the built-in endpoint and timeout; the proxy variable is
  // what keeps the request on this machine.
  EXPECT_EQ(row_of(classify_openrouter::compute_openrouter({})).source, "fallback");
  // Refused at once: the call does not wait for the built-in 30 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Answers nested far too deep, or too long, are unusable like any other: the flag rules
// answer, in time.
TEST_F(WithKey, DeepWideAndOversizedAnswersFallBack) {
  // nested(3) gives "[[[]]]", two bytes for each level.
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // wide(3) gives "[{},{},{}]". For n elements that is 3n + 1 bytes, so 400,000 of them take
  // 1,200,001 bytes, over the cap of 1,048,576, and 300,000 take 900,001, under it.
  const auto wide = [](size_t count) {
    std::string out = "[";
    for (size_t i = 0; i < count; ++i) out += i == 0 ? "{}" : ",{}";
    return out + "]";
  };
  const std::string usable = R"({"category":"news","confidence":0.9})";
  struct Case {
    const char* name;
    std::string body;
  };
  // 400,000 levels are only 800,000 bytes, so those cases get past the size cap and must fail on
  // what they contain. The last case is a valid completion followed by 1 MiB of blanks, so its
  // length alone rules it out.
  const Case cases[] = {
      {"answer 1,000,000 deep", R"({"choices":)" + nested(1000000) + "}"},
      {"answer 400,000 deep", R"({"choices":)" + nested(400000) + "}"},
      {"reply 400,000 deep", completion(R"({"category":"news","confidence":0.9,"x":)" + nested(400000) + "}")},
      {"answer 400,000 wide, over 1 MiB", R"({"choices":)" + wide(400000) + "}"},
      {"answer over 1 MiB", completion(usable) + std::string(1024 * 1024, ' ')},
  };
  const Row fallback{"video_games", "browser_games", "0.85", "block", "games_detected", "fallback"};
  for (const auto& c : cases) {
    fake_http::Server service(fake_http::reply(200, "application/json", c.body));
    expect_row(row_of(ask(service, {{"domain", "d"}, {"content_flags", R"({"has_games":true})"}})), fallback, c.name);
  }
  // Wide but within the cap, and a reply at the nesting limit, are still read.
  fake_http::Server service(fake_http::reply(
      200, "application/json",
      R"({"pad":)" + wide(300000) + R"(,"choices":[{"message":{"content":")" +
          json_write::escaped(R"({"category":"news","confidence":0.9,"x":)" + nested(127) + "}") + R"("}}]})"));
  // The object around nested(127) adds one level, which makes the reply 128 deep. No flags are
  // sent here, so a fallback would give "other" and not "news".
  expect_row(row_of(ask(service, {{"domain", "d"}})), {"news", "", "0.9", "review", "", "openrouter"}, "wide");
}

// api_key turns down only an unset variable or invalid UTF-8, so an empty value still leads to a
// request, with nothing after "Bearer ".
TEST_F(WithKey, AnEmptyKeyIsStillSent) {
  fake_http::ScopedEnv empty("OPENROUTER_API_KEY", "");
  fake_http::Server service(fake_http::reply(200, "application/json", "{}"));
  ask(service, {});
  ASSERT_EQ(service.request_count(), 1u);
  EXPECT_EQ(service.requests()[0].header("authorization"), "Bearer ");
}

}  // namespace

}  // namespace brindlewick
