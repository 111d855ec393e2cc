#include "net-dns-intercept/dns_question.h"

#include <cstdint>
#include <memory>

#include <ldns/ldns.h>

#include "net-dns-intercept/dns_name_text.h"

namespace net_dns_intercept {

namespace {

constexpr size_t kHeaderBytes = 12;

struct PacketFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Packet = std::unique_ptr<ldns_pkt, PacketFree>;

// The wire parser accepts every operation code; the unassigned and obsolete ones
// (1 inverse query, 3, 6 to 15) are not messages here.
bool known_opcode(const uint8_t* header) {
  const unsigned opcode = (header[2] >> 3) & 0x0F;
  return opcode == 0 || opcode == 2 || opcode == 4 || opcode == 5;
}

}  // namespace

std::optional<std::string> first_question_text(std::string_view message) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
  if (message.size() < kHeaderBytes || !known_opcode(bytes)) return std::nullopt;

  ldns_pkt* raw = nullptr;
  const ldns_status status = ldns_wire2pkt(&raw, bytes, message.size());
  Packet packet(raw);
  if (status != LDNS_STATUS_OK || !packet) return std::nullopt;

  const ldns_rr_list* questions = ldns_pkt_question(packet.get());
  if (questions == nullptr || ldns_rr_list_rr_count(questions) == 0) return std::nullopt;
  const ldns_rdf* owner = ldns_rr_owner(ldns_rr_list_rr(questions, 0));
  if (owner == nullptr || ldns_rdf_get_type(owner) != LDNS_RDF_TYPE_DNAME) return std::nullopt;
  return name_text(std::string_view(reinterpret_cast<const char*>(ldns_rdf_data(owner)), ldns_rdf_size(owner)));
}

}  // namespace net_dns_intercept
