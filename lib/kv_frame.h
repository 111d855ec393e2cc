// The frame shared by the key/value modules: check the "key" and "value" columns,
// fold the rows into a map (a later row replaces an earlier one with the same key,
// a null value reads as ""), and turn the ordered pairs a module computes back into a
// KeyValueBatch. A module's process() is usually just
//
//   return kv_frame::run(input, [](const kv_frame::Map& m) { return compute(m); });
//
// A module that must refuse a map (the crawler without "domain") calls fold(), checks,
// and ends with to_batch().
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record_batch.h"

namespace brindlewick::kv_frame {

// Exact, byte-wise keys; std::less<> allows lookups by string_view without a copy.
using Map = std::map<std::string, std::string, std::less<>>;

struct Pair {
  std::string key;
  std::optional<std::string> value;  // nullopt: a null "value" cell
};
using Pairs = std::vector<Pair>;

// The two input columns, checked in the frame's order: "no key", "key not Utf8",
// "no value", "value not Utf8".
struct Columns {
  const record_batch::StringColumn* key = nullptr;
  const record_batch::StringColumn* value = nullptr;
};
record_batch::Result<Columns> check_columns(const record_batch::RecordBatch& input);

// Column checks, then the fold of every row.
record_batch::Result<Map> fold(const record_batch::RecordBatch& input);

// The value of the last row whose key equals `key` (null reads as ""), or nullopt when
// no row has it. The view points into `columns`, so the batch must outlive it; used by
// modules that read one key out of a large body and must not copy it.
std::optional<std::string_view> last_value(const Columns& columns, std::string_view key);

// The value under `key`, or `fallback` when the map has none.
std::string_view get_or(const Map& map, std::string_view key, std::string_view fallback);
std::optional<std::string_view> find(const Map& map, std::string_view key);

// How the output declares its "value" column. Most modules write it nullable (the
// builder's shape); the modules that promise a value in every row (the dashboard review
// queue and overview) declare it not null, and then every pair must carry a value.
enum class ValueColumn { Nullable, NotNull };

// Output schema: "key" Utf8 not nullable, "value" Utf8 nullable or not as asked; the
// same pointers as shapes::key_value_schema() / key_value_not_null_schema().
record_batch::SchemaPtr output_schema(ValueColumn value = ValueColumn::Nullable);
// One row per pair, in order; a pair without a value gives a null cell (with NotNull,
// such a pair is refused: "column value holds a null").
record_batch::BatchResult to_batch(const Pairs& pairs, ValueColumn value = ValueColumn::Nullable);

// The whole frame: fold, compute, output.
record_batch::BatchResult run(const record_batch::RecordBatch& input, const std::function<Pairs(const Map&)>& compute,
                    ValueColumn value = ValueColumn::Nullable);

}  // namespace brindlewick::kv_frame
