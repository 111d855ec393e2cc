/*
 * Classifies each row of a batch by asking a local LLM, with keyword rules on the URL when no
 * usable reply comes back. process checks the columns and passes each row to
 * compute_classification, which keeps a confident row or hands it to ask_model for the prompt, the
 * call and the reading of the answer. The hash is computed last, over the final values. Rows share
 * no state, and one row's call ends before the next row starts.
 */
#include "classify-llm/classify_llm.h"

#include <variant>

#include "classify-llm/classification.h"
#include "column_check.h"
#include "json_read.h"
#include "json_write.h"
#include "memory_budget.h"
#include "row_hash.h"
#include "shapes.h"
#include "filter_terms.h"
#include "unicode_text.h"

namespace brindlewick::classify_llm {

namespace {

// The tests pin this text at 477 bytes and by hash, so a change of even one space has to be made
// there too. The answer's category is not compared with this list.
constexpr std::string_view kPromptHead =
    "You are a content classifier for a school web filter. Classify the following URL and page content\n"
    "into exactly one category. Respond with ONLY a JSON object: "
    "{\"category\":\"<cat>\",\"confidence\":0.0-1.0,\"reason\":\"<brief>\"}\n"
    "Categories: pornography, drugs, gambling, social_media, chat_messaging, web_mail, hate,\n"
    "search_engines, social_networking, web_ads, streaming_media, video_games, self_harm, malware,\n"
    "ecommerce_shopping, sexual_content, plagiarism, education, news, other\n"
    "URL: ";
constexpr std::string_view kExcerptHead = "\nPage content (first 500 chars): ";

// The first `n` Unicode scalar values of a UTF-8 text (a stray continuation byte
// counts with the character before it).
std::string_view first_chars(std::string_view s, size_t n) {
  // seen counts the characters begun so far, and the cut falls where character n + 1 begins, so
  // valid UTF-8 is not split inside a character. With n = 500, 300 two-byte letters followed by
  // 300 one-byte letters are cut at byte 600 + 200 = 800.
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == n) return s.substr(0, i);
  }
  return s;
}

// Category and confidence read from the model's "response" text.
Classification from_response(std::string response) {
  Classification c;
  if (auto answer = local_llm::parse_json_text(response)) {
    // These defaults stand for JSON without a usable member: {"category":"news"} gives news at
    // 0.1, and [1] gives other at 0.1.
    c.category = "other";
    c.confidence = 0.1;
    if (answer->is_object()) {
      if (auto category = json_read::string_member(*answer, "category")) c.category = *category;
      if (auto it = answer->find("confidence"); it != answer->end() && it->is_number())
        c.confidence = it->get<double>();
    }
  } else {
    c.category = "other";
    c.confidence = 0;
  }
  c.evidence = std::move(response);
  return c;
}

Classification ask_model(std::string_view url, std::optional<std::string_view> evidence,
                         const local_llm::Endpoint& endpoint) {
  local_llm::Outcome outcome = local_llm::generate(classification_prompt(url, evidence), endpoint);
  if (auto* reply = std::get_if<local_llm::Reply>(&outcome)) {
    // A response whose tree the memory budget cannot hold now counts as a failed call.
    const auto held = local_llm::reserve_tree(reply->response);
    // held lives until from_response has returned, so the reservation covers the parse. If it is
    // refused, the keyword rules decide and evidence stays empty, because outcome holds a Reply
    // and not a NoResponse.
    if (std::holds_alternative<memory_budget::Reservation>(held)) return from_response(std::move(reply->response));
  }

  const Fallback fb = fallback_classification(url);
  Classification c{std::string(fb.category), fb.confidence, {}, {}};
  // Server JSON without a response text, such as {"error":"x"}, is kept as evidence beside the
  // keyword result; after a Failure the evidence becomes null.
  if (auto* no_response = std::get_if<local_llm::NoResponse>(&outcome))
    c.evidence = json_write::to_json(no_response->answer);
  return c;
}

}  // namespace

