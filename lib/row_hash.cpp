#include "row_hash.h"

#include <blake3.h>

namespace row_hash {

std::array<uint8_t, 32> blake3_digest(std::string_view bytes) {
  static_assert(BLAKE3_OUT_LEN == 32);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<uint8_t, 32> digest;
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return digest;
}

void append_hex(std::string& out, const std::array<uint8_t, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
}

void append_blake3_hex(std::string& out, std::string_view bytes) {
  append_hex(out, blake3_digest(bytes));
}

std::string blake3_hex(std::string_view bytes) {
  std::string out;
  out.reserve(64);
  append_blake3_hex(out, bytes);
  return out;
}

}  // namespace row_hash
