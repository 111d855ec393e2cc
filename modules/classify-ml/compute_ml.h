// The per-row step of the ML classifier, internal to the module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace classify_ml {

inline constexpr double kConfidenceThreshold = 0.9;
inline constexpr double kScale = 0.95;
inline constexpr std::string_view kModelName = "deterministic_hash_v1";

struct MlRow {
  std::optional<std::string_view> category;  // a bucket category or the input's
  std::optional<double> confidence;
  std::optional<std::string> evidence;  // the model evidence of a bucket verdict
  std::string hash;
};

// The model's own host text: leading "https://" removed as often as it repeats, then
// "http://" likewise (both case-sensitive), cut at the first "/". Case, port and user
// information stay.
std::string_view ml_host(std::string_view url);

// Bucket 0..16 of a host text: the first 8 digest bytes, little-endian, modulo 17.
unsigned bucket_of(std::string_view host);

MlRow compute_ml(std::string_view request_id, std::string_view url,
                 std::optional<std::string_view> category, std::optional<double> confidence,
                 uint64_t timestamp_ns);

}  // namespace classify_ml
