// Small helpers for tests that build input batches column by column:
//   auto batch = fixture::batch({fixture::utf8("url", {"a", std::nullopt}),
//                                fixture::uint64("timestamp_ns", {1000, 2000})});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batch.h"

namespace fixture {

struct NamedColumn {
  rb::Field field;
  rb::ColumnPtr column;
};

inline NamedColumn utf8(std::string name, const std::vector<std::optional<std::string>>& cells,
                        rb::DataType type = rb::DataType::Utf8) {
  rb::StringBuilder b(type);
  for (const auto& c : cells) b.append(c);
  return {{std::move(name), type, true}, b.finish()};
}

inline NamedColumn uint64(std::string name, const std::vector<uint64_t>& cells) {
  rb::UInt64Builder b;
  for (auto c : cells) b.append(c);
  return {{std::move(name), rb::DataType::UInt64, false}, b.finish()};
}

inline NamedColumn int64(std::string name, const std::vector<int64_t>& cells) {
  rb::Int64Builder b;
  for (auto c : cells) b.append(c);
  return {{std::move(name), rb::DataType::Int64, false}, b.finish()};
}

inline NamedColumn float64(std::string name, const std::vector<std::optional<double>>& cells) {
  rb::Float64Builder b;
  for (const auto& c : cells) b.append(c);
  return {{std::move(name), rb::DataType::Float64, true}, b.finish()};
}

inline rb::RecordBatch batch(std::vector<NamedColumn> columns) {
  std::vector<rb::Field> fields;
  std::vector<rb::ColumnPtr> cols;
  for (auto& c : columns) {
    fields.push_back(std::move(c.field));
    cols.push_back(std::move(c.column));
  }
  return rb::RecordBatch::make_unchecked(rb::make_schema(std::move(fields)), std::move(cols));
}

// A key/value batch (key, value?) from (key, value) rows; an absent value is a null cell.
inline rb::RecordBatch key_values(const std::vector<std::pair<std::string, std::optional<std::string>>>& rows) {
  std::vector<std::optional<std::string>> keys, values;
  for (const auto& [k, v] : rows) {
    keys.push_back(k);
    values.push_back(v);
  }
  return batch({utf8("key", keys), utf8("value", values)});
}

// The columns of a batch except the one named, for building variants of an input.
inline std::vector<NamedColumn> columns_without(const rb::RecordBatch& b, std::string_view name) {
  std::vector<NamedColumn> cols;
  for (size_t i = 0; i < b.num_columns(); ++i)
    if (b.schema().fields[i].name != name) cols.push_back({b.schema().fields[i], b.column(i)});
  return cols;
}

inline std::vector<std::string> field_names(const rb::RecordBatch& b) {
  std::vector<std::string> names;
  for (const auto& f : b.schema().fields) names.push_back(f.name);
  return names;
}

// Cell of a text column by name; nullopt for a null cell.
inline std::optional<std::string> text(const rb::RecordBatch& b, std::string_view column, size_t row) {
  const auto* c = b.column_by_name(column)->as<rb::StringColumn>();
  auto v = c->get(row);
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

inline std::optional<double> number(const rb::RecordBatch& b, std::string_view column, size_t row) {
  return b.column_by_name(column)->as<rb::Float64Column>()->get(row);
}

inline std::optional<uint64_t> unsigned64(const rb::RecordBatch& b, std::string_view column, size_t row) {
  return b.column_by_name(column)->as<rb::UInt64Column>()->get(row);
}

}  // namespace fixture
