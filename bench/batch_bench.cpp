// Building a KeyValueBatch from parsed JSON and rendering it back, the two ends of
// every module route.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "batch_json.h"
#include "json_read.h"
#include "json_write.h"

namespace brindlewick {

namespace {

using nlohmann::json;

// Sets both the number of rows built and the item count reported after each loop, so items per
// second means rows per second.
constexpr int kRows = 1000;

json key_value_rows() {
  json rows = json::array();
  for (int i = 0; i < kRows; ++i) {
    rows.push_back(json{{"key", "key_" + std::to_string(i)},
                        {"value", i % 10 == 0 ? json(nullptr)
                                              : json("https://example" + std::to_string(i) + ".com/some/path")}});
  }
  return rows;
}

void BM_BuildKeyValueBatch(benchmark::State& state) {
  // Built ahead of the loop, so the timing covers the batch build and not the making of its input.
  const json rows = key_value_rows();
  for (auto _ : state) {
    auto batch = batch_json::build_dcrf_generic(rows);
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_BuildKeyValueBatch);

void BM_RenderKeyValueBatch(benchmark::State& state) {
  const auto batch = batch_json::build_dcrf_generic(key_value_rows());
  for (auto _ : state) {
    std::string text = json_write::to_json(batch_json::batch_to_json(*batch));
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RenderKeyValueBatch);

// What module routes do: the rows written straight from the columns.
void BM_RenderKeyValueBatchText(benchmark::State& state) {
  const auto batch = batch_json::build_dcrf_generic(key_value_rows());
  for (auto _ : state) {
    std::string text = batch_json::batch_json_text(*batch);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RenderKeyValueBatchText);

// The first half of BM_RenderKeyValueBatch. Subtracting this time from that one leaves the cost of
// writing the JSON value out as text.
void BM_BatchToJsonOnly(benchmark::State& state) {
  const auto batch = batch_json::build_dcrf_generic(key_value_rows());
  for (auto _ : state) {
    json rows = batch_json::batch_to_json(*batch);
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_BatchToJsonOnly);

// The whole route path without the module: body text in, body text out.
void BM_ParseBuildRender(benchmark::State& state) {
  const std::string body = json_write::to_json(key_value_rows());
  for (auto _ : state) {
    auto parsed = json_read::parse(body);
    // std::get throws if the parse gave something other than a JSON value, which would end the
    // run; the body was itself written by to_json.
    auto batch = batch_json::build_dcrf_generic(std::get<json>(parsed));
    std::string text = batch_json::batch_json_text(*batch);
    benchmark::DoNotOptimize(text);
  }
  // Counts bytes of request body, not rows, so this rate can't be set beside the items per second
  // of the other benchmarks.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseBuildRender);

}  // namespace

}  // namespace brindlewick
