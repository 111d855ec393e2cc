// The embedded per-domain store: a LevelDB database opened for one call and closed when
// its handle goes. Opening takes the store's exclusive lock and fails at once while any
// other handle holds it, in this process or another; nothing waits or retries.
//
// LevelDB itself would refuse a second open in this process, but the failed open closes
// the lock file and so drops the process's cross-process lock. A process-wide set of
// open paths therefore refuses that second open before LevelDB is asked.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace leveldb {
class DB;
}

namespace brindlewick::domain_store {

inline constexpr std::string_view kDefaultPath = "/tmp/brindlewick_domain_db";

struct StoreError {
  std::string text;  // the store's own message, e.g. "IO error: lock .../LOCK: already held by process"
};

class Handle {
 public:
  Handle(Handle&&) noexcept;
  Handle& operator=(Handle&&) noexcept;
  ~Handle();  // closes the store and frees its lock

  // The value under `key`, nullopt when there is none, or the store's error.
  std::variant<std::optional<std::string>, StoreError> get(std::string_view key) const;
  // Stores `value` under `key`, replacing any earlier value; durable once it returns.
  std::optional<StoreError> put(std::string_view key, std::string_view value);

 private:
  friend std::variant<Handle, StoreError> open(const std::string& path);
  struct Closer {
    void operator()(leveldb::DB* db) const;
  };
  Handle(std::unique_ptr<leveldb::DB, Closer> db, std::string path);
  void release();

  std::unique_ptr<leveldb::DB, Closer> db_;
  std::string path_;  // the guard's key; empty once moved from
};

// Opens and locks the store at `path`. An empty store is created only where none is:
// no directory, or one holding nothing but a lock file and info logs. A directory with a
// store's files but no CURRENT file is an error, and its files are left as they are.
// Each failure also writes one line on standard error.
std::variant<Handle, StoreError> open(const std::string& path);

namespace test_hooks {
// When set, called before each step of an open that may throw (out of memory): "look"
// (the directory), "open" (LevelDB's open), "compact". Tests make a step throw with it.
inline void (*open_step)(std::string_view step) = nullptr;
}  // namespace test_hooks

}  // namespace brindlewick::domain_store
