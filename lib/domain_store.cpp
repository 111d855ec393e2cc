#include "domain_store.h"

#include <cstdarg>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/options.h>
#include <leveldb/status.h>

#include "failure_log.h"

namespace brindlewick::domain_store {
namespace {

namespace fs = std::filesystem;

// Every call opens and closes the store, and a close drops LevelDB's background
// compaction. An open therefore reuses the write-ahead log (reuse_logs) instead of
// turning it into one more table file per call; a table is written only when the log's
// memtable fills, and the small buffer bounds what each open replays.
constexpr size_t kWriteBufferBytes = 64 * 1024;
// The size LevelDB gives each table file a compaction writes.
constexpr uintmax_t kTableFileBytes = 2 * 1024 * 1024;
// Table files allowed beyond what the data needs before an open compacts the store.
constexpr uintmax_t kLooseTableFiles = 8;

// LevelDB's info log would be rotated on every open, and renaming over the old one makes
// the file system write it back at once: that alone cost each open about 4 ms. Failures
// reach the caller as statuses, so the diary is dropped.
struct NoInfoLog final : leveldb::Logger {
  void Logv(const char*, std::va_list) override {}
};
NoInfoLog g_no_info_log;  // stateless; shared by every handle

// Paths with an open handle in this process.
std::mutex g_open_mu;
std::set<std::string, std::less<>> g_open_paths;

// One spelling per directory, so "/tmp/db" and "/tmp//db/" meet in the guard.
std::string guard_key(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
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

// A claimed path, given back when the open fails or throws (out of memory) on the way:
// a claim left behind would refuse every later open of the store until restart.
class Claim {
 public:
  explicit Claim(const std::string& path) : path_(path) {}
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim() {
    if (!handed_over_) unclaim(path_);
  }
  // The handle now holds the claim and gives it back when closed.
  void hand_over() { handed_over_ = true; }

 private:
  const std::string& path_;
  bool handed_over_ = false;
};

void run_step_hook(std::string_view step) {
  if (test_hooks::open_step != nullptr) test_hooks::open_step(step);
}

std::string_view kind_of(const leveldb::Status& s) {
  if (s.IsCorruption()) return "corrupt";
  if (s.IsIOError()) return "io";
  if (s.IsInvalidArgument()) return "invalid argument";
  return "other";
}

StoreError failed(std::string_view operation, const std::string& path, std::string_view kind, std::string text) {
  failure_log::report("domain store", kind, std::string(operation) + " " + path + ": " + text);
  return StoreError{std::move(text)};
}

enum class Found {
  nothing,           // no store here yet: an open creates an empty one
  store,             // a store, or something only LevelDB can judge
  files_no_current,  // a store's files without the file naming its current state
};

// Files that a store holds no data in: its lock and its info logs, which an open that
// fails before the store is created leaves behind.
bool holds_no_data(const fs::path& name) { return name == "LOCK" || name == "LOG" || name == "LOG.old"; }

// Decided before LevelDB sees the path: asked to create where CURRENT is missing, it
// starts an empty store and deletes the table files it does not know.
Found look_at(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) return Found::nothing;
  if (ec || !fs::is_directory(st)) return Found::store;
  if (fs::exists(fs::path(path) / "CURRENT", ec) || ec) return Found::store;
  fs::directory_iterator it(path, ec);
  if (ec) return Found::store;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec))
    if (!holds_no_data(it->path().filename())) return Found::files_no_current;
  return ec ? Found::store : Found::nothing;
}

bool is_table_file(const fs::path& p) { return p.extension() == ".ldb" || p.extension() == ".sst"; }

// A store whose table files outnumber what its data needs by more than a few is
// compacted whole: its data then sits in table files of kTableFileBytes.
void compact_when_scattered(leveldb::DB& db, const std::string& path) {
  uintmax_t tables = 0, bytes = 0;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (!is_table_file(it->path())) continue;
    ++tables;
    const uintmax_t size = it->file_size(ec);
    if (ec) return;
    bytes += size;
  }
  if (ec) return;
  if (tables > kLooseTableFiles + bytes / kTableFileBytes) db.CompactRange(nullptr, nullptr);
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
  if (!s.ok()) return failed("read", path_, kind_of(s), s.ToString());
  return std::optional<std::string>(std::move(value));
}

std::optional<StoreError> Handle::put(std::string_view key, std::string_view value) {
  leveldb::WriteOptions options;
  options.sync = true;
  const leveldb::Status s = db_->Put(options, leveldb::Slice(key.data(), key.size()),
                                     leveldb::Slice(value.data(), value.size()));
  if (!s.ok()) return failed("write", path_, kind_of(s), s.ToString());
  return std::nullopt;
}

std::variant<Handle, StoreError> open(const std::string& path) {
  if (path.empty()) return failed("open", path, "invalid argument", "Invalid argument: empty store path");
  const std::string key = guard_key(path);
  if (!claim(key)) return failed("open", path, "io", "IO error: lock " + path + "/LOCK: already held by process");
  Claim claimed(key);
  leveldb::Options options;
  options.reuse_logs = true;
  options.write_buffer_size = kWriteBufferBytes;
  options.info_log = &g_no_info_log;
  run_step_hook("look");
  switch (look_at(path)) {
    case Found::nothing:
      options.create_if_missing = true;
      break;
    case Found::store:
      break;
    case Found::files_no_current:
      return failed("open", path, "corrupt", "Corruption: " + path + "/CURRENT: missing; the store's files are kept");
  }
  run_step_hook("open");
  leveldb::DB* raw = nullptr;
  const leveldb::Status s = leveldb::DB::Open(options, path, &raw);
  if (!s.ok()) {
    delete raw;
    return failed("open", path, kind_of(s), s.ToString());
  }
  std::unique_ptr<leveldb::DB, Handle::Closer> db(raw);
  run_step_hook("compact");
  compact_when_scattered(*db, path);
  Handle handle(std::move(db), key);
  claimed.hand_over();
  return handle;
}

}  // namespace brindlewick::domain_store
