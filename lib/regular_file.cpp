#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace brindlewick::regular_file {
namespace {

// Room for a file that grew since fstat(), or whose reported size is 0.
constexpr size_t kGrowth = 65536;

}  // namespace

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::variant<File, Failure> open(const std::string& path, Symlinks symlinks) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (symlinks == Symlinks::Refuse) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return Failure{Failure::Step::Open, errno};
  File f(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Failure{Failure::Step::Stat, errno};
  if (!S_ISREG(st.st_mode)) return Failure{Failure::Step::NotRegular, 0};
  return File(f.release(), static_cast<uint64_t>(st.st_size));
}

std::variant<std::string, Failure> read(File& file, size_t max) {
  std::string body;
  // The stat size plus one byte: a file that did not change then ends in one read
  // loop without growing the buffer.
  const size_t limit = max == SIZE_MAX ? max : max + 1;
  body.resize(static_cast<size_t>(std::min<uint64_t>(file.size(), limit - 1)) + 1);
  size_t got = 0;
  for (;;) {
    if (got == body.size()) {
      if (got >= limit) return Failure{Failure::Step::Read, EFBIG};
      body.resize(std::min(body.size() + kGrowth, limit));
    }
    const ssize_t n = ::read(file.fd(), body.data() + got, body.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure{Failure::Step::Read, errno};
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  body.resize(got);
  return body;
}

std::variant<std::string, Failure> read(const std::string& path, Symlinks symlinks) {
  auto opened = open(path, symlinks);
  if (auto* failure = std::get_if<Failure>(&opened)) return *failure;
  return read(std::get<File>(opened), SIZE_MAX);
}

}  // namespace brindlewick::regular_file
