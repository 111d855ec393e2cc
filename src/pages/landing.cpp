#include "pages/landing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "text.h"

namespace app {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole regular file at `path`, or nothing. O_NONBLOCK: a FIFO or device in the
// file's place must not hold the worker while open() waits for a writer; it is then
// refused as not regular.
std::optional<std::string> read_regular_file(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string body;
  body.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  return body;
}

}  // namespace

std::string landing_page_text(const std::string& path) {
  auto body = read_regular_file(path);
  if (!body || !text::is_valid_utf8(*body)) return std::string(kLandingFallback);
  return std::move(*body);
}

http::RawHandler landing_page(std::string index_path) {
  return [index_path = std::move(index_path)](const http::Request&) {
    http::Response r;
    r.status = 200;
    r.content_type = std::string(http::kHtmlType);
    r.body = landing_page_text(index_path);
    return r;
  };
}

}  // namespace app
