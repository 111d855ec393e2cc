// The hosted LLM site classifier: classifies one crawled site (the crawler's key/value
// rows) by asking the hosted chat-completions service when OPENROUTER_API_KEY is set,
// and by fixed rules on the site's content flags when it is not or the service's
// answer cannot be used. Never fails beyond the frame's column checks.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "record_batch.h"
#include "kv_frame.h"

namespace brindlewick::classify_openrouter {

inline constexpr std::string_view kEndpoint = "https://openrouter.ai/api/v1/chat/completions";
inline constexpr std::string_view kModel = "openai/gpt-4o-mini";
inline constexpr std::string_view kKeyVariable = "OPENROUTER_API_KEY";

struct Settings {
  std::string endpoint = std::string(kEndpoint);
  std::chrono::milliseconds timeout{30000};
};

record_batch::BatchResult process(record_batch::RecordBatch input);

kv_frame::Pairs compute_openrouter(const kv_frame::Map& map, const Settings& settings = {});

// The fixed instructions that precede the site analysis in the prompt.
std::string_view prompt_preamble();

}  // namespace brindlewick::classify_openrouter
