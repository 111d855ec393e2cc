#include "circumvent-doh-block/circumvent_doh_block.h"

#include <charconv>

#include "column_check.h"
#include "shapes.h"

namespace circumvent_doh_block {

namespace {

constexpr std::string_view kEventType = "doh_detected";
constexpr uint16_t kHttpsPort = 443;

}  // namespace

uint32_t packet_number(std::string_view packet_id) {
  while (packet_id.starts_with("pkt-")) packet_id.remove_prefix(4);
  if (packet_id.starts_with('+')) packet_id.remove_prefix(1);
  if (packet_id.empty()) return 0;
  uint64_t value = 0;
  for (char c : packet_id) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

bool is_doh(std::string_view dst_ip, uint16_t dst_port) {
  if (dst_port != kHttpsPort) return false;
  for (auto resolver : kDohResolvers) {
    if (dst_ip == resolver) return true;
  }
  return false;
}

rb::BatchResult process(rb::RecordBatch input) {
  rb::ColumnCheck check(input);
  const auto* packet_id = check.utf8("packet_id");
  const auto* src_ip = check.utf8("src_ip");
  const auto* dst_ip = check.utf8("dst_ip");
  const auto* dst_port = check.uint16("dst_port");
  const auto* timestamp = check.uint64("timestamp_ns");
  if (!check) return check.error();

  // Null flags are not read: a null cell counts as the value stored beneath it.
  shapes::CircumventionEventColumns out;
  const size_t rows = packet_id->size();
  for (size_t i = 0; i < rows; ++i) {
    char digits[10];
    const auto end = std::to_chars(digits, digits + sizeof digits, packet_number(packet_id->value(i))).ptr;
    const std::string_view dst = dst_ip->value(i);
    const bool detected = is_doh(dst, dst_port->value(i));
    out.append(std::string_view(digits, static_cast<size_t>(end - digits)),
               detected ? std::optional(kEventType) : std::nullopt, src_ip->value(i), dst, timestamp->value(i));
  }
  return out.finish();
}

}  // namespace circumvent_doh_block
