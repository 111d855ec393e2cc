#include "domain_store.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <leveldb/db.h>
#include <leveldb/options.h>
#include <leveldb/status.h>

namespace domain_store {
namespace {

// Paths with an open handle in this process.
std::mutex g_open_mu;
std::set<std::string, std::less<>> g_open_paths;

// One spelling per directory, so "/tmp/db" and "/tmp//db/" meet in the guard.
std::string guard_key(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::string key = p.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

bool claim(const std::string& path) {
  std::lock_guard lock(g_open_mu);
  return g_open_paths.insert(path).second;
}

void unclaim(const std::string& path) {
  std::lock_guard lock(g_open_mu);
  g_open_paths.erase(path);
}

}  // namespace

void Handle::Closer::operator()(leveldb::DB* db) const { delete db; }

Handle::Handle(std::unique_ptr<leveldb::DB, Closer> db, std::string path)
    : db_(std::move(db)), path_(std::move(path)) {}

Handle::Handle(Handle&& other) noexcept : db_(std::move(other.db_)), path_(std::move(other.path_)) {
  other.path_.clear();
}

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::move(other.db_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

Handle::~Handle() { release(); }

void Handle::release() {
  db_.reset();  // closes the database and its lock file first
  if (!path_.empty()) unclaim(path_);
  path_.clear();
}

std::variant<std::optional<std::string>, StoreError> Handle::get(std::string_view key) const {
  std::string value;
  const leveldb::Status s = db_->Get(leveldb::ReadOptions(), leveldb::Slice(key.data(), key.size()), &value);
  if (s.IsNotFound()) return std::optional<std::string>();
  if (!s.ok()) return StoreError{s.ToString()};
  return std::optional<std::string>(std::move(value));
}

std::optional<StoreError> Handle::put(std::string_view key, std::string_view value) {
  leveldb::WriteOptions options;
  options.sync = true;
  const leveldb::Status s = db_->Put(options, leveldb::Slice(key.data(), key.size()),
                                     leveldb::Slice(value.data(), value.size()));
  if (!s.ok()) return StoreError{s.ToString()};
  return std::nullopt;
}

std::variant<Handle, StoreError> open(const std::string& path) {
  if (path.empty()) return StoreError{"Invalid argument: empty store path"};
  const std::string key = guard_key(path);
  if (!claim(key)) return StoreError{"IO error: lock " + path + "/LOCK: already held by process"};
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  const leveldb::Status s = leveldb::DB::Open(options, path, &raw);
  if (!s.ok()) {
    delete raw;
    unclaim(key);
    return StoreError{s.ToString()};
  }
  return Handle(std::unique_ptr<leveldb::DB, Handle::Closer>(raw), key);
}

}  // namespace domain_store
