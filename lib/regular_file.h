// Opening and reading one regular file through one descriptor. It is opened with
// O_NONBLOCK: a FIFO or device in the file's place must not hold the thread while open()
// waits for a writer; such a file is then refused as not regular.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace brindlewick::regular_file {

// Refuse: a symbolic link as the last component of the path fails to open (ELOOP).
enum class Symlinks { Follow, Refuse };

struct Failure {
  enum class Step {
    Open,        // open() failed; `error` tells why (ENOENT, EMFILE, ELOOP, ...)
    Stat,        // fstat() failed
    NotRegular,  // a directory, FIFO, device or socket; `error` is 0
    Read,        // read() failed part way, or the file holds more than was asked for (EFBIG)
  };
  Step step = Step::Open;
  int error = 0;  // errno of the failed call
};

// An open regular file and its size when opened. Move-only; closes its descriptor.
class File {
 public:
  File(int fd, uint64_t size) : fd_(fd), size_(size) {}
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
  File& operator=(File&&) = delete;
  File(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  // Hands the descriptor over to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
  uint64_t size_;
};

std::variant<File, Failure> open(const std::string& path, Symlinks symlinks);

// The file's bytes from where it stands to its end; a file with more than `max` bytes
// there is a failure (Step::Read, EFBIG), found without reading past max + 1.
std::variant<std::string, Failure> read(File& file, size_t max);

// The file's bytes, read to its end.
std::variant<std::string, Failure> read(const std::string& path, Symlinks symlinks);

}  // namespace brindlewick::regular_file
