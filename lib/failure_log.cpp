#include "failure_log.h"

#include <cstdio>

namespace brindlewick::failure_log {

namespace {

void append_one_line(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(byte < 0x20 || byte == 0x7f ? ' ' : c);
  }
}

RateLimiter& process_limiter() {
  static RateLimiter limiter(kLinesPerWindow, kWindow);
  return limiter;
}

}  // namespace

RateLimiter::Decision RateLimiter::admit(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!window_start_ || now - *window_start_ >= window_) {
    window_start_ = now;
    written_in_window_ = 0;
  }
  // The line with the count of those suppressed takes a place in the window too, so no
  // 10 s span (which meets at most two windows) sees more than twice the limit.
  const uint32_t lines = suppressed_ > 0 && per_window_ > 1 ? 2 : 1;
  if (written_in_window_ + lines > per_window_) {
    ++suppressed_;
    return {};
  }
  written_in_window_ += lines;
  Decision decision{true, suppressed_};
  suppressed_ = 0;
  return decision;
}

std::string format_line(std::string_view source, std::string_view kind, std::string_view message) {
  std::string line = "brindlewick: failure: ";
  append_one_line(line, source);
  line += ": ";
  append_one_line(line, kind);
  line += ": ";
  append_one_line(line, message);
  return line;
}

void write_line(std::string_view line) {
  const auto decision = process_limiter().admit(std::chrono::steady_clock::now());
  if (!decision.write) return;
  std::string text;
  if (decision.suppressed_before > 0) {
    text = "brindlewick: failure: " + std::to_string(decision.suppressed_before) +
           " similar lines suppressed\n";
  }
  text += line;
  text.push_back('\n');
  // One write call per line, so lines from several threads do not interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void report(std::string_view source, std::string_view kind, std::string_view message) {
  write_line(format_line(source, kind, message));
}

}  // namespace brindlewick::failure_log
