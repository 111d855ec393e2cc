/*
 * Turns a batch of key/value rows into a map, and ordered pairs back into a batch. run() chains
 * the two halves: fold() checks the columns and builds the map, the caller's compute makes pairs
 * from it, and to_batch() writes them as rows. A failed column check ends the run before compute
 * is called. No state is kept between calls.
 */
#include "kv_frame.h"

#include "column_check.h"
#include "shapes.h"

namespace brindlewick::kv_frame {

record_batch::Result<Columns> check_columns(const record_batch::RecordBatch& input) {
  record_batch::ColumnCheck check(input);
  Columns cols;
  cols.key = check.utf8("key");
  cols.value = check.utf8("value");
  // Asked once after both lookups, so the columns are handed out only when both passed; fold()
  // dereferences the pointers without a test of its own.
  if (!check) return check.error();
  return cols;
}

record_batch::Result<Map> fold(const record_batch::RecordBatch& input) {
  auto cols = check_columns(input);
  if (!cols) return cols.error();
  Map map;
  const size_t rows = input.num_rows();
  for (size_t i = 0; i < rows; ++i) {
    // value() reads a null cell as the text beneath it, "" in every batch the builder
    // makes: the fold's rule for both columns.
    std::string_view key = cols->key->value(i);
    std::string_view value = cols->value->value(i);
    auto it = map.find(key);
    // A repeated key keeps its map node and only the text changes: rows a=1, a=2 leave a single
    // entry, a=2.
    if (it == map.end())
      map.emplace(std::string(key), std::string(value));
    else
      it->second.assign(value);
  }
  return map;
}

std::optional<std::string_view> last_value(const Columns& columns, std::string_view key) {
  // Going backwards, the first hit is the row whose value fold() would keep. The index is compared
  // before it is decremented: three rows are visited as 2, 1, 0, and an empty column not at all.
  for (size_t i = columns.key->size(); i-- > 0;)
    if (columns.key->value(i) == key) return columns.value->value(i);
  return std::nullopt;
}

std::string_view get_or(const Map& map, std::string_view key, std::string_view fallback) {
  auto it = map.find(key);
  // The result views the map's string or the caller's fallback, so that one must outlive it. A key
  // stored with "" gives "", not the fallback.
  return it == map.end() ? fallback : std::string_view(it->second);
}

std::optional<std::string_view> find(const Map& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return std::string_view(it->second);
}

record_batch::SchemaPtr output_schema(ValueColumn value) {
  return value == ValueColumn::NotNull ? shapes::key_value_not_null_schema() : shapes::key_value_schema();
}

record_batch::BatchResult to_batch(const Pairs& pairs, ValueColumn value) {
  record_batch::StringBuilder keys;
  record_batch::StringBuilder values;
  for (const Pair& p : pairs) {
    keys.append(std::string_view(p.key));
    values.append(p.value);
  }
  return record_batch::RecordBatch::make(output_schema(value), {keys.finish(), values.finish()});
}

record_batch::BatchResult run(const record_batch::RecordBatch& input, const std::function<Pairs(const Map&)>& compute,
                    ValueColumn value) {
  auto map = fold(input);
  if (!map) return map.error();
  return to_batch(compute(*map), value);
}

}  // namespace brindlewick::kv_frame
