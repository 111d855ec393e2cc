// Per-row cost of the pure URL-check modules on a 1,000-row batch of mixed URLs:
// listed and unlisted hosts, keyword hits in host and path, misses, upper case.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "blocklist-lookup/blocklist_lookup.h"
#include "classify-keyword/classify_keyword.h"
#include "classify-ml/classify_ml.h"
#include "decide-block/decide_block.h"
#include "fixtures/batch_fixture.h"

namespace brindlewick {

namespace {

constexpr size_t kRows = 1000;

// Each template takes two %zu, filled with i and i * 7, and is used for 125 rows. Row 3 becomes
// "example3.com/casino/21", the one shape without a scheme. The largest values, 999 and 6993, keep
// every result well inside the 160-byte buffer.
std::vector<std::optional<std::string>> urls() {
  const char* templates[] = {
      "https://www.example%zu.org/articles/%zu?ref=home",
      "http://mail.yahoo.com/inbox/%zu/%zu",
      "https://cdn%zu.static-assets.net/img/%zu.png",
      "example%zu.com/casino/%zu",
      "HTTPS://WWW.BET365.COM:443/sport/%zu/%zu",
      "https://school%zu.k12.example/lesson/%zu",
      "http://news%zu.example.co.uk/world/%zu#top",
      "https://shop%zu.example/products/%zu?q=game",
  };
  std::vector<std::optional<std::string>> out;
  char buf[160];
  for (size_t i = 0; i < kRows; ++i) {
    // The compiler can't check a format picked at run time, so a new template must keep to two
    // size_t conversions; a third would read an argument that isn't there.
    std::snprintf(buf, sizeof buf, templates[i % std::size(templates)], i, i * 7);
    out.emplace_back(buf);
  }
  return out;
}

// Every column is built with kRows entries, so the three line up row by row; only the URL varies
// between rows.
record_batch::RecordBatch url_request_batch() {
  return test_fixture::batch({test_fixture::utf8("request_id", std::vector<std::optional<std::string>>(kRows, "req_0")),
                         test_fixture::utf8("url", urls()),
                         test_fixture::uint64("timestamp_ns", std::vector<uint64_t>(kRows, 1000))});
}

// Keyword output rows as the chain hands them on: half with a category, half without.
record_batch::RecordBatch classification_batch() {
  std::vector<std::optional<std::string>> categories, evidence;
  std::vector<std::optional<double>> confidences;
  // A nullptr stands for a missing category. Five of the eight entries have one, so 625 of the
  // 1,000 rows carry a category and 375 don't. The spellings include upper case, an underscore and
  // a leading space.
  const char* cats[] = {"gambling", nullptr, "news", "Video_Games", nullptr, "education", " hate", nullptr};
  for (size_t i = 0; i < kRows; ++i) {
    const char* c = cats[i % std::size(cats)];
    categories.push_back(c ? std::optional<std::string>(c) : std::nullopt);
    // Confidence is null exactly where the category is. Otherwise it steps from 0.3 to 0.9: row 10
    // is "news" with 0.3 + 0.1 * 3 = 0.6. As 7 and 8 share no factor, every category meets all
    // seven values.
    confidences.push_back(c ? std::optional<double>(0.3 + 0.1 * double(i % 7)) : std::nullopt);
    evidence.push_back(std::nullopt);
  }
  return test_fixture::batch({test_fixture::utf8("request_id", std::vector<std::optional<std::string>>(kRows, "req_0")),
                         test_fixture::utf8("url", urls()),
                         test_fixture::utf8("tier", std::vector<std::optional<std::string>>(kRows, "keyword")),
                         test_fixture::utf8("category", categories), test_fixture::float64("confidence", confidences),
                         test_fixture::utf8("evidence_json", evidence),
                         test_fixture::uint64("timestamp_ns", std::vector<uint64_t>(kRows, 1000))});
}

template <record_batch::BatchResult (*Process)(record_batch::RecordBatch)>
void run(benchmark::State& state, const record_batch::RecordBatch& input) {
  for (auto _ : state) {
    auto out = Process(input);  // a batch copy shares its columns
    benchmark::DoNotOptimize(out);
  }
  // Counts rows per second, the inverse of the per_row counter below: a pass of 1.2 ms shows as
  // 1.2u per row and about 833,000 items per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
  // Seconds per row ("1.2u" is 1.2 microseconds).
  state.counters["per_row"] = benchmark::Counter(
      static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The static batch is made once even if the library calls this function repeatedly, and outside
// the timed loop.
void BM_BlocklistLookup(benchmark::State& state) {
  static const auto input = url_request_batch();
  run<blocklist_lookup::process>(state, input);
}
void BM_ClassifyKeyword(benchmark::State& state) {
  static const auto input = url_request_batch();
  run<classify_keyword::process>(state, input);
}
// This benchmark and BM_DecideBlock take classification rows, with tier, category and confidence
// columns, while the two above take plain request rows.
void BM_ClassifyMl(benchmark::State& state) {
  static const auto input = classification_batch();
  run<classify_ml::process>(state, input);
}
void BM_DecideBlock(benchmark::State& state) {
  static const auto input = classification_batch();
  run<decide_block::process>(state, input);
}

BENCHMARK(BM_BlocklistLookup);
BENCHMARK(BM_ClassifyKeyword);
BENCHMARK(BM_ClassifyMl);
BENCHMARK(BM_DecideBlock);

}  // namespace

}  // namespace brindlewick
