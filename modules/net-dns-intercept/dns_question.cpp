#include "net-dns-intercept/dns_question.h"

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include <ldns/ldns.h>

#include "net-dns-intercept/dns_name_text.h"

namespace brindlewick::net_dns_intercept {

namespace {

constexpr size_t kHeaderBytes = 12;

struct RecordFree {
  void operator()(ldns_rr* r) const { ldns_rr_free(r); }
};
using Record = std::unique_ptr<ldns_rr, RecordFree>;

uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The wire parser accepts every operation code; the unassigned and obsolete ones
// (1 inverse query, 3, 6 to 15) are not messages here.
bool known_opcode(const uint8_t* header) {
  const unsigned opcode = (header[2] >> 3) & 0x0F;
  return opcode == 0 || opcode == 2 || opcode == 4 || opcode == 5;
}

// Where the data of the record at `start` ends by its own length field; `start` holds a
// name the parser has already read. 0 when the bytes end first.
size_t data_end(const uint8_t* bytes, size_t size, size_t start) {
  size_t p = start;
  while (p < size) {
    const uint8_t length = bytes[p];
    if ((length & 0xC0) == 0xC0) {
      p += 2;
      break;
    }
    p += 1 + length;
    if (length == 0) break;
  }
  // type, class, TTL, then the data length
  if (p + 10 > size) return 0;
  return p + 10 + read_u16(bytes + p + 8);
}

}  // namespace

std::optional<std::string> first_question_text(std::string_view message) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
  const size_t size = message.size();
  if (size < kHeaderBytes || !known_opcode(bytes)) return std::nullopt;

  // Every item that the header's four counts announce, in order. Read one at a time,
  // not as a whole packet: the parser reads a name inside record data past the data's
  // length and stops after the record type's last field, so on its own it would read the
  // next record from the wrong place. Each record must end where its length says.
  const std::array<std::pair<ldns_pkt_section, uint16_t>, 4> sections = {{
      {LDNS_SECTION_QUESTION, read_u16(bytes + 4)},
      {LDNS_SECTION_ANSWER, read_u16(bytes + 6)},
      {LDNS_SECTION_AUTHORITY, read_u16(bytes + 8)},
      {LDNS_SECTION_ADDITIONAL, read_u16(bytes + 10)},
  }};
  std::optional<std::string> first;
  size_t pos = kHeaderBytes;
  for (const auto& [section, count] : sections) {
    for (unsigned i = 0; i < count; ++i) {
      const size_t start = pos;
      ldns_rr* raw = nullptr;
      const ldns_status status = ldns_wire2rr(&raw, bytes, size, &pos, section);
      const Record record(raw);
      if (status != LDNS_STATUS_OK || !record) return std::nullopt;
      if (section == LDNS_SECTION_QUESTION) {
        if (first) continue;
        const ldns_rdf* owner = ldns_rr_owner(record.get());
        if (owner == nullptr || ldns_rdf_get_type(owner) != LDNS_RDF_TYPE_DNAME) return std::nullopt;
        first = name_text(std::string_view(reinterpret_cast<const char*>(ldns_rdf_data(owner)), ldns_rdf_size(owner)));
      } else if (pos != data_end(bytes, size, start)) {
        return std::nullopt;
      }
    }
  }
  return first;
}

}  // namespace brindlewick::net_dns_intercept
