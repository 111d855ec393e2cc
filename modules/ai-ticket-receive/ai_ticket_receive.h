// Ticket intake: turns the key/value pairs of one IT support request ("submitter_id",
// "subject", "body") into one new TicketRecord. Stores nothing and reads no clock: every
// new ticket carries the identifier "t1", the creation time 1 and the hash text "h1".
#pragma once

#include "record_batch.h"
#include "kv_frame.h"

namespace brindlewick::ai_ticket_receive {

record_batch::BatchResult process(record_batch::RecordBatch input);

// The one ticket row for a folded request.
record_batch::RecordBatch compute_receive(const kv_frame::Map& map);

}  // namespace brindlewick::ai_ticket_receive
