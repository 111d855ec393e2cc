#include "blocklist-load/blocklist_load.h"

#include "blocklist_entry.h"
#include "kv_frame.h"
#include "lines.h"
#include "text.h"

namespace blocklist_load {

namespace {

constexpr std::string_view kSource = "blocklist_file";

}  // namespace

rb::BatchResult process(rb::RecordBatch input) {
  auto cols = kv_frame::check_columns(input);
  if (!cols) return cols.error();
  // A view into the input column: the file text is never copied as a whole.
  const std::string_view file = kv_frame::last_value(*cols, "file_content").value_or("");

  blocklist_entry::Builder out(kSource, file.size());
  std::string domain;
  lines::for_each(file, [&](std::string_view raw) {
    const std::string_view line = text::trim(raw);
    if (line.empty() || line.front() == '#') return;
    const size_t comma = line.find(',');
    if (comma == std::string_view::npos) return;
    const std::string_view category = text::trim(line.substr(comma + 1));
    domain.clear();
    text::append_lower(domain, text::trim(line.substr(0, comma)));
    if (domain.empty() || category.empty()) return;
    out.append(domain, category);
  });
  return out.finish();
}

}  // namespace blocklist_load
