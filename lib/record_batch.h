// A small columnar record-batch library: typed columns with validity, builders,
// schemas and batches with lookup of a column by name. Columns are immutable once
// built and shared between batches through shared_ptr, so passing a batch on is cheap.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brindlewick::record_batch {

enum class DataType {
  Null,
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float32,
  Float64,
  Utf8,       // text, 32-bit offsets
  LargeUtf8,  // text, 64-bit offsets (never the same type as Utf8)
  Binary,     // bytes, 32-bit offsets
};

// The type word used in column errors and diagnostics ("Utf8", "UInt64", ...).
std::string_view type_name(DataType type);

struct Field {
  std::string name;
  DataType type = DataType::Utf8;
  bool nullable = true;
};

struct Schema {
  std::vector<Field> fields;

  // Index of the first field with this name, if any.
  std::optional<size_t> index_of(std::string_view name) const;
};
using SchemaPtr = std::shared_ptr<const Schema>;

// ---------------------------------------------------------------------------
// Columns

class Column {
 public:
  virtual ~Column() = default;
  DataType type() const { return type_; }
  size_t size() const { return length_; }
  bool is_null(size_t i) const { return !validity_.empty() && validity_[i] == 0; }
  bool is_valid(size_t i) const { return !is_null(i); }
  size_t null_count() const;

  template <class C>
  const C* as() const { return dynamic_cast<const C*>(this); }

 protected:
  Column(DataType type, size_t length, std::vector<uint8_t> validity)
      : type_(type), length_(length), validity_(std::move(validity)) {}

 private:
  DataType type_;
  size_t length_;
  std::vector<uint8_t> validity_;  // empty: every cell is valid; else 1 = valid, 0 = null
};
using ColumnPtr = std::shared_ptr<const Column>;

// Utf8, LargeUtf8 and Binary share this layout; the type tag tells them apart.
// A null cell holds a text underneath: the empty text unless it was appended with
// append_null_over(). value() returns it; get() reads the null flag.
class StringColumn final : public Column {
 public:
  StringColumn(DataType type, std::vector<uint64_t> offsets, std::string data,
               std::vector<uint8_t> validity);
  std::string_view value(size_t i) const {
    return std::string_view(data_).substr(offsets_[i], offsets_[i + 1] - offsets_[i]);
  }
  std::optional<std::string_view> get(size_t i) const {
    if (is_null(i)) return std::nullopt;
    return value(i);
  }
  // The text of all cells end to end, null cells' included.
  std::string_view data() const { return data_; }

 private:
  std::vector<uint64_t> offsets_;  // size()+1 entries
  std::string data_;
};

// Fixed-width values. A null cell holds T{} underneath, or the value given to
// append_null_over().
template <class T>
class PrimitiveColumn final : public Column {
 public:
  PrimitiveColumn(DataType type, std::vector<T> values, std::vector<uint8_t> validity)
      : Column(type, values.size(), std::move(validity)), values_(std::move(values)) {}
  T value(size_t i) const { return values_[i]; }
  std::optional<T> get(size_t i) const {
    if (is_null(i)) return std::nullopt;
    return values_[i];
  }
  const std::vector<T>& values() const { return values_; }

 private:
  std::vector<T> values_;
};

// Boolean cells are stored one byte each (0 or 1); a null cell holds false underneath,
// or the value given to append_null_over().
class BooleanColumn final : public Column {
 public:
  BooleanColumn(std::vector<uint8_t> values, std::vector<uint8_t> validity)
      : Column(DataType::Boolean, values.size(), std::move(validity)), values_(std::move(values)) {}
  bool value(size_t i) const { return values_[i] != 0; }
  std::optional<bool> get(size_t i) const {
    if (is_null(i)) return std::nullopt;
    return value(i);
  }

 private:
  std::vector<uint8_t> values_;
};

// Column class for each data type, for typed access after a type check.
template <DataType D> struct ColumnFor;
template <> struct ColumnFor<DataType::Utf8> { using type = StringColumn; };
template <> struct ColumnFor<DataType::LargeUtf8> { using type = StringColumn; };
template <> struct ColumnFor<DataType::Binary> { using type = StringColumn; };
template <> struct ColumnFor<DataType::Boolean> { using type = BooleanColumn; };
template <> struct ColumnFor<DataType::Int8> { using type = PrimitiveColumn<int8_t>; };
template <> struct ColumnFor<DataType::Int16> { using type = PrimitiveColumn<int16_t>; };
template <> struct ColumnFor<DataType::Int32> { using type = PrimitiveColumn<int32_t>; };
template <> struct ColumnFor<DataType::Int64> { using type = PrimitiveColumn<int64_t>; };
template <> struct ColumnFor<DataType::UInt8> { using type = PrimitiveColumn<uint8_t>; };
template <> struct ColumnFor<DataType::UInt16> { using type = PrimitiveColumn<uint16_t>; };
template <> struct ColumnFor<DataType::UInt32> { using type = PrimitiveColumn<uint32_t>; };
template <> struct ColumnFor<DataType::UInt64> { using type = PrimitiveColumn<uint64_t>; };
template <> struct ColumnFor<DataType::Float32> { using type = PrimitiveColumn<float>; };
template <> struct ColumnFor<DataType::Float64> { using type = PrimitiveColumn<double>; };
template <DataType D> using ColumnOf = typename ColumnFor<D>::type;

using Utf8Column = StringColumn;
using UInt16Column = PrimitiveColumn<uint16_t>;
using UInt32Column = PrimitiveColumn<uint32_t>;
using UInt64Column = PrimitiveColumn<uint64_t>;
using Int64Column = PrimitiveColumn<int64_t>;
using Float64Column = PrimitiveColumn<double>;

