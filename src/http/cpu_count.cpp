/*
 * Starts from the affinity mask, then lowers the count to the tightest cgroup quota found, in the
 * process's own group, its ancestors or the v1 files. A quota file that is missing or unreadable
 * sets no limit, so the result rests on the other sources and is at least 1.
 */
#include "http/cpu_count.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace brindlewick::http {
namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<long long> to_number(std::string_view s) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "max" fails, and so would "100000" with a newline left on,
  // hence the trimming before the calls.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The cgroup v2 path of this process ("0::/a/b" in /proc/self/cgroup).
std::optional<std::string> own_cgroup() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return std::nullopt;
}

std::optional<unsigned> cgroup_quota_cpus() {
  std::optional<unsigned> limit;
  auto lower = [&](std::optional<unsigned> n) {
    if (n) limit = limit ? std::min(*limit, *n) : *n;
  };
  // cgroup v2: the own group's cpu.max and its parents' (a parent's quota caps the child).
  if (auto group = own_cgroup()) {
    std::string path = *group;
    for (;;) {
      if (auto text = read_file("/sys/fs/cgroup" + path + "/cpu.max")) lower(cpus_from_cpu_max(*text));
      if (path.empty() || path == "/") break;
      // "/a/b" becomes "/a", then the empty path, whose cpu.max is still tried before the loop
      // ends.
      path = path.substr(0, path.rfind('/'));
    }
  }
  // cgroup v1.
  auto quota = read_file("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  auto period = read_file("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  if (quota && period) {
    auto trim = [](std::string s) {
      while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
      return s;
    };
    // A newline left after the quota would make it unreadable, and the limit would be lost.
    lower(cpus_from_cpu_max(trim(*quota) + " " + trim(*period)));
  }
  return limit;
}

}  // namespace

std::optional<unsigned> cpus_from_cpu_max(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto quota = to_number(text.substr(0, space));  // "max" (or v1's -1): no quota
  auto period = to_number(text.substr(space + 1));
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  // Rounds up: 150000 over 100000 is 249999 / 100000, so 2 CPUs.
  return static_cast<unsigned>(std::max(1LL, (*quota + *period - 1) / *period));
}

unsigned usable_cpu_count() {
  unsigned n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  // The mask call can fail on a machine with more CPUs than cpu_set_t holds. This count may itself
  // be 0 when unknown, which the return raises to 1.
  if (n == 0) n = std::thread::hardware_concurrency();
  if (auto quota = cgroup_quota_cpus()) n = std::min(n, *quota);
  return std::max(1u, n);
}

}  // namespace brindlewick::http
