#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brindlewick::regular_file {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Room for a file that grew since fstat(), or whose reported size is 0.
constexpr size_t kGrowth = 65536;

}  // namespace

std::variant<std::string, Failure> read(const std::string& path, Symlinks symlinks) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (symlinks == Symlinks::Refuse) flags |= O_NOFOLLOW;
  Fd f{::open(path.c_str(), flags)};
  if (f.fd < 0) return Failure{Failure::Step::Open, errno};
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Failure{Failure::Step::Stat, errno};
  if (!S_ISREG(st.st_mode)) return Failure{Failure::Step::NotRegular, 0};
  std::string body;
  // The stat size plus one byte: a file that did not change then ends in one read
  // loop without growing the buffer.
  body.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == body.size()) body.resize(body.size() + kGrowth);
    const ssize_t n = ::read(f.fd, body.data() + got, body.size() - got);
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

}  // namespace brindlewick::regular_file
