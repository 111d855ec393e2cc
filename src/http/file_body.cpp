/*
 * Reads by explicit offset, so the object keeps no position, and closes its descriptor when
 * destroyed.
 */
#include "http/file_body.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace brindlewick::http {

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

ssize_t FileBody::read_at(uint64_t offset, char* out, size_t n) const {
  if (offset >= size_) return 0;
  // A file that grew is still cut at the announced size.
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  for (;;) {
    const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace brindlewick::http
