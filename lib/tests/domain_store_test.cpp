/*
 * Checks a key-value store on disk through open, get and put, with a fresh temporary directory for
 * each test. The tests cover when an empty store may be created, how a damaged one is refused, how
 * many files repeated opens leave, and who may hold a path, within one process and across forked
 * ones. A handle keeps its path until it is destroyed, so scopes and temporaries matter: a test
 * that reopens has to let the earlier handle go first.
 */
#include "domain_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace brindlewick {

namespace {

namespace fs = std::filesystem;

// Only the parent directory is made here. The store path below it does not exist yet, so a test
// can choose the state that the first open finds.
class DomainStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "domain_store_test_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (fs::path(dir_) / "db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The open handle, or nothing after recording the store's error as a failure.
  std::optional<domain_store::Handle> open_ok() {
    auto opened = domain_store::open(path_);
    if (auto* e = std::get_if<domain_store::StoreError>(&opened)) {
      ADD_FAILURE() << e->text;
      return std::nullopt;
    }
    return std::move(std::get<domain_store::Handle>(opened));
  }

  // Every file in the store's directory with its bytes.
  std::map<std::string, std::string> snapshot() const {
    // A sorted map, because directory iteration has no fixed order and two snapshots are compared
    // as a whole.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(path_)) {
      std::ifstream in(entry.path(), std::ios::binary);
      files[entry.path().filename().string()] = {std::istreambuf_iterator<char>(in), {}};
    }
    return files;
  }

  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  static void write_file(const fs::path& p, const std::string& bytes) {
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before anything opens the store.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }

  std::string dir_;
  std::string path_;
};

// Separates a failed read from an absent key. Both return nothing, but a failed read has by then
// been recorded as a test failure.
std::optional<std::string> value_at(const domain_store::Handle& h, const std::string& key) {
  auto got = h.get(key);
  if (auto* e = std::get_if<domain_store::StoreError>(&got)) {
    ADD_FAILURE() << key << ": " << e->text;
    return std::nullopt;
  }
  return std::get<std::optional<std::string>>(got);
}

// Each starting state must lead to a new store that lasts: the first handle writes a value, and a
// second one, opened after the first is gone, reads it back.
TEST_F(DomainStoreTest, AnEmptyStoreIsCreatedOnlyWhereNoStoreIs) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"no directory", [](const fs::path&) {}},
      {"empty directory", [](const fs::path& p) { fs::create_directory(p); }},
      // What an open that failed before creating anything leaves behind.
      {"lock and info logs only",
       [](const fs::path& p) {
         fs::create_directory(p);
         write_file(p / "LOCK", "");
         write_file(p / "LOG", "2024/01/01 opened\n");
         write_file(p / "LOG.old", "older\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_);
    c.make(path_);
    {
      auto h = open_ok();
      ASSERT_TRUE(h);
      EXPECT_EQ(value_at(*h, "domain:a"), std::nullopt);
      // put gives back something that tests true only on an error, so false here means the value
      // was written.
      EXPECT_FALSE(h->put("domain:a", "1"));
    }
    auto h = open_ok();
    ASSERT_TRUE(h);
    EXPECT_EQ(value_at(*h, "domain:a"), "1");
  }
}

TEST_F(DomainStoreTest, AStoreThatCannotBeReadIsAnErrorAndKeepsItsFiles) {
  // A store with data both in table files and in its write-ahead log.
  constexpr int kRecords = 20;
  // Opens a new handle for each of the 20 records, so earlier records have been through a reopen
  // while the last one was written after the final open.
  auto fill = [this] {
    fs::remove_all(path_);
    for (int i = 0; i < kRecords; ++i) {
      auto h = open_ok();
      // An ASSERT inside a lambda leaves only the lambda, which is why the caller checks
      // HasFatalFailure after calling it.
      ASSERT_TRUE(h);
      ASSERT_FALSE(h->put("domain:" + std::to_string(i), std::string(16 * 1024, char('a' + i % 26))));
    }
  };
  const fs::path current = fs::path(path_) / "CURRENT";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* kind;  // as the line on standard error names it
  };
  const Case cases[] = {
      {"CURRENT removed", [](const fs::path& p) { fs::remove(p / "CURRENT"); }, "corrupt"},
      {"CURRENT and the manifest removed",
       [](const fs::path& p) {
         for (const auto& e : fs::directory_iterator(p)) {
           const std::string name = e.path().filename().string();
           if (name == "CURRENT" || name.rfind("MANIFEST-", 0) == 0) fs::remove(e.path());
         }
       },
       "corrupt"},
      {"CURRENT empty", [](const fs::path& p) { write_file(p / "CURRENT", ""); }, "corrupt"},
      {"CURRENT names a missing manifest", [](const fs::path& p) { write_file(p / "CURRENT", "MANIFEST-999999\n"); },
       "corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill();
    if (HasFatalFailure()) return;
    // Read before the damage, since it is needed afterwards to put the store back.
    const std::string current_bytes = read_file(current);
    c.damage(path_);
    // Taken after the damage, so any difference found later was made by the refused opens
    // themselves.
    const auto before = snapshot();
    ASSERT_FALSE(before.empty());

    ::testing::internal::CaptureStderr();
    // Tries twice: if the first attempt created or repaired something, the second would meet a
    // different store and might succeed.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto opened = domain_store::open(path_);
      ASSERT_TRUE(std::holds_alternative<domain_store::StoreError>(opened));
      EXPECT_FALSE(std::get<domain_store::StoreError>(opened).text.empty());
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("domain store: " + std::string(c.kind)), std::string::npos) << err;
    EXPECT_NE(err.find(path_), std::string::npos) << err;
    // Names and bytes of all files are compared, so even a rotated log or a new lock file would
    // count as a change.
    EXPECT_EQ(snapshot(), before);

    // Once its CURRENT is back the store reads as before: nothing was lost.
    if (fs::exists(fs::path(path_) / current_bytes.substr(0, current_bytes.size() - 1))) {
      // CURRENT holds the manifest's name and a newline. The condition cuts off that last byte and
      // looks for the file, so the case that deleted the manifest too is not restored.
      write_file(current, current_bytes);
      auto h = open_ok();
      ASSERT_TRUE(h);
      for (int i = 0; i < kRecords; ++i)
        EXPECT_EQ(value_at(*h, "domain:" + std::to_string(i)), std::string(16 * 1024, char('a' + i % 26))) << i;
    }
  }
}

