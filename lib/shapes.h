// The record shapes that several places build: KeyValueBatch, UrlRequest,
// ClassificationResult and BlockDecision.
// Built once; the shared pointers are immutable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "record_batch.h"

namespace brindlewick::shapes {

// key, value? (the builder's and most modules' KeyValueBatch).
const record_batch::SchemaPtr& key_value_schema();
// key, value, both declared not null: the KeyValueBatch of the modules that promise a
// value in every row (the dashboard review queue and overview).
const record_batch::SchemaPtr& key_value_not_null_schema();

// request_id, device_id, url, method?, timestamp_ns (UInt64), src_ip?, dst_ip?, sni?.
const record_batch::SchemaPtr& url_request_schema();

// request_id, url, tier, category?, confidence? (Float64), evidence_json?, timestamp_ns
// (UInt64), blake3_hash; "?" marks the nullable ones.
const record_batch::SchemaPtr& classification_result_schema();

// request_id, url, decision, category?, tier?, reason?, timestamp_ns (UInt64), blake3_hash.
const record_batch::SchemaPtr& block_decision_schema();

// The output columns of a ClassificationResult batch, filled row by row by a module;
// finish() assembles them in the shape's order.
struct ClassificationColumns {
  record_batch::StringBuilder request_id, url, tier, category, evidence_json, blake3_hash;
  record_batch::Float64Builder confidence;
  record_batch::UInt64Builder timestamp_ns;
  record_batch::RecordBatch finish();
};

// The output columns of a BlockDecision batch, likewise.
struct BlockDecisionColumns {
  record_batch::StringBuilder request_id, url, decision, category, tier, reason, blake3_hash;
  record_batch::UInt64Builder timestamp_ns;
  record_batch::RecordBatch finish();
};

// doc_id, content, format, encoding?, metadata_json?; all Utf8, no row hash.
const record_batch::SchemaPtr& document_record_schema();

struct DocumentColumns {
  record_batch::StringBuilder doc_id, content, format, encoding, metadata_json;
  record_batch::RecordBatch finish();
};

// One whole document of a page module (the dashboard, the traffic monitor).
struct Document {
  std::string doc_id;
  std::string content;
  std::string format;
  std::string metadata_json;
};

// `document` as a one-row DocumentRecord batch, encoding "utf-8".
record_batch::RecordBatch document_batch(const Document& document);

// history_id, device_id, url, timestamp_ns (UInt64), blocked (Boolean), category?,
// blake3_hash.
const record_batch::SchemaPtr& history_entry_schema();

struct HistoryColumns {
  record_batch::StringBuilder history_id, device_id, url, category, blake3_hash;
  record_batch::UInt64Builder timestamp_ns;
  record_batch::BooleanBuilder blocked;
  record_batch::RecordBatch finish();
};

// device_id, hostname?, mac_addr?, ip_addr?, os_type?, mdm_platform?, enrolled_ts? (UInt64),
// blake3_hash.
const record_batch::SchemaPtr& device_record_schema();

struct DeviceColumns {
  record_batch::StringBuilder device_id, hostname, mac_addr, ip_addr, os_type, mdm_platform, blake3_hash;
  record_batch::UInt64Builder enrolled_ts;
  record_batch::RecordBatch finish();
};

// HealAction, the answer of the self-healing modules: action_id, module_id, issue_type,
// action_taken, success (Boolean), timestamp_ns (UInt64), blake3_hash; none nullable.
const record_batch::SchemaPtr& heal_action_schema();

struct HealActionColumns {
  record_batch::StringBuilder action_id, module_id, issue_type, action_taken, blake3_hash;
  record_batch::BooleanBuilder success;
  record_batch::UInt64Builder timestamp_ns;
  record_batch::RecordBatch finish();
};

// FlaggedStudentRecord: device_id, student_id?, block_count (UInt32), last_block_ts?
// (UInt64), risk_score (Float64), blake3_hash.
const record_batch::SchemaPtr& flagged_student_schema();

struct FlaggedStudentColumns {
  record_batch::StringBuilder device_id, student_id, blake3_hash;
  record_batch::UInt32Builder block_count;
  record_batch::UInt64Builder last_block_ts;
  record_batch::Float64Builder risk_score;
  record_batch::RecordBatch finish();
};

// NotificationRecord: notification_id, channel, severity, title, body, timestamp_ms
// (UInt64), recipients_json. Its writers differ only in whether they declare
// recipients_json nullable; none writes a null cell.
enum class Recipients { Nullable, NotNull };
const record_batch::SchemaPtr& notification_record_schema(Recipients recipients);

struct NotificationColumns {
  record_batch::StringBuilder notification_id, channel, severity, title, body, recipients_json;
  record_batch::UInt64Builder timestamp_ms;
  record_batch::RecordBatch finish(Recipients recipients);
};

// PacketRecord, captured packets as callers hand them in: packet_id, src_ip, dst_ip,
// protocol, src_port (UInt16), dst_port (UInt16), payload_binary (Binary), timestamp_ns
// (UInt64). No module writes it; its readers find the columns by name, in any order.
const record_batch::SchemaPtr& packet_record_schema();

// The output columns of a UrlRequest batch (url_request_schema), filled row by row.
struct UrlRequestColumns {
  record_batch::StringBuilder request_id, device_id, url, method, src_ip, dst_ip, sni;
  record_batch::UInt64Builder timestamp_ns;
  record_batch::RecordBatch finish();
};

// CircumventionEvent: event_id, device_id?, event_type, src_ip?, dst_ip?, detected_ts
// (UInt64), blocked (Boolean), blake3_hash.
const record_batch::SchemaPtr& circumvention_event_schema();

// The circumvention detectors' rows. append() writes one whole row: event_id is "e"
// followed by `id_suffix`; a detected packet (`event_type` given) carries its addresses
// and blocks, any other gets "none", null addresses and false. The digest covers
// event_id, event_type, src_ip, dst_ip, detected_ts, "true" for a detected row and
// event_id, "none", detected_ts, "false" otherwise, joined without separators.
struct CircumventionEventColumns {
  record_batch::StringBuilder event_id, device_id, event_type, src_ip, dst_ip, blake3_hash;
  record_batch::UInt64Builder detected_ts;
  record_batch::BooleanBuilder blocked;
  void append(std::string_view id_suffix, std::optional<std::string_view> event_type, std::string_view src,
              std::string_view dst, uint64_t timestamp);
  record_batch::RecordBatch finish();
};

// TicketRecord, the IT ticket: ticket_id, submitter_id?, subject, body, category?,
// priority?, status, created_ts (UInt64), blake3_hash.
const record_batch::SchemaPtr& ticket_record_schema();

struct TicketColumns {
  record_batch::StringBuilder ticket_id, submitter_id, subject, body, category, priority, status, blake3_hash;
  record_batch::UInt64Builder created_ts;
  record_batch::RecordBatch finish();
};

// One ticket as a reader sees it; the views point into the input batch. Only the
// nullable columns are read with their null flags.
struct TicketRow {
  std::string_view ticket_id;
  std::optional<std::string_view> submitter_id;
  std::string_view subject, body;
  std::optional<std::string_view> category, priority;
  std::string_view status;
  uint64_t created_ts = 0;
  std::string_view blake3_hash;
};

// The nine columns every ticket reader requires, checked in the shape's order (presence,
// then exact type; further columns are ignored).
struct TicketInput {
  const record_batch::StringColumn *ticket_id, *submitter_id, *subject, *body, *category, *priority, *status;
  const record_batch::UInt64Column* created_ts;
  const record_batch::StringColumn* blake3_hash;
  size_t rows;
  TicketRow row(size_t i) const;
};
record_batch::Result<TicketInput> check_ticket_columns(const record_batch::RecordBatch& input);

}  // namespace brindlewick::shapes