// Words match anywhere in the URL and the first matching group wins: "schedule" contains edu and
// gives education, and edu.example.org/game is education although game matches too.
Fallback fallback_classification(std::string_view url) {
  const std::string lower = unicode_text::to_lower(url);
  auto has_any = [&lower](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (lower.find(w) != std::string::npos) return true;
    return false;
  };
  if (has_any({"edu", "school", "khan"})) return {"education", 0.5};
  if (has_any({"game", "play", "poki"})) return {"video_games", 0.5};
  if (has_any({"social", "facebook"})) return {"social_media", 0.5};
  return {"other", 0.5};
}

std::string classification_prompt(std::string_view url, std::optional<std::string_view> evidence) {
  const std::string_view excerpt = evidence ? first_chars(*evidence, kExcerptChars) : std::string_view();
  std::string prompt;
  prompt.reserve(kPromptHead.size() + url.size() + kExcerptHead.size() + excerpt.size());
  prompt.append(kPromptHead).append(url).append(kExcerptHead).append(excerpt);
  return prompt;
}

Classification compute_classification(std::string_view request_id, std::string_view url,
                                      std::optional<std::string_view> category,
                                      std::optional<double> confidence,
                                      std::optional<std::string_view> evidence, uint64_t timestamp_ns,
                                      const local_llm::Endpoint& endpoint) {
  Classification c;
  // Exactly 0.9 is kept, while 0.8999 goes to the model. So do a null and a NaN, which compares
  // false.
  if (confidence && *confidence >= kSkipThreshold) {
    c.category = category ? std::string(*category) : std::string("other");
    c.confidence = *confidence;
    c.evidence = evidence ? std::string(*evidence) : std::string();
  } else {
    c = ask_model(url, evidence, endpoint);
  }
  // The tier hashed is the one written out, not the input's. Null evidence counts as empty text,
  // so a fallback row can hash "r1ullmother0.51000".
  row_hash::PreImage pre;
  pre.text(request_id).text(url).text(filter_terms::kTierLlm).text(c.category).number(c.confidence)
      .text(c.evidence).integer(timestamp_ns);
  c.hash = pre.hex();
  return c;
}

record_batch::BatchResult process(record_batch::RecordBatch input, const local_llm::Endpoint& endpoint) {
  record_batch::ColumnCheck check(input);
  const auto* request_id = check.utf8("request_id");
  const auto* url = check.utf8("url");
  check.utf8("tier");  // required, never read
  const auto* category = check.utf8("category");
  const auto* confidence = check.float64("confidence");
  const auto* evidence = check.utf8("evidence_json");
  const auto* timestamp = check.uint64("timestamp_ns");
  // Every column is checked before the first row is handled, so a bad batch causes no call to the
  // server.
  if (!check) return check.error();

  const size_t rows = input.num_rows();
  shapes::ClassificationColumns out;
  for (size_t i = 0; i < rows; ++i) {
    const std::string_view rid = request_id->value(i);
    const std::string_view u = url->value(i);
    const uint64_t ts = timestamp->value(i);
    const Classification c = compute_classification(rid, u, category->get(i), confidence->get(i),
                                                    evidence->get(i), ts, endpoint);
    out.request_id.append(rid);
    out.url.append(u);
    out.tier.append(filter_terms::kTierLlm);
    out.category.append(std::string_view(c.category));
    out.confidence.append(c.confidence);
    if (c.evidence.empty())
      out.evidence_json.append_null();
    else
      out.evidence_json.append(std::string_view(c.evidence));
    out.timestamp_ns.append(ts);
    out.blake3_hash.append(std::string_view(c.hash));
  }
  return out.finish();
}

record_batch::BatchResult process(record_batch::RecordBatch input) { return process(std::move(input), local_llm::Endpoint{}); }

}  // namespace brindlewick::classify_llm
