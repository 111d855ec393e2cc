// The per-row steps of the LLM classifier, internal to the module; process() with an
// endpoint lets tests point the module at a fake server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "record_batch.h"
#include "local_llm.h"

namespace brindlewick::classify_llm {

inline constexpr double kSkipThreshold = 0.9;
inline constexpr size_t kExcerptChars = 500;

struct Classification {
  std::string category;
  double confidence = 0;
  std::string evidence;  // empty: written as null
  std::string hash;
};

struct Fallback {
  std::string_view category;
  double confidence;
};

// Keyword rules on the lower-cased URL, confidence 0.5.
Fallback fallback_classification(std::string_view url);

// The seven prompt lines; the excerpt is the first 500 characters of the evidence.
std::string classification_prompt(std::string_view url, std::optional<std::string_view> evidence);

Classification compute_classification(std::string_view request_id, std::string_view url,
                                      std::optional<std::string_view> category,
                                      std::optional<double> confidence,
                                      std::optional<std::string_view> evidence, uint64_t timestamp_ns,
                                      const local_llm::Endpoint& endpoint);

record_batch::BatchResult process(record_batch::RecordBatch input, const local_llm::Endpoint& endpoint);

}  // namespace brindlewick::classify_llm
