// DNS interception per packet and the three circumvention detectors per row, each on a
// 1,000-row batch of realistic traffic.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "circumvent-doh-block/circumvent_doh_block.h"
#include "circumvent-extension-block/circumvent_extension_block.h"
#include "circumvent-vpn-detect/circumvent_vpn_detect.h"
#include "fixtures/dns_packets.h"
#include "fixtures/packet_fixture.h"
#include "net-dns-intercept/net_dns_intercept.h"

namespace brindlewick {

namespace {

constexpr size_t kRows = 1000;

// The format must hold exactly one %zu, because i is passed as a size_t. Output is cut at 511
// characters plus the terminator, and the returned string ends at the first NUL, so this suits
// text payloads and not binary ones. The HTTP request in mixed_traffic is the longest text made
// here and fits.
std::string numbered(const char* format, size_t i) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, i);
  return buf;
}

// Resolver answers as a sensor sees them: question, CNAME and two A records with
// compressed names, an OPT record; one in eight names has an internationalised label.
record_batch::RecordBatch dns_answers() {
  std::vector<test_fixture::Packet> rows;
  for (size_t i = 0; i < kRows; ++i) {
    std::vector<std::string> labels;
    // Eight name shapes take turns, 125 rows each. The row number inside one label keeps the names
    // in a batch distinct, and cases 0 and 6 add upper-case letters.
    switch (i % 8) {
      case 0: labels = {"www", numbered("Example%zu", i), "com"}; break;
      case 1: labels = {numbered("cdn%zu", i), "static-assets", "net"}; break;
      case 2: labels = {"mail", numbered("school%zu", i), "k12", "example", "us"}; break;
      case 3: labels = {"xn--bcher-kva", numbered("shop%zu", i), "de"}; break;
      case 4: labels = {"api", numbered("v%zu", i), "service", "example", "org"}; break;
      case 5: labels = {numbered("img%zu", i), "photos", "example", "net"}; break;
      case 6: labels = {"WWW", numbered("NEWS%zu", i), "EXAMPLE", "CO", "UK"}; break;
      default: labels = {numbered("tracker%zu", i), "ads", "example", "com"}; break;
    }
    rows.push_back({.packet_id = numbered("pkt-%zu", i), .src_ip = "10.20.30.40", .dst_ip = "10.0.0.53",
                    .src_port = 53, .dst_port = 50000, .payload = dns_packets::response(labels),
                    .timestamp_ns = 1700000000000000000ull + i});
  }
  return test_fixture::packets(rows);
}

// A mix of HTTP requests, TLS and QUIC handshakes (binary), WireGuard packets and DNS
// queries, to listed and unlisted addresses.
record_batch::RecordBatch mixed_traffic() {
  std::string tls(517, '\0');
  // A fixed arithmetic pattern instead of random bytes, so runs see identical input. It starts 7,
  // 138, 13, and since 131 is odd, any 256 bytes in a row hold each byte value once.
  for (size_t k = 0; k < tls.size(); ++k) tls[k] = static_cast<char>((k * 131 + 7) & 0xFF);
  // The host name is exactly 22 characters long, so the replacement keeps the payload at 517 bytes
  // and leaves readable text at offsets 100 to 121 amid binary data. A name of another length
  // needs the count changed too, or the size shifts.
  tls.replace(100, 22, "www.school-example.org");
  std::string quic(1200, '\0');
  for (size_t k = 0; k < quic.size(); ++k) quic[k] = static_cast<char>((k * 197 + 3) & 0xFF);
  std::string wireguard(148, '\x5a');
  // The explicit length 4 matters: without it the string would end at the first NUL, one byte
  // would replace four, and the payload would shrink from 148 to 145 bytes.
  wireguard.replace(0, 4, std::string("\x01\x00\x00\x00", 4));
  std::vector<test_fixture::Packet> rows;
  for (size_t i = 0; i < kRows; ++i) {
    test_fixture::Packet p{.packet_id = numbered("pkt-%zu", i), .src_ip = "10.20.30.40",
                      .timestamp_ns = 1700000000000000000ull + i};
    // 1,000 rows over six kinds give cases 0 to 3 167 rows each and the last two 166 each.
    switch (i % 6) {
      case 0:
        p.dst_ip = "93.184.216.34", p.protocol = "tcp", p.dst_port = 80;
        p.payload = numbered("GET /lesson/%zu HTTP/1.1\r\nHost: www.school-example.org\r\nUser-Agent: Mozilla/5.0 "
                             "(X11; CrOS x86_64 14541.0.0)\r\nAccept: text/html,application/xhtml+xml\r\n"
                             "Accept-Language: en-US,en;q=0.9\r\nCookie: session=abcdef0123456789\r\n\r\n", i);
        break;
      case 1: p.dst_ip = "1.1.1.1", p.protocol = "tcp", p.dst_port = 443, p.payload = tls; break;
      case 2: p.dst_ip = "142.250.72.14", p.protocol = "udp", p.dst_port = 443, p.payload = quic; break;
      case 3: p.dst_ip = "185.159.157.9", p.protocol = "udp", p.dst_port = 51820, p.payload = wireguard; break;
      case 4:
        p.dst_ip = "104.18.2.2", p.protocol = "tcp", p.dst_port = 80;
        p.payload = "GET / HTTP/1.1\r\nHost: www.KProxy.com\r\nAccept: */*\r\n\r\n";
        break;
      default:
        p.dst_ip = "10.0.0.53", p.protocol = "udp", p.dst_port = 53;
        p.payload = dns_packets::query({"www", numbered("site%zu", i), "com"});
        break;
    }
    // Moved because the payload can be 1,200 bytes; p is not used again in this pass.
    rows.push_back(std::move(p));
  }
  return test_fixture::packets(rows);
}

// Process is a template argument, so each module gets its own loop with the function fixed at
// compile time. It takes its batch by value, so every iteration hands it a fresh copy and the same
// input serves the whole run.
template <record_batch::BatchResult (*Process)(record_batch::RecordBatch)>
void per_row(benchmark::State& state, const record_batch::RecordBatch& input) {
  for (auto _ : state) {
    auto out = Process(input);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * input.num_rows()));
}

// The library may call a benchmark function several times while it settles on an iteration count.
// The static input is built on the first call and reused, and it is ready before the timed loop
// starts.
void BM_NetDnsIntercept(benchmark::State& state) {
  static const record_batch::RecordBatch input = dns_answers();
  per_row<net_dns_intercept::process>(state, input);
}
void BM_CircumventVpnDetect(benchmark::State& state) {
  // Each detector has its own static batch, but mixed_traffic is deterministic, so all three see
  // the same rows and their times can be compared directly.
  static const record_batch::RecordBatch input = mixed_traffic();
  per_row<circumvent_vpn_detect::process>(state, input);
}
void BM_CircumventDohBlock(benchmark::State& state) {
  static const record_batch::RecordBatch input = mixed_traffic();
  per_row<circumvent_doh_block::process>(state, input);
}
void BM_CircumventExtensionBlock(benchmark::State& state) {
  static const record_batch::RecordBatch input = mixed_traffic();
  per_row<circumvent_extension_block::process>(state, input);
}

// One iteration handles 1,000 rows, so the microseconds shown per iteration read directly as
// nanoseconds per row: 250 us is 250 ns a row.
BENCHMARK(BM_NetDnsIntercept)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CircumventVpnDetect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CircumventDohBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CircumventExtensionBlock)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace brindlewick
