// Chunk-size and trailer lines must end in CRLF; chunk data may hold any bytes.
#include "http/chunk_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace brindlewick {

namespace {

TEST(ChunkLines, BareLineFeeds) {
  const struct {
    std::string body;
    bool ok;
  } cases[] = {
      {"2\r\n[]\r\n0\r\n\r\n", true},
      {"2;ext=1\r\n[]\r\n0\r\nX-T: 1\r\n\r\n", true},
      {"4\r\n\n\n\n\n\r\n0\r\n\r\n", true},  // line feeds inside the data
      {"a\r\n0123456789\r\n0\r\n\r\nGET / HTTP/1.1\n\n", true},  // what follows the body is not looked at
      {"2\n[]\r\n0\r\n\r\n", false},
      {"2\r\n[]\r\n0\n\n", false},
      {"2\r\n[]\r\n0\r\nX-T: 1\n\r\n", false},
      {"2\r\n[]\r\n0\r\n\n", false},
  };
  for (const auto& c : cases) {
    http::ChunkLines whole;
    EXPECT_EQ(whole.feed(c.body), c.ok) << c.body;
    // The same, a byte at a time.
    http::ChunkLines bytewise;
    bool ok = true;
    for (char ch : c.body) ok = bytewise.feed(std::string(1, ch)) && ok;
    EXPECT_EQ(ok, c.ok) << c.body;
  }
}

}  // namespace

}  // namespace brindlewick
