// DNS interception: captured packets (PacketRecord) that carry DNS messages in, one
// UrlRequest row per packet out, for the name of the message's first question. A
// payload that is no readable message, or asks nothing, still gives a row, with an
// empty url and a null sni. Pure: builds no answer and sends nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "record_batch.h"

namespace brindlewick::net_dns_intercept {

// One UrlRequest row. The identifiers and addresses are views of the packet's cells.
struct UrlRequestRow {
  std::string_view request_id;  // the packet_id
  std::string_view device_id;   // the src_ip
  std::string url;              // "https://" + name, or "" without a name
  std::optional<std::string_view> method;  // always null
  uint64_t timestamp_ns = 0;
  std::string_view src_ip;
  std::string_view dst_ip;
  std::optional<std::string> sni;  // the name: trailing dots removed, Unicode lower case
};

UrlRequestRow compute_dns(std::string_view packet_id, std::string_view src_ip, std::string_view dst_ip,
                          std::string_view payload, uint64_t timestamp_ns);

record_batch::BatchResult process(record_batch::RecordBatch input);

}  // namespace brindlewick::net_dns_intercept
