// Checks a module's input-column errors from one valid input batch:
//
//   test_fixture::expect_column_errors(my_module::process, valid_input());
//
// For each column of `valid`, in order, it runs the module on the batch without that
// column and expects "no <name>", then on the batch with that column swapped for one of
// another type and expects "<name> not <Type>". The module must check its columns in
// the order they stand in `valid`, so build the fixture in the module's checking order.
// Columns the module does not check are listed in `unchecked` and skipped.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "record_batch.h"
#include "fixtures/batch_fixture.h"

namespace brindlewick::test_fixture {

// A column of `rows` cells of a type other than `type` (Int64, or Utf8 for an Int64
// column), so a check of `type` must refuse it.
inline record_batch::ColumnPtr column_of_other_type(record_batch::DataType type, size_t rows, record_batch::DataType* other) {
  if (type == record_batch::DataType::Int64) {
    *other = record_batch::DataType::Utf8;
    record_batch::StringBuilder b;
    for (size_t i = 0; i < rows; ++i) b.append(std::string_view("x"));
    return b.finish();
  }
  *other = record_batch::DataType::Int64;
  record_batch::Int64Builder b;
  for (size_t i = 0; i < rows; ++i) b.append(1);
  return b.finish();
}

// The columns of `b` with column `index` replaced by `column` of `type`.
inline std::vector<NamedColumn> columns_replacing(const record_batch::RecordBatch& b, size_t index, record_batch::DataType type,
                                                  record_batch::ColumnPtr column) {
  std::vector<NamedColumn> cols;
  for (size_t i = 0; i < b.num_columns(); ++i) {
    if (i == index)
      cols.push_back({{b.schema().fields[i].name, type, true}, column});
    else
      cols.push_back({b.schema().fields[i], b.column(i)});
  }
  return cols;
}

inline void expect_column_errors(const std::function<record_batch::BatchResult(record_batch::RecordBatch)>& process,
                                 const record_batch::RecordBatch& valid, const std::vector<std::string>& unchecked = {}) {
  for (size_t i = 0; i < valid.num_columns(); ++i) {
    const record_batch::Field& field = valid.schema().fields[i];
    if (std::find(unchecked.begin(), unchecked.end(), field.name) != unchecked.end()) continue;
    SCOPED_TRACE("column " + field.name);

    auto missing = process(batch(columns_without(valid, field.name)));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text, "no " + field.name);

    record_batch::DataType other{};
    auto column = column_of_other_type(field.type, valid.num_rows(), &other);
    auto retyped = process(batch(columns_replacing(valid, i, other, column)));
    ASSERT_FALSE(retyped.ok());
    EXPECT_EQ(retyped.error().text, field.name + " not " + std::string(record_batch::type_name(field.type)));
  }
}

}  // namespace brindlewick::test_fixture
