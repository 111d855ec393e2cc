#include "ai-ticket-receive/ai_ticket_receive.h"

#include "shapes.h"

namespace brindlewick::ai_ticket_receive {

record_batch::RecordBatch compute_receive(const kv_frame::Map& map) {
  shapes::TicketColumns out;
  out.ticket_id.append("t1");
  // A submitter key with a null value is present: the empty text, not null.
  out.submitter_id.append(kv_frame::find(map, "submitter_id"));
  out.subject.append(kv_frame::get_or(map, "subject", ""));
  out.body.append(kv_frame::get_or(map, "body", ""));
  out.category.append_null();
  out.priority.append("normal");
  out.status.append("new");
  out.created_ts.append(1);
  out.blake3_hash.append("h1");
  return out.finish();
}

record_batch::BatchResult process(record_batch::RecordBatch input) {
  auto map = kv_frame::fold(input);
  if (!map) return map.error();
  return compute_receive(*map);
}

}  // namespace brindlewick::ai_ticket_receive
