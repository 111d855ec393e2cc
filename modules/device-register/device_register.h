// Device registration: the settings of one device as key/value rows in, one DeviceRecord
// row out. Nothing is stored or looked up.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "record_batch.h"

namespace brindlewick::device_register {

record_batch::BatchResult process(record_batch::RecordBatch input);

// The enrolment time setting: an optional single '+', then one or more ASCII digits
// (leading zeros allowed) up to the 64-bit maximum; anything else is no time.
std::optional<uint64_t> parse_enrolled_ts(std::string_view text);

}  // namespace brindlewick::device_register
