/*
 * Collects blocklist rows column by column: one append per entry, then finish to assemble the
 * columns in schema order, with one source shared by all rows of a builder.
 */
#include "blocklist_entry.h"

#include "row_hash.h"

namespace brindlewick::blocklist_entry {

const record_batch::SchemaPtr& schema() {
  static const record_batch::SchemaPtr s = record_batch::make_schema({
      {"domain", record_batch::DataType::Utf8, false},
      {"category", record_batch::DataType::Utf8, false},
      {"source", record_batch::DataType::Utf8, true},
      {"added_ts", record_batch::DataType::UInt64, true},
      {"blake3_hash", record_batch::DataType::Utf8, false},
  });
  return s;
}

namespace {

// A guess of the row count from the list size (typical lines are 20 to 40 bytes); the
// columns still grow past it when needed.
size_t expected_rows(size_t list_bytes) { return list_bytes / 24 + 16; }

}  // namespace

// Only a view of `source` is kept, so its text must outlive the builder. A list of 2400 bytes is
// sized for 2400 / 24 + 16 = 116 rows, and its hash column for 116 * 64 = 7424 bytes, as a hex
// digest takes 64 characters.
Builder::Builder(std::string_view source, size_t list_bytes)
    : source_(source),
      domain_(record_batch::DataType::Utf8, expected_rows(list_bytes), list_bytes),
      category_(record_batch::DataType::Utf8, expected_rows(list_bytes), list_bytes / 2),
      source_col_(record_batch::DataType::Utf8, expected_rows(list_bytes), expected_rows(list_bytes) * source.size()),
      hash_(record_batch::DataType::Utf8, expected_rows(list_bytes), expected_rows(list_bytes) * 64),
      added_ts_(expected_rows(list_bytes)) {}

void Builder::append(std::string_view domain, std::string_view category) {
  domain_.append(domain);
  category_.append(category);
  source_col_.append(source_);
  added_ts_.append_null();
  pre_.assign(domain).append(category).append(source_);
  // The digest is written straight into the column's text buffer, so close_cell must follow to end
  // the cell.
  row_hash::append_blake3_hex(hash_.text(), pre_);
  hash_.close_cell();
}

record_batch::BatchResult Builder::finish() {
  return record_batch::RecordBatch::make(schema(), {domain_.finish(), category_.finish(), source_col_.finish(),
                                          added_ts_.finish(), hash_.finish()});
}

}  // namespace brindlewick::blocklist_entry
