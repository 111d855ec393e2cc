// PacketRecord batches for tests and benchmarks of the packet modules:
//   auto batch = fixture::packets({{.packet_id = "pkt-1", .dst_ip = "1.1.1.1", .dst_port = 443}});
// Columns in the shape's order, all eight present, declared nullable, no null cells.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "batch.h"
#include "batch_fixture.h"
#include "shapes.h"

namespace fixture {

struct Packet {
  std::string packet_id = "pkt-1";
  std::string src_ip = "10.0.0.5";
  std::string dst_ip = "192.0.2.1";
  std::string protocol = "udp";
  uint16_t src_port = 50000;
  uint16_t dst_port = 53;
  std::string payload = "";  // raw bytes
  uint64_t timestamp_ns = 1000;
};

inline NamedColumn uint16(std::string name, const std::vector<uint16_t>& cells) {
  rb::UInt16Builder b;
  for (auto c : cells) b.append(c);
  return {{std::move(name), rb::DataType::UInt16, true}, b.finish()};
}

// The eight PacketRecord columns (shapes::packet_record_schema) holding `packets`.
inline std::vector<NamedColumn> packet_columns(const std::vector<Packet>& packets) {
  std::vector<std::optional<std::string>> id, src, dst, proto, payload;
  std::vector<uint16_t> sport, dport;
  std::vector<uint64_t> ts;
  for (const auto& p : packets) {
    id.push_back(p.packet_id);
    src.push_back(p.src_ip);
    dst.push_back(p.dst_ip);
    proto.push_back(p.protocol);
    sport.push_back(p.src_port);
    dport.push_back(p.dst_port);
    payload.push_back(p.payload);
    ts.push_back(p.timestamp_ns);
  }
  std::vector<NamedColumn> cols = {utf8("packet_id", id),     utf8("src_ip", src),
                                   utf8("dst_ip", dst),       utf8("protocol", proto),
                                   uint16("src_port", sport), uint16("dst_port", dport),
                                   utf8("payload_binary", payload, rb::DataType::Binary),
                                   uint64("timestamp_ns", ts)};
  const auto& fields = shapes::packet_record_schema()->fields;
  for (size_t i = 0; i < cols.size(); ++i) cols[i].field = fields[i];
  return cols;
}

inline rb::RecordBatch packets(const std::vector<Packet>& rows) { return batch(packet_columns(rows)); }

// The columns named, in the order given, taken from `b` (for inputs that hold only the
// columns one module reads, in its checking order).
inline rb::RecordBatch only_columns(const rb::RecordBatch& b, const std::vector<std::string>& names) {
  std::vector<NamedColumn> cols;
  for (const auto& name : names) {
    const auto index = b.schema().index_of(name);
    cols.push_back({b.schema().fields[*index], b.column(*index)});
  }
  return batch(std::move(cols));
}

// One CircumventionEvent row, for comparing whole rows against a table.
struct EventRow {
  std::string event_id;
  std::optional<std::string> device_id;
  std::string event_type;
  std::optional<std::string> src_ip, dst_ip;
  uint64_t detected_ts = 0;
  bool blocked = false;
  std::string blake3_hash;
  bool operator==(const EventRow&) const = default;
};

inline EventRow event_row(const rb::RecordBatch& b, size_t i) {
  return {*text(b, "event_id", i),
          text(b, "device_id", i),
          *text(b, "event_type", i),
          text(b, "src_ip", i),
          text(b, "dst_ip", i),
          *unsigned64(b, "detected_ts", i),
          *b.column_by_name("blocked")->as<rb::BooleanColumn>()->get(i),
          *text(b, "blake3_hash", i)};
}

inline std::ostream& operator<<(std::ostream& os, const EventRow& r) {
  return os << "{" << r.event_id << ", " << r.device_id.value_or("(null)") << ", " << r.event_type << ", "
            << r.src_ip.value_or("(null)") << ", " << r.dst_ip.value_or("(null)") << ", " << r.detected_ts << ", "
            << r.blocked << ", " << r.blake3_hash << "}";
}

}  // namespace fixture
