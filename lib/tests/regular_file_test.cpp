/*
 * Tests reading whole regular files into strings, with symbolic links followed or refused and an
 * optional limit on size. Opening and reading return a variant that holds either the result or a
 * Failure, which names the step that failed and an errno value. The fixture gives each test a
 * fresh directory, where the links, FIFOs and missing names for the failure cases are set up.
 */
#include "regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace brindlewick {

namespace {

namespace fs = std::filesystem;
using regular_file::Failure;
using regular_file::Symlinks;

class RegularFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/regular_file_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces an earlier file of the same name, so loops can reuse "f". The stream is a temporary
  // and closes at the end of its statement, which puts the bytes in the file before the path is
  // returned.
  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  fs::path dir_;
};

TEST_F(RegularFile, ReadsTheWholeFile) {
  const std::string big(200000, 'x');  // several reads
  // The length is passed because construction from a C string would stop at the NUL.
  const std::string with_nul("a\0b", 3);
  for (const std::string& bytes : {std::string(), std::string("hello"), with_nul, big}) {
    auto read = regular_file::read(write("f", bytes), Symlinks::Refuse);
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    EXPECT_EQ(std::get<std::string>(read), bytes);
  }
}

// A caller that has room for only so much learns that the file holds more, without the
// rest being read.
TEST_F(RegularFile, ReadsAtMostWhatWasAskedFor) {
  const std::string big(200000, 'x');
  // The limit is inclusive: five bytes fit a max of 5, and an empty file fits 0. With a max of 4,
  // "hello" gives EFBIG, not its first four bytes.
  const struct {
    std::string bytes;
    size_t max;
    bool fits;
  } cases[] = {
      {"hello", 5, true}, {"hello", 4, false}, {"", 0, true}, {big, big.size(), true}, {big, 100000, false},
  };
  for (const auto& c : cases) {
    auto opened = regular_file::open(write("f", c.bytes), Symlinks::Refuse);
    ASSERT_TRUE(std::holds_alternative<regular_file::File>(opened));
    auto& file = std::get<regular_file::File>(opened);
    EXPECT_EQ(file.size(), c.bytes.size());
    auto read = regular_file::read(file, c.max);
    if (c.fits) {
      ASSERT_TRUE(std::holds_alternative<std::string>(read)) << c.max;
      EXPECT_EQ(std::get<std::string>(read), c.bytes);
    } else {
      ASSERT_TRUE(std::holds_alternative<Failure>(read)) << c.max;
      EXPECT_EQ(std::get<Failure>(read).step, Failure::Step::Read);
      EXPECT_EQ(std::get<Failure>(read).error, EFBIG);
    }
  }
}

TEST_F(RegularFile, FailuresSayWhichStep) {
  const std::string file = write("target.html", "page");
  fs::create_symlink(file, dir_ / "link.html");
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // opening it must not wait for a writer

  // When body is set, step and error are not looked at. NotRegular comes with error 0, since the
  // path exists and is merely of the wrong kind. The same link.html is read under Follow and fails
  // with ELOOP under Refuse.
  const struct {
    std::string path;
    Symlinks symlinks;
    std::optional<std::string> body;
    Failure::Step step;
    int error;
  } cases[] = {
      {(dir_ / "link.html").string(), Symlinks::Follow, "page", {}, 0},
      {(dir_ / "link.html").string(), Symlinks::Refuse, std::nullopt, Failure::Step::Open, ELOOP},
      {(dir_ / "missing").string(), Symlinks::Follow, std::nullopt, Failure::Step::Open, ENOENT},
      {file + "/below", Symlinks::Follow, std::nullopt, Failure::Step::Open, ENOTDIR},
      {dir_.string(), Symlinks::Follow, std::nullopt, Failure::Step::NotRegular, 0},
      {fifo, Symlinks::Follow, std::nullopt, Failure::Step::NotRegular, 0},
      {"/dev/null", Symlinks::Follow, std::nullopt, Failure::Step::NotRegular, 0},
  };
  for (const auto& c : cases) {
    auto read = regular_file::read(c.path, c.symlinks);
    if (c.body) {
      ASSERT_TRUE(std::holds_alternative<std::string>(read)) << c.path;
      EXPECT_EQ(std::get<std::string>(read), *c.body);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Failure>(read)) << c.path;
    EXPECT_EQ(std::get<Failure>(read).step, c.step) << c.path;
    EXPECT_EQ(std::get<Failure>(read).error, c.error) << c.path;
  }
}

}  // namespace

}  // namespace brindlewick
