// BlocklistEntry rows, written by the blocklist file parser and the threat-feed parser:
// domain, category, source (nullable), added_ts (UInt64, nullable, always null as
// produced), blake3_hash = digest of domain + category + source.
#pragma once

#include <string>
#include <string_view>

#include "record_batch.h"

namespace brindlewick::blocklist_entry {

const record_batch::SchemaPtr& schema();

class Builder {
 public:
  // `list_bytes`, the size of the list text, sizes the columns up front so a large list
  // is not copied over and over while the columns grow.
  Builder(std::string_view source, size_t list_bytes);
  void append(std::string_view domain, std::string_view category);
  record_batch::BatchResult finish();

 private:
  std::string_view source_;
  std::string pre_;  // reused pre-image buffer: no allocation per row once warm
  record_batch::StringBuilder domain_, category_, source_col_, hash_;
  record_batch::UInt64Builder added_ts_;
};

}  // namespace brindlewick::blocklist_entry
