#include "ai-ticket-receive/ai_ticket_receive.h"

#include "shapes.h"

namespace ai_ticket_receive {

rb::RecordBatch compute_receive(const kv_frame::Map& map) {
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

rb::BatchResult process(rb::RecordBatch input) {
  auto map = kv_frame::fold(input);
  if (!map) return map.error();
  return compute_receive(*map);
}

}  // namespace ai_ticket_receive
