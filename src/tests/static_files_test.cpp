// The static-file service: a missing file is "not found", a file that is there but cannot
// be opened right now is a server failure.
#include "http/static_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace brindlewick {

namespace {

namespace fs = std::filesystem;

class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/static_files_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::ofstream(root_ / "a.txt") << "hello";
  }
  void TearDown() override { fs::remove_all(root_); }

  http::Response get(const std::string& rest) {
    http::Request req;
    req.params = {rest};
    return http::static_files(root_.string())(req);
  }

  // The bytes a file answer would send.
  static std::string content(const http::Response& r) {
    if (!r.file) return r.body;
    std::string out(r.file->size(), '\0');
    if (r.file->read_at(0, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return "(short read)";
    return out;
  }

  fs::path root_;
};

TEST_F(StaticFiles, FoundAndMissing) {
  const http::Response found = get("a.txt");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.content_type, "text/plain; charset=utf-8");
  ASSERT_NE(found.file, nullptr);
  EXPECT_EQ(content(found), "hello");
  EXPECT_EQ(get("none.txt").status, 404);
  EXPECT_EQ(get("a.txt/below").status, 404);
}

// With every descriptor in use, the file exists but cannot be opened.
// The file answer keeps the length it was opened with; a file that shrinks after is read
// short, which the transport takes as the end of the connection.
TEST_F(StaticFiles, ShrunkFileReadsShort) {
  const http::Response found = get("a.txt");
  ASSERT_NE(found.file, nullptr);
  fs::resize_file(root_ / "a.txt", 2);
  char buf[8];
  EXPECT_EQ(found.file->read_at(0, buf, sizeof buf), 2);
  EXPECT_EQ(found.file->read_at(2, buf, sizeof buf), 0);
  EXPECT_EQ(found.file->size(), 5u);
}

TEST_F(StaticFiles, OutOfDescriptorsIsNotNotFound) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const http::Response found = get("a.txt");
  const http::Response missing = get("none.txt");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(found.status, 503);
  EXPECT_EQ(missing.status, 404);
}

}  // namespace

}  // namespace brindlewick
