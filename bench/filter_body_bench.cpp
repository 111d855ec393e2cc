// The URL check's body on its way to the record: the JSON body extraction that builds a
// value followed by the record reader, against the extraction's check alone followed
// by the same reader (what the route does).
#include <string>

#include <benchmark/benchmark.h>

#include "filter/filter_request.h"
#include "http/json_body.h"

namespace brindlewick {

namespace {

const std::string kBody =
    R"({"url":"https://www.example-school-district.org/students/resources/page?id=1234&x=y",)"
    R"("device_id":"chromebook-0042-a7f3"})";

void BM_BuildValueThenReadRecord(benchmark::State& state) {
  for (auto _ : state) {
    auto value = http::read_json_body(kBody);
    benchmark::DoNotOptimize(value);
    auto record = url_check::read_filter_request(kBody);
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_BuildValueThenReadRecord);

void BM_CheckThenReadRecord(benchmark::State& state) {
  for (auto _ : state) {
    auto rejected = http::check_json_body(kBody);
    benchmark::DoNotOptimize(rejected);
    auto record = url_check::read_filter_request(kBody);
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_CheckThenReadRecord);

}  // namespace

}  // namespace brindlewick
