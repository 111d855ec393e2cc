/*
 * Turns packet rows into event rows, flagging traffic to port 443 of a listed resolver. The
 * columns are looked up first, and a failed check returns before any row is read. The scan then
 * gets two callbacks: one rewrites an identifier as a plain decimal number, the other judges the
 * address and port of the same row.
 */
#include "circumvent-doh-block/circumvent_doh_block.h"

#include <charconv>

#include "circumvention_scan.h"
#include "column_check.h"
#include "number_text.h"

namespace brindlewick::circumvent_doh_block {

namespace {

constexpr std::string_view kEventType = "doh_detected";
constexpr uint16_t kHttpsPort = 443;

}  // namespace

uint32_t packet_number(std::string_view packet_id) {
  while (packet_id.starts_with("pkt-")) packet_id.remove_prefix(4);
  return static_cast<uint32_t>(number_text::read_unsigned(packet_id, UINT32_MAX).value_or(0));
}

bool is_doh(std::string_view dst_ip, uint16_t dst_port) {
  if (dst_port != kHttpsPort) return false;
  for (auto resolver : kDohResolvers) {
    if (dst_ip == resolver) return true;
  }
  return false;
}

record_batch::BatchResult process(record_batch::RecordBatch input) {
  record_batch::ColumnCheck check(input);
  const auto* packet_id = check.utf8("packet_id");
  const auto* src_ip = check.utf8("src_ip");
  const auto* dst_ip = check.utf8("dst_ip");
  const auto* dst_port = check.uint16("dst_port");
  const auto* timestamp = check.uint64("timestamp_ns");
  if (!check) return check.error();

  // Ten characters fit the largest uint32_t, 4294967295, so to_chars cannot run short. The
  // callback's view points into this buffer and holds only until its next call.
  char digits[10];
  return circumvention_scan::events(
      kEventType, *packet_id, *src_ip, *dst_ip, *timestamp,
      [&digits](std::string_view id) {
        const auto end = std::to_chars(digits, digits + sizeof digits, packet_number(id)).ptr;
        return std::string_view(digits, static_cast<size_t>(end - digits));
      },
      [dst_port](size_t i, std::string_view dst) { return is_doh(dst, dst_port->value(i)); });
}

}  // namespace brindlewick::circumvent_doh_block
