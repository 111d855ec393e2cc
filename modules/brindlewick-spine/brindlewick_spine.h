// The module registry spine: the process-wide table of registered modules and their
// health, and the rows that ask it something. SpineRequest rows (key, value?,
// route_target, timestamp_ns) in, one SpineRow (key, value?, route_target, routed,
// healthy, timestamp_ns, blake3_hash) out per row:
// - key "health_check" (exactly): the registry's verdict for the count in `value`;
// - any other key: whether `route_target` names a registered, healthy module.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "record_batch.h"

namespace brindlewick::brindlewick_spine {

using Registry = std::map<std::string, bool, std::less<>>;

// Built on first use, under the one-time guard of a function-local static, and never
// changed afterwards, so any thread reads it without a lock.
const Registry& registry();

// The count a health-check row asks about: an optional single "+" and one or more ASCII
// digits, within 64 bits; anything else (null, empty, a sign alone, a minus, blanks,
// letters, too many digits) is nullopt and the caller falls back to the registry's size.
std::optional<uint64_t> health_check_count(std::optional<std::string_view> value);

const record_batch::SchemaPtr& spine_request_schema();
const record_batch::SchemaPtr& spine_row_schema();

record_batch::BatchResult process(record_batch::RecordBatch input);

}  // namespace brindlewick::brindlewick_spine
