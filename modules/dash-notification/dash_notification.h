// Dashboard notification: one event as key/value rows ("type", "url", "category",
// "severity") in, one NotificationRecord row out, addressed to the IT director on the
// dashboard channel. Pure: the time stamp is a constant, so the same input always gives
// the same row, identifier included.
#pragma once

#include "batch.h"

namespace dash_notification {

rb::BatchResult process(rb::RecordBatch input);

}  // namespace dash_notification