// ---------------------------------------------------------------------------
// Builders: start with room for 1,024 cells (and 1,024 bytes of text) and grow.

inline constexpr size_t kInitialCells = 1024;

class StringBuilder {
 public:
  explicit StringBuilder(DataType type = DataType::Utf8, size_t cells = kInitialCells,
                         size_t bytes = kInitialCells);
  void append(std::string_view v);
  // Exact overloads so that literals and strings do not pick between the optionals.
  void append(const char* v) { append(std::string_view(v)); }
  void append(const std::string& v) { append(std::string_view(v)); }
  void append(std::nullopt_t) { append_null(); }
  void append_null();
  // A null cell that keeps `beneath` as its stored text (value() returns it), as batches
  // made outside this program may hold.
  void append_null_over(std::string_view beneath);
  void append(const std::optional<std::string_view>& v) { v ? append(*v) : append_null(); }
  void append(const std::optional<std::string>& v) { v ? append(std::string_view(*v)) : append_null(); }
  // The column's text so far: a module that assembles a cell from parts appends them here
  // and ends the cell with close_cell(), without a temporary string.
  std::string& text() { return data_; }
  void close_cell();  // ends a cell whose bytes were appended through text()
  size_t size() const { return offsets_.size() - 1; }
  ColumnPtr finish();

 private:
  DataType type_;
  std::vector<uint64_t> offsets_;
  std::string data_;
  std::vector<uint8_t> validity_;
  bool has_null_ = false;
};

template <class T, DataType D>
class PrimitiveBuilder {
 public:
  explicit PrimitiveBuilder(size_t cells = kInitialCells) {
    values_.reserve(cells);
    validity_.reserve(cells);
  }
  void append(T v) {
    values_.push_back(v);
    validity_.push_back(1);
  }
  void append_null() { append_null_over(T{}); }
  // A null cell that keeps `beneath` as its stored value.
  void append_null_over(T beneath) {
    values_.push_back(beneath);
    validity_.push_back(0);
    has_null_ = true;
  }
  void append(const std::optional<T>& v) { v ? append(*v) : append_null(); }
  size_t size() const { return values_.size(); }
  ColumnPtr finish() {
    if (!has_null_) validity_.clear();
    auto col = std::make_shared<PrimitiveColumn<T>>(D, std::move(values_), std::move(validity_));
    values_ = {};
    validity_ = {};
    has_null_ = false;
    return col;
  }

 private:
  std::vector<T> values_;
  std::vector<uint8_t> validity_;
  bool has_null_ = false;
};

using UInt16Builder = PrimitiveBuilder<uint16_t, DataType::UInt16>;
using UInt32Builder = PrimitiveBuilder<uint32_t, DataType::UInt32>;
using UInt64Builder = PrimitiveBuilder<uint64_t, DataType::UInt64>;
using Int64Builder = PrimitiveBuilder<int64_t, DataType::Int64>;
using Float32Builder = PrimitiveBuilder<float, DataType::Float32>;
using Float64Builder = PrimitiveBuilder<double, DataType::Float64>;

class BooleanBuilder {
 public:
  explicit BooleanBuilder(size_t cells = kInitialCells) {
    values_.reserve(cells);
    validity_.reserve(cells);
  }
  void append(bool v) {
    values_.push_back(v ? 1 : 0);
    validity_.push_back(1);
  }
  void append_null() { append_null_over(false); }
  // A null cell that keeps `beneath` as its stored value.
  void append_null_over(bool beneath) {
    values_.push_back(beneath ? 1 : 0);
    validity_.push_back(0);
    has_null_ = true;
  }
  void append(const std::optional<bool>& v) { v ? append(*v) : append_null(); }
  size_t size() const { return values_.size(); }
  ColumnPtr finish();

 private:
  std::vector<uint8_t> values_;
  std::vector<uint8_t> validity_;
  bool has_null_ = false;
};

// ---------------------------------------------------------------------------
// Errors and results

// The compute-error kind: what modules and builders return. Shown to clients as
// "Compute error: " followed by the text.
struct ComputeError {
  std::string text;
  std::string display() const { return "Compute error: " + text; }
};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(ComputeError error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const ComputeError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ComputeError> v_;
};

inline ComputeError compute_error(std::string text) { return ComputeError{std::move(text)}; }

// ---------------------------------------------------------------------------
// Record batches

class RecordBatch {
 public:
  RecordBatch() : schema_(std::make_shared<Schema>()) {}
  // The columns must match the schema in number, type and length; make() checks that.
  static Result<RecordBatch> make(SchemaPtr schema, std::vector<ColumnPtr> columns);
  // For callers that build columns from the schema themselves (checked in debug builds).
  static RecordBatch make_unchecked(SchemaPtr schema, std::vector<ColumnPtr> columns);

  const Schema& schema() const { return *schema_; }
  size_t num_rows() const { return rows_; }
  size_t num_columns() const { return columns_.size(); }
  const ColumnPtr& column(size_t i) const { return columns_[i]; }
  const std::vector<ColumnPtr>& columns() const { return columns_; }
  // First column whose field has this name, or nullptr.
  const Column* column_by_name(std::string_view name) const;

 private:
  SchemaPtr schema_;
  std::vector<ColumnPtr> columns_;
  size_t rows_ = 0;
};

using BatchResult = Result<RecordBatch>;

// Helper for declaring schemas: schema({{"key", DataType::Utf8, false}, ...}).
SchemaPtr make_schema(std::vector<Field> fields);

}  // namespace brindlewick::record_batch
