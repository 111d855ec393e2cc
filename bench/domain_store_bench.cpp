// Drives store calls through the domain store module, each opening and closing the
// embedded store as a request does, and reports how many files the store leaves and the
// latency of the first and the last hundred calls. A lookup follows every tenth store,
// as lookups also open the store and recover what earlier calls wrote.
//
//   brindlewick_bench_domain_store [calls=10000] [store path]
//
// Without a path the store lives in a fresh temporary directory that is removed at the
// end; with one, the store at that path is used and kept.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "domain-db/domain_db.h"

namespace brindlewick {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Summary {
  double median_ms = 0, mean_ms = 0, max_ms = 0;
};

Summary summarise(std::vector<double> ms) {
  Summary s;
  if (ms.empty()) return s;
  for (double v : ms) s.mean_ms += v;
  s.mean_ms /= static_cast<double>(ms.size());
  std::sort(ms.begin(), ms.end());
  s.median_ms = ms[ms.size() / 2];
  s.max_ms = ms.back();
  return s;
}

size_t count_files(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace
}  // namespace brindlewick

int main(int argc, char** argv) {
  using namespace brindlewick;
  const long calls = argc > 1 ? std::atol(argv[1]) : 10000;
  if (calls < 200) {
    std::fprintf(stderr, "usage: %s [calls >= 200] [store path]\n", argv[0]);
    return 2;
  }
  std::string tmp_dir;
  std::string path;
  if (argc > 2) {
    path = argv[2];
  } else {
    std::string tmpl = (fs::temp_directory_path() / "domain_store_bench_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    tmp_dir = tmpl;
    path = tmp_dir + "/db";
  }

  std::vector<double> store_ms, lookup_ms;
  store_ms.reserve(static_cast<size_t>(calls));
  long failures = 0;
  for (long i = 0; i < calls; ++i) {
    const std::string domain = "site" + std::to_string(i * 7919 % 100003) + ".example.org";
    const kv_frame::Map store = {{"action", "store"},        {"domain", domain},        {"category", "news"},
                                 {"confidence", "0.91"},     {"policy", "allow"},       {"source", "bench"},
                                 {"classified_at", "1700000000"}, {"ttl_seconds", "86400"}};
    const auto start = Clock::now();
    if (!domain_db::compute_db_action(store, path)) ++failures;
    store_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (i % 10 != 9) continue;
    const auto lookup_start = Clock::now();
    if (!domain_db::compute_db_action({{"domain", domain}, {"check_ts", "1700000001"}}, path)) ++failures;
    lookup_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - lookup_start).count());
  }

  const Summary first = summarise({store_ms.begin(), store_ms.begin() + 100});
  const Summary last = summarise({store_ms.end() - 100, store_ms.end()});
  std::printf("store calls %ld (and %ld lookups), failures %ld\n", calls, calls / 10, failures);
  std::printf("files in the store: %zu\n", count_files(path));
  std::printf("first 100 stores: median %.3f ms, mean %.3f ms, max %.3f ms\n", first.median_ms, first.mean_ms,
              first.max_ms);
  std::printf("last 100 stores:  median %.3f ms, mean %.3f ms, max %.3f ms\n", last.median_ms, last.mean_ms,
              last.max_ms);
  std::printf("last/first mean: %.2f\n", first.mean_ms > 0 ? last.mean_ms / first.mean_ms : 0.0);
  const Summary first_lookups = summarise({lookup_ms.begin(), lookup_ms.begin() + 10});
  const Summary last_lookups = summarise({lookup_ms.end() - 10, lookup_ms.end()});
  std::printf("first 10 lookups: median %.3f ms; last 10 lookups: median %.3f ms\n", first_lookups.median_ms,
              last_lookups.median_ms);
  if (!tmp_dir.empty()) fs::remove_all(tmp_dir);
  return failures == 0 ? 0 : 1;
}
