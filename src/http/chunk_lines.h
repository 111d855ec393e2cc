// Watches the bytes of a chunked request body for its lines: a chunk-size line or a
// trailer line ended by a bare LF (the parser underneath waits for a CR that never
// comes on such a line, so the request would hang instead of being refused), and lines
// that grow without end. The parser buffers a chunk-size line, extensions included, and
// the whole trailer section before it looks at them, so both are bounded here, as they
// arrive, like a request head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brindlewick::http {

class ChunkLines {
 public:
  enum class Fault {
    None,
    BareLf,            // a line ended by LF alone
    LongSizeLine,      // a chunk-size line (with its extensions) longer than the limit
    LongTrailers,      // the trailer section longer than the limit
  };

  // `limit`: bytes that one chunk-size line, and the trailer section as a whole, may take.
  explicit ChunkLines(size_t limit) : limit_(limit) {}

  // Feeds the next bytes of the body in order; a fault, once seen, is answered from then
  // on. Bytes after the body's end are not looked at.
  Fault feed(std::string_view bytes);

 private:
  enum class State { SizeLine, Data, DataCr, DataLf, Trailer, Done };
  size_t limit_;
  State state_ = State::SizeLine;
  uint64_t size_ = 0;        // of the chunk being read
  uint64_t remaining_ = 0;   // data bytes of the chunk still to come
  size_t line_bytes_ = 0;    // of the chunk-size line so far, or of the trailer section
  bool size_digits_ = true;  // still reading hex digits of the size line
  bool saw_cr_ = false;      // the previous byte was CR
  bool line_empty_ = true;   // nothing but CR yet on this trailer line
  Fault fault_ = Fault::None;
};

}  // namespace brindlewick::http
