#include "circumvent-extension-block/circumvent_extension_block.h"

#include "circumvention_scan.h"
#include "column_check.h"
#include "unicode_text.h"

namespace brindlewick::circumvent_extension_block {

namespace {

constexpr std::string_view kEventType = "proxy_extension_detected";

// "pkt-" and the rest, or the whole identifier.
std::string_view id_suffix(std::string_view packet_id) {
  return packet_id.starts_with("pkt-") ? packet_id.substr(4) : packet_id;
}

}  // namespace

void lower_for_matching(std::string_view payload, std::string& out) {
  out.clear();
  // Outside ASCII only U+212A (Kelvin sign, to "k") and U+0130 (to "i" and U+0307) lower
  // to text holding ASCII (a unit test checks this against every code point), and no
  // character lowers to nothing. Without those two, ASCII lower case finds the same
  // entries: most payloads (binary handshakes) never reach ICU.
  if (payload.find("\xE2\x84\xAA") == std::string_view::npos && payload.find("\xC4\xB0") == std::string_view::npos) {
    out.resize(payload.size());
    char* p = out.data();
    for (char c : payload) *p++ = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return;
  }
  unicode_text::append_lower(out, payload);
}

bool is_proxy(std::string_view dst_ip, std::string_view payload, std::string& scratch) {
  for (auto ip : kProxyIps) {
    if (dst_ip == ip) return true;
  }
  lower_for_matching(payload, scratch);
  for (auto domain : kProxyDomains) {
    if (scratch.find(domain) != std::string::npos) return true;
  }
  return false;
}

record_batch::BatchResult process(record_batch::RecordBatch input) {
  record_batch::ColumnCheck check(input);
  const auto* packet_id = check.utf8("packet_id");
  const auto* src_ip = check.utf8("src_ip");
  const auto* dst_ip = check.utf8("dst_ip");
  const auto* payload = check.binary("payload_binary");
  const auto* timestamp = check.uint64("timestamp_ns");
  if (!check) return check.error();

  std::string lowered;
  return circumvention_scan::events(kEventType, *packet_id, *src_ip, *dst_ip, *timestamp, id_suffix,
                                    [payload, &lowered](size_t i, std::string_view dst) {
                                      return is_proxy(dst, payload->value(i), lowered);
                                    });
}

}  // namespace brindlewick::circumvent_extension_block
