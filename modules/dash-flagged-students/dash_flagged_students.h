// Flagged students: filter decision rows in, one FlaggedStudentRecord row per device that
// was blocked at least once, sorted by device. The device is the request identifier up
// to its first ':'; the risk score grows by 0.1 per block up to 1.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "record_batch.h"

namespace brindlewick::dash_flagged_students {

// One input row; the views point into the input batch.
struct Decision {
  std::string_view request_id;
  std::string_view decision;
  uint64_t timestamp_ns = 0;
};

struct FlaggedStudent {
  std::string_view device_id;  // points into the request identifier it was cut from
  uint32_t block_count = 0;
  uint64_t last_block_ts = 0;
  double risk_score = 0;
};

// Counts the "block" rows per device, scores them and sorts by device (byte order).
std::vector<FlaggedStudent> compute_flagged_students(const std::vector<Decision>& rows);

// block_count / 10, at most 1. Divided, not multiplied by 0.1: 3 * 0.1 is
// 0.30000000000000004, which would change the row digest.
double risk_score(uint32_t block_count);

record_batch::BatchResult process(record_batch::RecordBatch input);

}  // namespace brindlewick::dash_flagged_students
