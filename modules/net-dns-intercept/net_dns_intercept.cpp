#include "net-dns-intercept/net_dns_intercept.h"

#include "column_check.h"
#include "net-dns-intercept/dns_question.h"
#include "shapes.h"
#include "unicode_text.h"

namespace brindlewick::net_dns_intercept {

UrlRequestRow compute_dns(std::string_view packet_id, std::string_view src_ip, std::string_view dst_ip,
                          std::string_view payload, uint64_t timestamp_ns) {
  UrlRequestRow row{packet_id, src_ip, {}, std::nullopt, timestamp_ns, src_ip, dst_ip, std::nullopt};
  const std::optional<std::string> question = first_question_text(payload);
  if (!question) return row;
  std::string_view name = *question;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);  // every one, the root's too
  row.url = "https://";
  unicode_text::append_lower(row.url, name);
  row.sni.emplace(std::string_view(row.url).substr(8));
  return row;
}

record_batch::BatchResult process(record_batch::RecordBatch input) {
  record_batch::ColumnCheck check(input);
  const auto* packet_id = check.utf8("packet_id");
  const auto* src_ip = check.utf8("src_ip");
  const auto* dst_ip = check.utf8("dst_ip");
  check.utf8("protocol");
  check.uint16("src_port");
  check.uint16("dst_port");
  const auto* payload = check.binary("payload_binary");
  const auto* timestamp = check.uint64("timestamp_ns");
  if (!check) return check.error();

  // Null flags are not read: a null cell counts as the value stored beneath it.
  shapes::UrlRequestColumns out;
  const size_t rows = input.num_rows();
  for (size_t i = 0; i < rows; ++i) {
    const UrlRequestRow row =
        compute_dns(packet_id->value(i), src_ip->value(i), dst_ip->value(i), payload->value(i), timestamp->value(i));
    out.request_id.append(row.request_id);
    out.device_id.append(row.device_id);
    out.url.append(row.url);
    out.method.append(row.method);
    out.timestamp_ns.append(row.timestamp_ns);
    out.src_ip.append(row.src_ip);
    out.dst_ip.append(row.dst_ip);
    out.sni.append(row.sni);
  }
  return out.finish();
}

}  // namespace brindlewick::net_dns_intercept
