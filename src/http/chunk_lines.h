// Watches the bytes of a chunked request body for chunk-size and trailer lines ended
// by a bare LF. The parser underneath waits for a CR that never comes on such a line,
// so without this the request would hang instead of being refused.
#pragma once

#include <cstdint>
#include <string_view>

namespace brindlewick::http {

class ChunkLines {
 public:
  // Feeds the next bytes of the body in order; false once a line ended by a bare LF was
  // seen. Bytes after the body's end are not looked at.
  bool feed(std::string_view bytes);

 private:
  enum class State { SizeLine, Data, DataCr, DataLf, Trailer, Done };
  State state_ = State::SizeLine;
  uint64_t size_ = 0;        // of the chunk being read
  uint64_t remaining_ = 0;   // data bytes of the chunk still to come
  bool size_digits_ = true;  // still reading hex digits of the size line
  bool saw_cr_ = false;      // the previous byte was CR
  bool line_empty_ = true;   // nothing but CR yet on this trailer line
  bool ok_ = true;
};

}  // namespace brindlewick::http