TEST_F(DomainStoreTest, ManyShortOpensLeaveFewFilesAndLoseNothing) {
  // Incompressible values of a few KiB, so that the calls fill many write buffers.
  auto value_for = [](int key, int call) {
    // The seed comes from key and call, so the same bytes can be made again for the final check
    // without keeping them. Key 3 in call 12 gives 30012; calls stay below 10000, so no two pairs
    // share a seed.
    std::mt19937 bytes(static_cast<unsigned>(key * 10000 + call));
    std::string v(2000, '\0');
    for (char& c : v) c = static_cast<char>(bytes());
    return v;
  };
  struct Case {
    const char* name;
    int calls;
    std::function<int(int call, std::mt19937& random)> key_of;
  };
  const Case cases[] = {
      // Each write buffer's keys lie beyond all earlier ones, so its table overlaps none
      // and LevelDB's own compaction would leave every one of them alone.
      {"new keys in ascending order", 400, [](int call, std::mt19937&) { return call; }},
      {"keys written again in random order", 300,
       [](int, std::mt19937& random) { return static_cast<int>(random() % 200); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_);
    // A fixed seed makes each run write the same keys in the same order.
    std::mt19937 random(7);
    std::map<int, int> last_call;  // key -> the call that wrote it last
    for (int call = 0; call < c.calls; ++call) {
      const int key = c.key_of(call, random);
      // The handle lives for one round only, so each call is a full open, one write and a close.
      auto h = open_ok();
      ASSERT_TRUE(h);
      ASSERT_FALSE(h->put("domain:" + std::to_string(key), value_for(key, call)));
      last_call[key] = call;
    }
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(path_)) files += e.is_regular_file() ? 1 : 0;
    // One leftover file per open would give hundreds, so staying under 20 shows that tables are
    // merged along the way.
    EXPECT_LT(files, 20u);

    // Opened after the count, because opening a store can itself add or remove files.
    auto h = open_ok();
    ASSERT_TRUE(h);
    // Only the last write of a key counts: a key written in calls 10 and 90 must hold the bytes
    // made for call 90.
    for (const auto& [key, call] : last_call)
      ASSERT_EQ(value_at(*h, "domain:" + std::to_string(key)), value_for(key, call)) << key;
  }
}

