// The per-row step of the ML classifier, internal to the module.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlewick::classify_ml {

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

// Bucket 0..16 of a host text's BLAKE3 digest: its first 8 bytes, little-endian,
// modulo 17. Takes the digest, which compute_ml also writes into the evidence.
unsigned bucket_of(const std::array<uint8_t, 32>& host_digest);

MlRow compute_ml(std::string_view request_id, std::string_view url,
                 std::optional<std::string_view> category, std::optional<double> confidence,
                 uint64_t timestamp_ns);

}  // namespace brindlewick::classify_ml
