/*
 * Supplies the schemas of the shared record shapes and turns filled column builders into batches
 * that carry them. A schema is built on the first call of its function, in a local static, and
 * later calls return the same pointer. A writer appends one cell per column for each row, then
 * calls finish(), which matches finished columns to schema fields purely by position. Field order
 * and finish() list therefore have to change together. Ticket readers go the other way:
 * check_ticket_columns() finds columns by name and row() reads single rows through the pointers it
 * stored.
 */
#include "shapes.h"

#include "row_hash.h"

#include "column_check.h"

namespace brindlewick::shapes {

using record_batch::DataType;

// Initialising a local static is thread-safe, so concurrent first callers still share one schema.
// The last member of a field tells whether it is nullable: true for value, false for key.
const record_batch::SchemaPtr& key_value_schema() {
  static const record_batch::SchemaPtr schema = record_batch::make_schema({
      {"key", DataType::Utf8, false},
      {"value", DataType::Utf8, true},
  });
  return schema;
}

// Differs from key_value_schema() in the flag of value alone, so a writer that may append a null
// value has to use the other one.
const record_batch::SchemaPtr& key_value_not_null_schema() {
  static const record_batch::SchemaPtr schema = record_batch::make_schema({
      {"key", DataType::Utf8, false},
      {"value", DataType::Utf8, false},
  });
  return schema;
}

const record_batch::SchemaPtr& url_request_schema() {
  static const record_batch::SchemaPtr schema = record_batch::make_schema({
      {"request_id", DataType::Utf8, false},
      {"device_id", DataType::Utf8, false},
      {"url", DataType::Utf8, false},
      {"method", DataType::Utf8, true},
      {"timestamp_ns", DataType::UInt64, false},
      {"src_ip", DataType::Utf8, true},
      {"dst_ip", DataType::Utf8, true},
      {"sni", DataType::Utf8, true},
  });
  return schema;
}

// confidence is nullable, which keeps "no score" distinct from a score of 0.0.
const record_batch::SchemaPtr& classification_result_schema() {
  static const record_batch::SchemaPtr schema = record_batch::make_schema({
      {"request_id", DataType::Utf8, false},
      {"url", DataType::Utf8, false},
      {"tier", DataType::Utf8, false},
      {"category", DataType::Utf8, true},
      {"confidence", DataType::Float64, true},
      {"evidence_json", DataType::Utf8, true},
      {"timestamp_ns", DataType::UInt64, false},
      {"blake3_hash", DataType::Utf8, false},
  });
  return schema;
}

// category comes before tier here, while the classification result has tier first. Both are Utf8,
// so a swapped pair would still fit the declared types.
const record_batch::SchemaPtr& block_decision_schema() {
  static const record_batch::SchemaPtr schema = record_batch::make_schema({
      {"request_id", DataType::Utf8, false},
      {"url", DataType::Utf8, false},
      {"decision", DataType::Utf8, false},
      {"category", DataType::Utf8, true},
      {"tier", DataType::Utf8, true},
      {"reason", DataType::Utf8, true},
      {"timestamp_ns", DataType::UInt64, false},
      {"blake3_hash", DataType::Utf8, false},
  });
  return schema;
}

// The list follows the schema, not the struct, which groups its builders by type: confidence is
// declared after the text builders but goes in fifth. Nothing here compares lengths, so a row that
// skips a builder instead of appending a null leaves that column one cell short.
record_batch::RecordBatch ClassificationColumns::finish() {
  return record_batch::RecordBatch::make_unchecked(
      classification_result_schema(),
      {request_id.finish(), url.finish(), tier.finish(), category.finish(), confidence.finish(),
       evidence_json.finish(), timestamp_ns.finish(), blake3_hash.finish()});
}

record_batch::RecordBatch BlockDecisionColumns::finish() {
  return record_batch::RecordBatch::make_unchecked(
      block_decision_schema(),
      {request_id.finish(), url.finish(), decision.finish(), category.finish(), tier.finish(),
       reason.finish(), timestamp_ns.finish(), blake3_hash.finish()});
}

const record_batch::SchemaPtr& document_record_schema() {
  static const record_batch::SchemaPtr schema = record_batch::make_schema({
      {"doc_id", DataType::Utf8, false},
      {"content", DataType::Utf8, false},
      {"format", DataType::Utf8, false},
      {"encoding", DataType::Utf8, true},
      {"metadata_json", DataType::Utf8, true},
  });
  return schema;
}

record_batch::RecordBatch DocumentColumns::finish() {
  return record_batch::RecordBatch::make_unchecked(
      document_record_schema(), {doc_id.finish(), content.finish(), format.finish(),
                                 encoding.finish(), metadata_json.finish()});
}

// Each builder receives exactly one cell, which makes the batch one row long. Document holds
// metadata_json as a plain string, so although the column is nullable, missing metadata arrives
// here as empty text, not as a null.
record_batch::RecordBatch document_batch(const Document& document) {
  DocumentColumns out;
  out.doc_id.append(document.doc_id);
  out.content.append(document.content);
  out.format.append(document.format);
  out.encoding.append("utf-8");
  out.metadata_json.append(document.metadata_json);
  return out.finish();
}

const record_batch::SchemaPtr& history_entry_schema() {
  static const record_batch::SchemaPtr schema = record_batch::make_schema({
      {"history_id", DataType::Utf8, false},
      {"device_id", DataType::Utf8, false},
      {"url", DataType::Utf8, false},
      {"timestamp_ns", DataType::UInt64, false},
      {"blocked", DataType::Boolean, false},
      {"category", DataType::Utf8, true},
      {"blake3_hash", DataType::Utf8, false},
  });
  return schema;
}

record_batch::RecordBatch HistoryColumns::finish() {
  return record_batch::RecordBatch::make_unchecked(
      history_entry_schema(),
      {history_id.finish(), device_id.finish(), url.finish(), timestamp_ns.finish(),
       blocked.finish(), category.finish(), blake3_hash.finish()});
}

// Just the id and the digest are required. A device known by its id alone takes nulls in the six
// columns between them.
const record_batch::SchemaPtr& device_record_schema() {
  static const record_batch::SchemaPtr schema = record_batch::make_schema({
      {"device_id", DataType::Utf8, false},
      {"hostname", DataType::Utf8, true},
      {"mac_addr", DataType::Utf8, true},
      {"ip_addr", DataType::Utf8, true},
      {"os_type", DataType::Utf8, true},
      {"mdm_platform", DataType::Utf8, true},
      {"enrolled_ts", DataType::UInt64, true},
      {"blake3_hash", DataType::Utf8, false},
  });
  return schema;
}

record_batch::RecordBatch DeviceColumns::finish() {
  return record_batch::RecordBatch::make_unchecked(
      device_record_schema(),
      {device_id.finish(), hostname.finish(), mac_addr.finish(), ip_addr.finish(),
       os_type.finish(), mdm_platform.finish(), enrolled_ts.finish(), blake3_hash.finish()});
}

const record_batch::SchemaPtr& heal_action_schema() {
  static const record_batch::SchemaPtr schema = record_batch::make_schema({
      {"action_id", DataType::Utf8, false},
      {"module_id", DataType::Utf8, false},
      {"issue_type", DataType::Utf8, false},
      {"action_taken", DataType::Utf8, false},
      {"success", DataType::Boolean, false},
      {"timestamp_ns", DataType::UInt64, false},
      {"blake3_hash", DataType::Utf8, false},
  });
  return schema;
}

record_batch::RecordBatch HealActionColumns::finish() {
  return record_batch::RecordBatch::make_unchecked(
      heal_action_schema(), {action_id.finish(), module_id.finish(), issue_type.finish(),
                             action_taken.finish(), success.finish(), timestamp_ns.finish(),
                             blake3_hash.finish()});
}

// block_count is 32 bits wide, so a caller counting in 64 bits must keep it within 4294967295.
// last_block_ts is nullable, so an unknown time need not be written as 0.
const record_batch::SchemaPtr& flagged_student_schema() {
  static const record_batch::SchemaPtr schema = record_batch::make_schema({
      {"device_id", DataType::Utf8, false},
      {"student_id", DataType::Utf8, true},
      {"block_count", DataType::UInt32, false},
      {"last_block_ts", DataType::UInt64, true},
      {"risk_score", DataType::Float64, false},
      {"blake3_hash", DataType::Utf8, false},
  });
  return schema;
}

record_batch::RecordBatch FlaggedStudentColumns::finish() {
  return record_batch::RecordBatch::make_unchecked(
      flagged_student_schema(),
      {device_id.finish(), student_id.finish(), block_count.finish(), last_block_ts.finish(),
       risk_score.finish(), blake3_hash.finish()});
}

// The two variants come from one lambda, so their fields cannot drift apart except in the flag
// passed in.
const record_batch::SchemaPtr& notification_record_schema(Recipients recipients) {
  const auto make = [](bool recipients_nullable) {
    return record_batch::make_schema({
        {"notification_id", DataType::Utf8, false},
        {"channel", DataType::Utf8, false},
        {"severity", DataType::Utf8, false},
        {"title", DataType::Utf8, false},
        {"body", DataType::Utf8, false},
        {"timestamp_ms", DataType::UInt64, false},
        {"recipients_json", DataType::Utf8, recipients_nullable},
    });
  };
  // Two statics are needed because a static is initialised once: with a single one, a first call
  // asking for Nullable would fix that answer for later NotNull callers too. Both are built on the
  // first call, whichever is wanted.
  static const record_batch::SchemaPtr nullable = make(true);
  static const record_batch::SchemaPtr not_null = make(false);
  return recipients == Recipients::Nullable ? nullable : not_null;
}

// `recipients` selects the schema and leaves the cells as they are. With NotNull the caller must
// have appended no null to recipients_json, since nothing here looks for one.
record_batch::RecordBatch NotificationColumns::finish(Recipients recipients) {
  return record_batch::RecordBatch::make_unchecked(
      notification_record_schema(recipients),
      {notification_id.finish(), channel.finish(), severity.finish(), title.finish(), body.finish(),
       timestamp_ms.finish(), recipients_json.finish()});
}

const record_batch::SchemaPtr& ticket_record_schema() {
  static const record_batch::SchemaPtr schema = record_batch::make_schema({
      {"ticket_id", DataType::Utf8, false},
      {"submitter_id", DataType::Utf8, true},
      {"subject", DataType::Utf8, false},
      {"body", DataType::Utf8, false},
      {"category", DataType::Utf8, true},
      {"priority", DataType::Utf8, true},
      {"status", DataType::Utf8, false},
      {"created_ts", DataType::UInt64, false},
      {"blake3_hash", DataType::Utf8, false},
  });
  return schema;
}

record_batch::RecordBatch TicketColumns::finish() {
  return record_batch::RecordBatch::make_unchecked(
      ticket_record_schema(),
      {ticket_id.finish(), submitter_id.finish(), subject.finish(), body.finish(), category.finish(),
       priority.finish(), status.finish(), created_ts.finish(), blake3_hash.finish()});
}

// The values are positional and must follow the member order of TicketRow. get(i) yields nullopt
// for a null cell; value(i) gives a plain view, so a null in a required column is not reported as
// absent. `i` must be below `rows`, which is not tested here.
TicketRow TicketInput::row(size_t i) const {
  return {ticket_id->value(i), submitter_id->get(i), subject->value(i), body->value(i), category->get(i),
          priority->get(i),    status->value(i),      created_ts->value(i), blake3_hash->value(i)};
}

// The result holds plain pointers and owns no column, so the input batch has to outlive it and the
// rows read through it.
record_batch::Result<TicketInput> check_ticket_columns(const record_batch::RecordBatch& input) {
  record_batch::ColumnCheck check(input);
  TicketInput t{};
  t.ticket_id = check.utf8("ticket_id");
  t.submitter_id = check.utf8("submitter_id");
  t.subject = check.utf8("subject");
  t.body = check.utf8("body");
  t.category = check.utf8("category");
  t.priority = check.utf8("priority");
  t.status = check.utf8("status");
  t.created_ts = check.uint64("created_ts");
  t.blake3_hash = check.utf8("blake3_hash");
  // Tested once after all nine lookups and before `t` is returned, so a caller never receives
  // pointers from a failed check.
  if (!check) return check.error();
  t.rows = input.num_rows();
  return t;
}

// Every field is nullable, even packet_id, so a reader has to be ready for nulls anywhere. The
// payload is Binary because captured bytes need not be valid UTF-8.
const record_batch::SchemaPtr& packet_record_schema() {
  static const record_batch::SchemaPtr schema = record_batch::make_schema({
      {"packet_id", DataType::Utf8, true},
      {"src_ip", DataType::Utf8, true},
      {"dst_ip", DataType::Utf8, true},
      {"protocol", DataType::Utf8, true},
      {"src_port", DataType::UInt16, true},
      {"dst_port", DataType::UInt16, true},
      {"payload_binary", DataType::Binary, true},
      {"timestamp_ns", DataType::UInt64, true},
  });
  return schema;
}

record_batch::RecordBatch UrlRequestColumns::finish() {
  return record_batch::RecordBatch::make_unchecked(
      url_request_schema(), {request_id.finish(), device_id.finish(), url.finish(), method.finish(),
                             timestamp_ns.finish(), src_ip.finish(), dst_ip.finish(), sni.finish()});
}

const record_batch::SchemaPtr& circumvention_event_schema() {
  static const record_batch::SchemaPtr schema = record_batch::make_schema({
      {"event_id", DataType::Utf8, false},
      {"device_id", DataType::Utf8, true},
      {"event_type", DataType::Utf8, false},
      {"src_ip", DataType::Utf8, true},
      {"dst_ip", DataType::Utf8, true},
      {"detected_ts", DataType::UInt64, false},
      {"blocked", DataType::Boolean, false},
      {"blake3_hash", DataType::Utf8, false},
  });
  return schema;
}

// Both branches leave one cell in each of the eight columns, which keeps them equally long. With
// suffix "7", type "vpn", addresses "A" and "B" and time 5, the hashed text is "e7vpnAB5true";
// without a type it is "e7none5false".
void CircumventionEventColumns::append(std::string_view id_suffix, std::optional<std::string_view> type,
                                       std::string_view src, std::string_view dst, uint64_t timestamp) {
  // The id is put together directly in the column's text, sparing a temporary string. The cell
  // ends at close_cell(), so both pieces must be written before it.
  event_id.text().append("e").append(id_suffix);
  event_id.close_cell();
  // Always null, and left out of the digest as well.
  device_id.append_null();
  detected_ts.append(timestamp);
  // Without a separator, "e" and the suffix added separately hash the same as the joined event_id.
  // A separator here would change every digest.
  row_hash::PreImage pre;
  pre.text("e").text(id_suffix);
  // Presence decides, not content: an empty but given type still counts as detected.
  if (type) {
    event_type.append(*type);
    src_ip.append(src);
    dst_ip.append(dst);
    blocked.append(true);
    // The order of these calls is part of the digest: moving one changes the hash of unchanged
    // data.
    pre.text(*type).text(src).text(dst).integer(timestamp).boolean(true);
  } else {
    event_type.append("none");
    src_ip.append_null();
    dst_ip.append_null();
    blocked.append(false);
    // `src` and `dst` are ignored in this branch. The null addresses add nothing to the hashed
    // text, not even a placeholder.
    pre.text("none").integer(timestamp).boolean(false);
  }
  // Comes last because it hashes whatever has been collected so far; a field added afterwards
  // would not be covered.
  pre.append_hex_cell(blake3_hash);
}

record_batch::RecordBatch CircumventionEventColumns::finish() {
  return record_batch::RecordBatch::make_unchecked(
      circumvention_event_schema(), {event_id.finish(), device_id.finish(), event_type.finish(), src_ip.finish(),
                                     dst_ip.finish(), detected_ts.finish(), blocked.finish(), blake3_hash.finish()});
}

}  // namespace brindlewick::shapes
