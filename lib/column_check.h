// Input column checks in a module's own order: presence first, then the exact type.
// The first failure is kept and every later check is skipped, so a module writes
//
//   record_batch::ColumnCheck check(input);
//   const auto* url = check.utf8("url");
//   const auto* ts = check.uint64("timestamp_ns");
//   if (!check) return check.error();
//
// and then uses the typed columns.
#pragma once

#include <string>
#include <string_view>

#include "record_batch.h"

namespace brindlewick::record_batch {

class ColumnCheck {
 public:
  explicit ColumnCheck(const RecordBatch& batch) : batch_(batch) {}

  template <DataType D>
  const ColumnOf<D>* require(std::string_view name) {
    if (failed_) return nullptr;
    const Column* c = batch_.column_by_name(name);
    if (c == nullptr) {
      fail("no " + std::string(name));
      return nullptr;
    }
    if (c->type() != D) {
      fail(std::string(name) + " not " + std::string(type_name(D)));
      return nullptr;
    }
    return static_cast<const ColumnOf<D>*>(c);
  }

  const StringColumn* utf8(std::string_view name) { return require<DataType::Utf8>(name); }
  const StringColumn* binary(std::string_view name) { return require<DataType::Binary>(name); }
  const UInt16Column* uint16(std::string_view name) { return require<DataType::UInt16>(name); }
  const UInt64Column* uint64(std::string_view name) { return require<DataType::UInt64>(name); }
  const Float64Column* float64(std::string_view name) { return require<DataType::Float64>(name); }
  const BooleanColumn* boolean(std::string_view name) { return require<DataType::Boolean>(name); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const ComputeError& error() const { return error_; }

 private:
  void fail(std::string text) {
    failed_ = true;
    error_.text = std::move(text);
  }
  const RecordBatch& batch_;
  bool failed_ = false;
  ComputeError error_;
};

}  // namespace brindlewick::record_batch
