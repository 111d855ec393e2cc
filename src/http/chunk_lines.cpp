/*
 * Walks the body state by state: size line, data, the CRLF after it, then the next size line,
 * until a size of zero leads to the trailers. All progress is kept in members, so a call may end
 * at any byte and the next takes over there.
 */
#include "http/chunk_lines.h"

#include <algorithm>

namespace brindlewick::http {

ChunkLines::Fault ChunkLines::feed(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size() && fault_ == Fault::None && state_ != State::Done; ++i) {
    const char c = bytes[i];
    switch (state_) {
      case State::SizeLine:
        if (++line_bytes_ > limit_) return fault_ = Fault::LongSizeLine;
        if (c == '\n') {
          if (!saw_cr_) return fault_ = Fault::BareLf;
          saw_cr_ = false;
          size_digits_ = true;
          line_bytes_ = 0;
          if (size_ == 0) {
            state_ = State::Trailer;  // the trailer section starts: it counts from here
            line_empty_ = true;
          } else {
            state_ = State::Data;
            remaining_ = size_;
          }
          break;
        }
        saw_cr_ = c == '\r';
        if (size_digits_) {
          int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
          if (digit < 0) {
            size_digits_ = false;
          } else if (size_ >> 60) {
            state_ = State::Done;  // no sane size: the parser refuses it
          } else {
            // The top four bits are clear here, so one more digit cannot overflow: "1a" gives 1,
            // then 1 * 16 + 10 = 26.
            size_ = size_ * 16 + static_cast<uint64_t>(digit);
          }
        }
        break;
      case State::Data: {
        const uint64_t take = std::min<uint64_t>(remaining_, bytes.size() - i);
        remaining_ -= take;
        // The loop's own ++i takes the last byte: with 10 due and 4 left in this call, i moves on
        // by 3 here and 6 stay due.
        i += take - 1;
        if (remaining_ == 0) state_ = State::DataCr;
        break;
      }
      case State::DataCr:
        // Anything but CRLF after the data is the parser's to refuse.
        state_ = c == '\r' ? State::DataLf : State::Done;
        break;
      case State::DataLf:
        state_ = c == '\n' ? State::SizeLine : State::Done;
        size_ = 0;
        saw_cr_ = false;
        break;
      case State::Trailer:
        // Not reset at a line's end, so many short trailers reach the limit too.
        if (++line_bytes_ > limit_) return fault_ = Fault::LongTrailers;
        if (c == '\n') {
          if (!saw_cr_) return fault_ = Fault::BareLf;
          if (line_empty_) state_ = State::Done;
          saw_cr_ = false;
          line_empty_ = true;
          break;
        }
        saw_cr_ = c == '\r';
        if (c != '\r') line_empty_ = false;
        break;
      case State::Done:
        break;
    }
  }
  return fault_;
}

}  // namespace brindlewick::http
