#include "domain_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

class DomainStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "domain_store_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (fs::path(dir_) / "db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  domain_store::Handle open_ok() {
    auto opened = domain_store::open(path_);
    if (auto* e = std::get_if<domain_store::StoreError>(&opened)) {
      ADD_FAILURE() << e->text;
      std::abort();
    }
    return std::move(std::get<domain_store::Handle>(opened));
  }

  std::string dir_;
  std::string path_;
};

TEST_F(DomainStoreTest, ValuesOutliveTheHandleAndReplaceEarlierOnes) {
  {
    auto h = open_ok();
    auto missing = h.get("domain:a");
    ASSERT_TRUE(std::holds_alternative<std::optional<std::string>>(missing));
    EXPECT_FALSE(std::get<std::optional<std::string>>(missing));
    EXPECT_FALSE(h.put("domain:a", "first"));
    EXPECT_FALSE(h.put("domain:a", "second"));
    EXPECT_FALSE(h.put(std::string("k\0ey", 4), std::string("v\0al", 4)));
  }
  auto h = open_ok();
  EXPECT_EQ(std::get<std::optional<std::string>>(h.get("domain:a")), "second");
  EXPECT_EQ(std::get<std::optional<std::string>>(h.get(std::string("k\0ey", 4))), std::string("v\0al", 4));
  EXPECT_FALSE(std::get<std::optional<std::string>>(h.get("k")));
}

TEST_F(DomainStoreTest, SecondOpenInThisProcessFailsAndKeepsTheLock) {
  auto first = open_ok();
  auto second = domain_store::open(path_);
  ASSERT_TRUE(std::holds_alternative<domain_store::StoreError>(second));
  EXPECT_TRUE(std::holds_alternative<domain_store::StoreError>(domain_store::open(dir_ + "//db/")));
  EXPECT_NE(std::get<domain_store::StoreError>(second).text.find("already held"), std::string::npos);

  // The refused open must not have dropped the cross-process lock: a child process
  // still finds the store locked.
  const pid_t child = ::fork();
  if (child == 0) {
    auto opened = domain_store::open(path_);
    ::_exit(std::holds_alternative<domain_store::StoreError>(opened) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could open a held store";
}

TEST_F(DomainStoreTest, OpenAfterCloseAndAfterMoveSucceeds) {
  {
    auto h = open_ok();
    domain_store::Handle moved = std::move(h);
  }
  auto again = open_ok();
}

TEST_F(DomainStoreTest, StoreHeldByAnotherProcessFailsAtOnce) {
  { open_ok(); }  // create it
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto opened = domain_store::open(path_);
    char c = std::holds_alternative<domain_store::Handle>(opened) ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto opened = domain_store::open(path_);
  EXPECT_TRUE(std::holds_alternative<domain_store::StoreError>(opened));
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  open_ok();  // free again once the child has gone
}

TEST_F(DomainStoreTest, UnusablePathFails) {
  const std::string file = (fs::path(dir_) / "plain").string();
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  auto opened = domain_store::open(file + "/db");
  ASSERT_TRUE(std::holds_alternative<domain_store::StoreError>(opened));
  EXPECT_FALSE(std::get<domain_store::StoreError>(opened).text.empty());
  // A failed open leaves no claim behind.
  EXPECT_TRUE(std::holds_alternative<domain_store::StoreError>(domain_store::open(file + "/db")));
  EXPECT_TRUE(std::holds_alternative<domain_store::StoreError>(domain_store::open("")));
}

}  // namespace
