/*
 * Turns the text of one key-value cell into domain and category rows in a single pass. The columns
 * are checked first; then each line is trimmed, cut at its first comma and handed to a builder,
 * while a line without a domain or a category is dropped without an error.
 */
#include "blocklist-load/blocklist_load.h"

#include "blocklist_entry.h"
#include "kv_frame.h"
#include "line_split.h"
#include "unicode_text.h"

namespace brindlewick::blocklist_load {

namespace {

constexpr std::string_view kSource = "blocklist_file";

}  // namespace

record_batch::BatchResult process(record_batch::RecordBatch input) {
  auto cols = kv_frame::check_columns(input);
  if (!cols) return cols.error();
  // A view into the input column: the file text is never copied as a whole.
  const std::string_view file = kv_frame::last_value(*cols, "file_content").value_or("");

  blocklist_entry::Builder out(kSource, file.size());
  std::string domain;
  line_split::for_each(file, [&](std::string_view raw) {
    const std::string_view line = unicode_text::trim(raw);
    if (line.empty() || line.front() == '#') return;
    const size_t comma = line.find(',');
    if (comma == std::string_view::npos) return;
    const std::string_view category = unicode_text::trim(line.substr(comma + 1));
    // One buffer serves all lines and append_lower adds to its end, so it must be emptied first.
    domain.clear();
    unicode_text::append_lower(domain, unicode_text::trim(line.substr(0, comma)));
    if (domain.empty() || category.empty()) return;
    out.append(domain, category);
  });
  return out.finish();
}

}  // namespace brindlewick::blocklist_load
