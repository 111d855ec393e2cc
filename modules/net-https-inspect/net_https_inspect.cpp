#include "net-https-inspect/net_https_inspect.h"

#include "column_check.h"
#include "row_hash.h"
#include "shapes.h"
#include "unicode_text.h"

namespace brindlewick::net_https_inspect {

namespace {

// The host as the stub page names it, before lower-casing: White_Space trimmed, one
// leading "http://" or "https://" dropped (exact case), cut before the first '/', then
// before the first ':'.
std::string_view host_part(std::string_view url) {
  std::string_view host = unicode_text::trim(url);
  if (host.starts_with("http://"))
    host.remove_prefix(7);
  else if (host.starts_with("https://"))
    host.remove_prefix(8);
  // User information, ports and bracketed addresses are not parsed: the stub takes
  // whatever stands before the first '/' and then before the first ':'.
  host = host.substr(0, host.find('/'));
  return host.substr(0, host.find(':'));
}

}  // namespace

record_batch::BatchResult process(record_batch::RecordBatch input) {
  record_batch::ColumnCheck check(input);
  const auto* request_id = check.utf8("request_id");
  const auto* url = check.utf8("url");
  check.uint64("timestamp_ns");  // required with its type; its values are not used
  if (!check) return check.error();

  shapes::DocumentColumns out;
  for (size_t i = 0; i < input.num_rows(); ++i) {
    // Null cells are read as the text beneath them.
    row_hash::append_blake3_hex(out.doc_id.text(), request_id->value(i));
    out.doc_id.close_cell();

    std::string& content = out.content.text();
    unicode_text::append_lower(content, host_part(url->value(i)));
    content.append(" page content");
    out.content.close_cell();
    out.format.append("text/html");
    out.encoding.append_null();
    out.metadata_json.append_null();
  }
  return out.finish();
}

}  // namespace brindlewick::net_https_inspect
