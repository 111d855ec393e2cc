// The two list parsers on a list text of about 2 MiB, without HTTP or JSON: the part of
// a route's time that is the parsing itself (bench/parsers_bench.sh times the routes).
#include <string>

#include <benchmark/benchmark.h>

#include "record_batch.h"
#include "blocklist-load/blocklist_load.h"
#include "blocklist-update/blocklist_update.h"

namespace brindlewick {

namespace {

// 2,097,152 less 65,536 gives 2,031,616 bytes. The generators stop at the first line that reaches
// this size, so their texts can run slightly over.
constexpr size_t kTextBytes = 2 * 1024 * 1024 - 64 * 1024;

// One append to each builder makes the single row. The finished columns must be passed in the
// schema's order, key before value.
record_batch::RecordBatch one_row(std::string_view key, const std::string& text) {
  record_batch::StringBuilder keys, values;
  keys.append(key);
  values.append(text);
  return record_batch::RecordBatch::make_unchecked(
      record_batch::make_schema({{"key", record_batch::DataType::Utf8, false}, {"value", record_batch::DataType::Utf8, true}}),
      {keys.finish(), values.finish()});
}

std::string blocklist_text() {
  static const char* cats[] = {"gambling", "social_media", "web_ads,tracking", "Pornography"};
  std::string t;
  for (int i = 0; t.size() < kTextBytes; ++i) {
    // Periods of 50, 7, 4 and 3 mix section comments, indented lines, categories and line endings.
    // At i = 0 they coincide: "# section", then "  Site0.Example.COM , gambling" ended by CRLF.
    if (i % 50 == 0) t += "# section\n";
    t += (i % 7 == 0 ? "  Site" : "Site") + std::to_string(i) + ".Example.COM , " + cats[i % 4] +
         (i % 3 == 0 ? "\r\n" : "\n");
  }
  return t;
}

std::string feed_text() {
  static const char* words[] = {"casino", "playzone", "weedshop", "tracker", "socialhub", "alphabet"};
  std::string t;
  // The number makes each name distinct, and every fourth line ends in CRLF: i = 4 gives
  // "socialhub-4.bad.example" with CRLF.
  for (int i = 0; t.size() < kTextBytes; ++i)
    t += std::string(words[i % 6]) + "-" + std::to_string(i) + ".bad.example" + (i % 4 == 0 ? "\r\n" : "\n");
  return t;
}

void BM_BlocklistLoad(benchmark::State& state) {
  const record_batch::RecordBatch input = one_row("file_content", blocklist_text());
  for (auto _ : state) benchmark::DoNotOptimize(blocklist_load::process(input));
  // Uses the target size, which the text meets or exceeds by less than one pass of the generator
  // loop.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTextBytes));
}
BENCHMARK(BM_BlocklistLoad)->Unit(benchmark::kMillisecond);

void BM_BlocklistUpdate(benchmark::State& state) {
  const record_batch::RecordBatch input = one_row("feed_content", feed_text());
  for (auto _ : state) benchmark::DoNotOptimize(blocklist_update::process(input));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTextBytes));
}
BENCHMARK(BM_BlocklistUpdate)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace brindlewick
