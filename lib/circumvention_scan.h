// The circumvention detectors' shared row loop: one CircumventionEvent row per packet, in
// input order. Each detector supplies how a packet id becomes the event id's suffix and
// whether row i is a detection; the rest (addresses, blocked, digest) is the same for all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "record_batch.h"
#include "shapes.h"

namespace brindlewick::circumvention_scan {

// `id_suffix(packet_id)` gives what follows "e"; `detected(i, dst_ip)` flags row i as
// `event_type`. Null flags are not read: a null cell counts as the value stored beneath it.
template <typename IdSuffix, typename Detected>
record_batch::RecordBatch events(std::string_view event_type, const record_batch::StringColumn& packet_id,
                       const record_batch::StringColumn& src_ip, const record_batch::StringColumn& dst_ip,
                       const record_batch::UInt64Column& timestamp, IdSuffix&& id_suffix, Detected&& detected) {
  shapes::CircumventionEventColumns out;
  const size_t rows = packet_id.size();
  for (size_t i = 0; i < rows; ++i) {
    const std::string_view dst = dst_ip.value(i);
    const bool is_event = detected(i, dst);
    out.append(id_suffix(packet_id.value(i)), is_event ? std::optional(event_type) : std::nullopt,
               src_ip.value(i), dst, timestamp.value(i));
  }
  return out.finish();
}

}  // namespace brindlewick::circumvention_scan
