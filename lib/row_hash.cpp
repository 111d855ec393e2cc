#include "row_hash.h"

#include <cstring>

#include <blake3.h>

namespace brindlewick::row_hash {

std::array<uint8_t, 32> blake3_digest(std::string_view bytes) {
  static_assert(BLAKE3_OUT_LEN == 32);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<uint8_t, 32> digest;
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return digest;
}

namespace {

// Two hexadecimal digits for every byte value, so each byte is one two-byte copy.
constexpr std::array<char, 512> make_hex_pairs() {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<char, 512> t{};
  for (int b = 0; b < 256; ++b) {
    t[2 * b] = kHex[b >> 4];
    t[2 * b + 1] = kHex[b & 0xF];
  }
  return t;
}
constexpr std::array<char, 512> kHexPairs = make_hex_pairs();

}  // namespace

// Written in one go: the list parsers hash some 70,000 rows per 2 MiB list.
void append_hex(std::string& out, const std::array<uint8_t, 32>& digest) {
  const size_t at = out.size();
  out.resize(at + 2 * digest.size());
  char* p = out.data() + at;
  for (uint8_t b : digest) {
    std::memcpy(p, &kHexPairs[2 * b], 2);
    p += 2;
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

}  // namespace brindlewick::row_hash
