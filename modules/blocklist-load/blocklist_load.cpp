#include "blocklist-load/blocklist_load.h"

#include "blocklist_entry.h"
#include "kv_frame.h"
#include "lines.h"
#include "text.h"

namespace blocklist_load {

namespace {

constexpr std::string_view kSource = "blocklist_file";

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Lower-cases into a reused buffer; ICU only for the rare non-ASCII domain.
void lower_into(std::string& out, std::string_view s) {
  if (!is_ascii(s)) {
    out = text::to_lower(s);
    return;
  }
  out.assign(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

}  // namespace

rb::BatchResult process(rb::RecordBatch input) {
  auto cols = kv_frame::check_columns(input);
  if (!cols) return cols.error();
  // A view into the input column: the file text is never copied as a whole.
  const std::string_view file = kv_frame::last_value(*cols, "file_content").value_or("");

  blocklist_entry::Builder out(kSource, file.size());
  std::string domain;
  lines::for_each(file, [&](std::string_view raw) {
    const std::string_view line = lines::trim(raw);
    if (line.empty() || line.front() == '#') return;
    const size_t comma = line.find(',');
    if (comma == std::string_view::npos) return;
    const std::string_view category = lines::trim(line.substr(comma + 1));
    lower_into(domain, lines::trim(line.substr(0, comma)));
    if (domain.empty() || category.empty()) return;
    out.append(domain, category);
  });
  return out.finish();
}

}  // namespace blocklist_load
