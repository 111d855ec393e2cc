// Reading one whole regular file through one descriptor. It is opened with O_NONBLOCK:
// a FIFO or device in the file's place must not hold the thread while open() waits for
// a writer; such a file is then refused as not regular.
#pragma once

#include <string>
#include <variant>

namespace brindlewick::regular_file {

// Refuse: a symbolic link as the last component of the path fails to open (ELOOP).
enum class Symlinks { Follow, Refuse };

struct Failure {
  enum class Step {
    Open,        // open() failed; `error` tells why (ENOENT, EMFILE, ELOOP, ...)
    Stat,        // fstat() failed
    NotRegular,  // a directory, FIFO, device or socket; `error` is 0
    Read,        // read() failed part way
  };
  Step step = Step::Open;
  int error = 0;  // errno of the failed call
};

// The file's bytes, read to its end.
std::variant<std::string, Failure> read(const std::string& path, Symlinks symlinks);

}  // namespace brindlewick::regular_file
