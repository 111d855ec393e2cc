// An answer's body read from an open file piece by piece while it is sent, so that a
// large file costs the connection a piece of memory, not the file's size.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace brindlewick::http {

class FileBody {
 public:
  // Takes the descriptor; `size` is the length announced for the answer.
  FileBody(int fd, uint64_t size) : fd_(fd), size_(size) {}
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody();

  uint64_t size() const { return size_; }

  // Up to `n` bytes from `offset` (never past size()). Answers the count read; 0 when
  // the file ended before size() (it shrank since it was opened), -1 on a read error.
  // The transport then cannot keep the announced length and ends the answer abruptly.
  ssize_t read_at(uint64_t offset, char* out, size_t n) const;

 private:
  int fd_;
  uint64_t size_;
};

}  // namespace brindlewick::http
