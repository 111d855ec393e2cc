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

// Written in one go: a character-by-character append showed in profiles of the
// list parsers, which hash some 70,000 rows per 2 MiB list.
void append_hex(std::string& out, const std::array<uint8_t, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t at = out.size();
  out.resize(at + 2 * digest.size());
  char* p = out.data() + at;
  for (uint8_t b : digest) {
    *p++ = kHex[b >> 4];
    *p++ = kHex[b & 0xF];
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
