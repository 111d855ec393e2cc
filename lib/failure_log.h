// One line on standard error for each failure of a dependency (database step, local LLM,
// hosted classifier, central server, embedded store, ...), so a school's IT team can see
// why the filter fell back, while the answers stay exactly as they are. Lines are
// rate-limited: a stopped database fails every request, and the log must not drown.
// Standard output is never written.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brindlewick::failure_log {

// What failed, in words a reader can grep: `source` names the step or peer ("database
// step domain_lookup", "local LLM"), `kind` the failure kind or SQLSTATE ("timeout",
// "57014"), `message` the detail (control characters are shown as spaces).
void report(std::string_view source, std::string_view kind, std::string_view message);

// Writes `line` as it is (a form of its own, such as the database driver's "[db] ..."
// line) under the same limit as the failure lines: every line on standard error counts.
void write_line(std::string_view line);

// The line `report` writes (without the trailing newline).
std::string format_line(std::string_view source, std::string_view kind, std::string_view message);

// Lets through at most `per_window` lines in each window; the first line after a window
// that suppressed some carries the count of what was suppressed, which is one of the
// window's lines.
class RateLimiter {
 public:
  RateLimiter(uint32_t per_window, std::chrono::milliseconds window)
      : per_window_(per_window), window_(window) {}

  struct Decision {
    bool write = false;
    uint64_t suppressed_before = 0;  // lines dropped since the last written one
  };
  Decision admit(std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;
  uint32_t per_window_;
  std::chrono::milliseconds window_;
  std::optional<std::chrono::steady_clock::time_point> window_start_;
  uint32_t written_in_window_ = 0;
  uint64_t suppressed_ = 0;
};

inline constexpr uint32_t kLinesPerWindow = 20;
inline constexpr std::chrono::milliseconds kWindow{10000};

}  // namespace brindlewick::failure_log
