// Chunk-size and trailer lines must end in CRLF and stay within the limit; chunk data
// may hold any bytes, and as many as it likes.
#include "http/chunk_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace brindlewick {

namespace {

using Fault = http::ChunkLines::Fault;
constexpr size_t kLimit = 32;

TEST(ChunkLines, Faults) {
  const std::string x40(40, 'x');
  const struct {
    std::string body;
    Fault fault;
  } cases[] = {
      {"2\r\n[]\r\n0\r\n\r\n", Fault::None},
      {"2;ext=1\r\n[]\r\n0\r\nX-T: 1\r\n\r\n", Fault::None},
      {"4\r\n\n\n\n\n\r\n0\r\n\r\n", Fault::None},  // line feeds inside the data
      {"a\r\n0123456789\r\n0\r\n\r\nGET / HTTP/1.1\n\n", Fault::None},  // what follows the body is not looked at
      {"28\r\n" + x40 + "\r\n0\r\n\r\n", Fault::None},                   // data longer than the limit
      {"2\n[]\r\n0\r\n\r\n", Fault::BareLf},
      {"2\r\n[]\r\n0\n\n", Fault::BareLf},
      {"2\r\n[]\r\n0\r\nX-T: 1\n\r\n", Fault::BareLf},
      {"2\r\n[]\r\n0\r\n\n", Fault::BareLf},
      // 32 bytes of size line with its CRLF fit; 33 do not
      {"2;e=" + std::string(26, 'v') + "\r\n[]\r\n0\r\n\r\n", Fault::None},
      {"2;e=" + std::string(27, 'v') + "\r\n[]\r\n0\r\n\r\n", Fault::LongSizeLine},
      {"2;e=" + x40, Fault::LongSizeLine},  // refused before the line ends
      {"0;e=" + x40, Fault::LongSizeLine},
      // the trailer section counts as a whole, its closing CRLF included
      {"2\r\n[]\r\n0\r\nA: " + std::string(11, 'a') + "\r\nB: " + std::string(9, 'b') + "\r\n\r\n", Fault::None},
      {"2\r\n[]\r\n0\r\nA: " + std::string(11, 'a') + "\r\nB: " + std::string(10, 'b') + "\r\n\r\n",
       Fault::LongTrailers},
      {"0\r\nX-T: " + x40, Fault::LongTrailers},
  };
  for (const auto& c : cases) {
    http::ChunkLines whole(kLimit);
    EXPECT_EQ(whole.feed(c.body), c.fault) << c.body;
    // The same, a byte at a time: the fault stays once seen.
    http::ChunkLines bytewise(kLimit);
    Fault last = Fault::None;
    for (char ch : c.body) last = bytewise.feed(std::string(1, ch));
    EXPECT_EQ(last, c.fault) << c.body;
  }
}

}  // namespace

}  // namespace brindlewick
