/*
 * Implements the builders' finishing steps, the string column layout and the assembly of columns
 * into batches. Cells are appended to a builder, finish() moves its buffers into a shared
 * immutable column, and RecordBatch pairs such columns with a schema by position. Validity follows
 * one convention throughout: an empty vector means that no cell is null.
 */
#include "record_batch.h"

#include <cassert>

namespace brindlewick::record_batch {

std::string_view type_name(DataType type) {
  switch (type) {
    case DataType::Null: return "Null";
    case DataType::Boolean: return "Boolean";
    case DataType::Int8: return "Int8";
    case DataType::Int16: return "Int16";
    case DataType::Int32: return "Int32";
    case DataType::Int64: return "Int64";
    case DataType::UInt8: return "UInt8";
    case DataType::UInt16: return "UInt16";
    case DataType::UInt32: return "UInt32";
    case DataType::UInt64: return "UInt64";
    case DataType::Float32: return "Float32";
    case DataType::Float64: return "Float64";
    case DataType::Utf8: return "Utf8";
    case DataType::LargeUtf8: return "LargeUtf8";
    case DataType::Binary: return "Binary";
  }
  return "Unknown";
}

std::optional<size_t> Schema::index_of(std::string_view name) const {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return i;
  }
  return std::nullopt;
}

size_t Column::null_count() const {
  size_t n = 0;
  for (uint8_t v : validity_) n += (v == 0);
  return n;
}

// The Column base is initialised before offsets_, so the length is read before the parameter is
// moved away. N cells need N + 1 offsets.
StringColumn::StringColumn(DataType type, std::vector<uint64_t> offsets, std::string data,
                           std::vector<uint8_t> validity)
    : Column(type, offsets.empty() ? 0 : offsets.size() - 1, std::move(validity)),
      offsets_(std::move(offsets)),
      data_(std::move(data)) {
  // Keeps the size() + 1 rule for a column without cells.
  if (offsets_.empty()) offsets_.push_back(0);
}

StringBuilder::StringBuilder(DataType type, size_t cells, size_t bytes) : type_(type) {
  offsets_.reserve(cells + 1);
  // The start of the first cell; after this each cell adds only its end. Appending "ab", "" and
  // "c" gives the offsets 0, 2, 2, 3.
  offsets_.push_back(0);
  validity_.reserve(cells);
  data_.reserve(bytes);
}

void StringBuilder::append(std::string_view v) {
  data_.append(v);
  // Must follow the append to data_, because the new size is the cell's end.
  offsets_.push_back(data_.size());
  validity_.push_back(1);
}

void StringBuilder::append_null() { append_null_over(std::string_view()); }

void StringBuilder::append_null_over(std::string_view beneath) {
  data_.append(beneath);
  offsets_.push_back(data_.size());
  validity_.push_back(0);
  has_null_ = true;
}

// The cell takes all bytes added since the last offset, or is a valid empty text if there are
// none. Text left unclosed would become the front of the next appended cell.
void StringBuilder::close_cell() {
  offsets_.push_back(data_.size());
  validity_.push_back(1);
}

ColumnPtr StringBuilder::finish() {
  // Without nulls the flags are all 1, so they are dropped for the empty form, which is_null()
  // reads as valid.
  if (!has_null_) validity_.clear();
  auto col = std::make_shared<StringColumn>(type_, std::move(offsets_), std::move(data_),
                                            std::move(validity_));
  // A moved-from container has unspecified contents, so each one is reset for the builder's next
  // column. The leading 0 must be restored, or size() would wrap; the reserved capacity is not.
  offsets_ = {0};
  data_ = {};
  validity_ = {};
  has_null_ = false;
  return col;
}

ColumnPtr BooleanBuilder::finish() {
  if (!has_null_) validity_.clear();
  auto col = std::make_shared<BooleanColumn>(std::move(values_), std::move(validity_));
  values_ = {};
  validity_ = {};
  has_null_ = false;
  return col;
}

// The first column sets the row count that the others must match; no columns means zero rows.
// Every pointer must be non-null, since each is dereferenced.
Result<RecordBatch> RecordBatch::make(SchemaPtr schema, std::vector<ColumnPtr> columns) {
  if (columns.size() != schema->fields.size()) {
    return compute_error("column count does not match the schema");
  }
  size_t rows = columns.empty() ? 0 : columns[0]->size();
  for (size_t i = 0; i < columns.size(); ++i) {
    const Field& f = schema->fields[i];
    const Column& c = *columns[i];
    if (c.type() != f.type) return compute_error("column " + f.name + " does not match its field type");
    if (c.size() != rows) return compute_error("column " + f.name + " has another length");
    // The flags are scanned only for fields that forbid nulls.
    if (!f.nullable && c.null_count() != 0) return compute_error("column " + f.name + " holds a null");
  }
  return make_unchecked(std::move(schema), std::move(columns));
}

RecordBatch RecordBatch::make_unchecked(SchemaPtr schema, std::vector<ColumnPtr> columns) {
  assert(columns.size() == schema->fields.size());
  RecordBatch b;
  // Read before the columns are moved into the batch. Lengths and types are not compared here,
  // even by the assert.
  b.rows_ = columns.empty() ? 0 : columns[0]->size();
  b.schema_ = std::move(schema);
  b.columns_ = std::move(columns);
  return b;
}

const Column* RecordBatch::column_by_name(std::string_view name) const {
  auto i = schema_->index_of(name);
  // The pointer does not own the column; it lasts only while the batch or another holder keeps it.
  return i ? columns_[*i].get() : nullptr;
}

SchemaPtr make_schema(std::vector<Field> fields) {
  return std::make_shared<const Schema>(Schema{std::move(fields)});
}

}  // namespace brindlewick::record_batch
