/*
 * Tests BLAKE3 digests in hex and the text that is hashed for a row. PreImage joins fields in call
 * order, with a separator if it was given one, and hex() digests that text: "r1xallow1000" has the
 * same digest whether built from fields or passed to blake3_hex() directly.
 */
#include "row_hash.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "number_text.h"

namespace brindlewick {

namespace {

TEST(RowHash, Blake3MatchesReferenceDigests) {
  // Vectors from the reference b3sum tool.
  const struct {
    std::string in;
    const char* hex;
  } cases[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
      {"r1xallow1000", "06cf69f70b175a32632dd0370c13ad2170c8c017e06836f37355d0bbe59de2e2"},
      // More than one 1,024-byte chunk.
      {std::string(1025, 'a'), "c59d2e12583df14d951e757a42f1734d355c8c5b1db6b6a33ab2bfabeed40c7d"},
      // Bytes are hashed as they are, NUL included.
      {std::string("\xc3\xa9\x00x", 4), "04d972df0f0d3629af61a390d5ede0734a10b063d6922f09f02dae6098020d1b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(row_hash::blake3_hex(c.in), c.hex);
  }
}

TEST(RowHash, PreImageConcatenation) {
  row_hash::PreImage p;
  // The absent field falls back to an empty text and, with no separator, leaves no trace between
  // "allow" and "1000".
  p.text("r1").text("x").text("allow").text_or(std::nullopt, "").integer(1000);
  EXPECT_EQ(p.str(), "r1xallow1000");
  EXPECT_EQ(p.hex(), "06cf69f70b175a32632dd0370c13ad2170c8c017e06836f37355d0bbe59de2e2");
}

TEST(RowHash, PreImageValueForms) {
  std::string negative;
  number_text::append_integer(negative, int64_t{-5});
  row_hash::PreImage p;
  p.number(1.0).number(0.5).number(100.0).number(1e-7).boolean(true).boolean(false)
      .text(negative).text_or(std::nullopt, "null").text_or(std::string_view("c"), "null");
  // Splits into 1, 0.5, 100, 0.0000001, true, false, -5, null and c. The fallback "null" is used
  // for the absent value and ignored for "c".
  EXPECT_EQ(p.str(), "10.51000.0000001truefalse-5nullc");
}

TEST(RowHash, PreImageWithSeparator) {
  row_hash::PreImage p("|");
  p.text("dev").text("url").boolean(true);
  EXPECT_EQ(p.str(), "dev|url|true");
  EXPECT_EQ(p.hex(), "f7f434eadf4a53e86e00a986b9975744410820dfa009bcbaabeadc2ee62d5725");
  // The separator is kept by the pre-image, also when it came from a temporary.
  row_hash::PreImage owned{std::string(" | ")};
  owned.text("a").text("b");
  EXPECT_EQ(owned.str(), "a | b");
  row_hash::PreImage empty_fields("|");
  empty_fields.text("").text("");
  // Two empty fields still give one separator, so it must depend on a field having come before,
  // not on the text being non-empty.
  EXPECT_EQ(empty_fields.str(), "|");
}

}  // namespace

}  // namespace brindlewick
