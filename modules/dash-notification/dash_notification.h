// Dashboard notification: one event as key/value rows ("type", "url", "category",
// "severity") in, one NotificationRecord row out, addressed to the IT director on the
// dashboard channel. Pure: the time stamp is a constant, so the same input always gives
// the same row, identifier included.
#pragma once

#include "record_batch.h"

namespace brindlewick::dash_notification {

record_batch::BatchResult process(record_batch::RecordBatch input);

}  // namespace brindlewick::dash_notification
