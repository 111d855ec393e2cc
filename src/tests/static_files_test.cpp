// The static-file service: a missing file is "not found", a file that is there but cannot
// be opened right now is a server failure.
#include "http/static_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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

  fs::path root_;
};

TEST_F(StaticFiles, FoundAndMissing) {
  EXPECT_EQ(get("a.txt").status, 200);
  EXPECT_EQ(get("a.txt").body, "hello");
  EXPECT_EQ(get("none.txt").status, 404);
  EXPECT_EQ(get("a.txt/below").status, 404);
}

// With every descriptor in use, the file exists but cannot be opened.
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