TEST_F(DomainStoreTest, ValuesOutliveTheHandleAndReplaceEarlierOnes) {
  {
    auto h = open_ok();
    ASSERT_TRUE(h);
    // An absent key is a successful read with an empty optional, not a StoreError.
    auto missing = h->get("domain:a");
    ASSERT_TRUE(std::holds_alternative<std::optional<std::string>>(missing));
    EXPECT_FALSE(std::get<std::optional<std::string>>(missing));
    EXPECT_FALSE(h->put("domain:a", "first"));
    EXPECT_FALSE(h->put("domain:a", "second"));
    // The explicit length keeps the zero byte and what follows it; built from the literal alone,
    // the string would end after the first letter.
    EXPECT_FALSE(h->put(std::string("k\0ey", 4), std::string("v\0al", 4)));
  }
  auto h = open_ok();
  ASSERT_TRUE(h);
  EXPECT_EQ(std::get<std::optional<std::string>>(h->get("domain:a")), "second");
  EXPECT_EQ(std::get<std::optional<std::string>>(h->get(std::string("k\0ey", 4))), std::string("v\0al", 4));
  // Must find nothing: a store that cut keys at the zero byte would return the value written under
  // the longer key.
  EXPECT_FALSE(std::get<std::optional<std::string>>(h->get("k")));
}

TEST_F(DomainStoreTest, SecondOpenInThisProcessFailsAndKeepsTheLock) {
  auto first = open_ok();
  ASSERT_TRUE(first);
  // A POSIX record lock, which LevelDB takes on its LOCK file, does not stop the process that owns
  // it, and closing any descriptor of that file drops it. A second open in the same process
  // therefore needs a refusal of its own.
  auto second = domain_store::open(path_);
  ASSERT_TRUE(std::holds_alternative<domain_store::StoreError>(second));
  // Another spelling of the same path, with a doubled and a trailing slash, must be recognised as
  // the store already held.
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
  // A child ended by a signal fails as well, since WIFEXITED is then false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could open a held store";
}

TEST_F(DomainStoreTest, OpenAfterCloseAndAfterMoveSucceeds) {
  {
    auto h = open_ok();
    ASSERT_TRUE(h);
    // The claim on the path passes to the new handle. At the end of the scope both objects are
    // destroyed, and the moved-from one must neither keep the path nor upset its release.
    domain_store::Handle moved = std::move(*h);
  }
  EXPECT_TRUE(open_ok());
}

TEST_F(DomainStoreTest, StoreHeldByAnotherProcessFailsAtOnce) {
  // The returned handle is a temporary and is gone after this statement, leaving a store that
  // exists but is free.
  ASSERT_TRUE(open_ok());  // create it
  // Two pipes set the order: ready tells the parent how the child's open went, and done keeps the
  // child alive, still holding the store, until the parent has tried.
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
  // Blocks until the child has opened the store, so the parent's attempt cannot come first.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto opened = domain_store::open(path_);
  EXPECT_TRUE(std::holds_alternative<domain_store::StoreError>(opened));
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  EXPECT_TRUE(open_ok());  // free again once the child has gone
}

// Out of memory while the directory is looked at, the store opened or compacted: the
// open throws, and the path must be free again for the next call.
TEST_F(DomainStoreTest, AnOpenThatThrowsGivesItsPathBack) {
  ASSERT_TRUE(open_ok());  // a store, so that every step is reached
  // Static, so that the lambda can read it without a capture.
  static std::string failing;
  for (const char* step : {"look", "open", "compact"}) {
    failing = step;
    domain_store::test_hooks::open_step = [](std::string_view at) {
      if (at == failing) throw std::bad_alloc();
    };
    EXPECT_THROW((void)domain_store::open(path_), std::bad_alloc) << step;
    // The hook has to go before the next open, which would otherwise throw at the same step.
    domain_store::test_hooks::open_step = nullptr;
    EXPECT_TRUE(open_ok()) << "after a throw at " << step;
  }
}

TEST_F(DomainStoreTest, UnusablePathFails) {
  // A regular file used as the parent: nothing can be created below it, so the open fails whatever
  // the user's permissions.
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

}  // namespace brindlewick
