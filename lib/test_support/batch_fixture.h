// Small helpers for tests that build input batches column by column:
//   auto batch = fixture::batch({fixture::utf8("url", {"a", std::nullopt}),
//                                fixture::uint64("timestamp_ns", {1000, 2000})});
#pragma once

#include <algorithm>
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

// Columns whose rows listed in `null_rows` are null yet keep their value beneath, for
// checking that a module reads such a cell as that value (or as null where it reads
// the null flags):
//   fixture::utf8_null_over("url", {"a", "kept"}, {1})  // row 1 null over "kept"
template <class Builder, class T>
rb::ColumnPtr column_null_over(const std::vector<T>& cells, const std::vector<size_t>& null_rows,
                               Builder builder) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (std::find(null_rows.begin(), null_rows.end(), i) != null_rows.end())
      builder.append_null_over(cells[i]);
    else
      builder.append(cells[i]);
  }
  return builder.finish();
}

inline NamedColumn utf8_null_over(std::string name, const std::vector<std::string>& cells,
                                  const std::vector<size_t>& null_rows, rb::DataType type = rb::DataType::Utf8) {
  return {{std::move(name), type, true}, column_null_over(cells, null_rows, rb::StringBuilder(type))};
}

inline NamedColumn uint64_null_over(std::string name, const std::vector<uint64_t>& cells,
                                    const std::vector<size_t>& null_rows) {
  return {{std::move(name), rb::DataType::UInt64, true}, column_null_over(cells, null_rows, rb::UInt64Builder())};
}

inline NamedColumn float64_null_over(std::string name, const std::vector<double>& cells,
                                     const std::vector<size_t>& null_rows) {
  return {{std::move(name), rb::DataType::Float64, true}, column_null_over(cells, null_rows, rb::Float64Builder())};
}

inline NamedColumn boolean_null_over(std::string name, const std::vector<bool>& cells,
                                     const std::vector<size_t>& null_rows) {
  std::vector<uint8_t> bytes(cells.begin(), cells.end());  // vector<bool> has no plain elements
  rb::BooleanBuilder builder;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (std::find(null_rows.begin(), null_rows.end(), i) != null_rows.end())
      builder.append_null_over(bytes[i] != 0);
    else
      builder.append(bytes[i] != 0);
  }
  return {{std::move(name), rb::DataType::Boolean, true}, builder.finish()};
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

namespace fixture {

// The rows of a key/value batch as (key, value) pairs, for one EXPECT_EQ against a
// table of expected rows; a null value cell is nullopt.
using KvRows = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline KvRows kv_rows(const rb::RecordBatch& b) {
  const auto* k = b.column_by_name("key")->as<rb::StringColumn>();
  const auto* v = b.column_by_name("value")->as<rb::StringColumn>();
  KvRows rows;
  for (size_t i = 0; i < b.num_rows(); ++i) {
    auto value = v->get(i);
    rows.emplace_back(std::string(k->value(i)),
                      value ? std::optional<std::string>(std::string(*value)) : std::nullopt);
  }
  return rows;
}

}  // namespace fixture
