// Writes the DNS unit tests' sample messages into a directory as seed inputs, one file
// per sample, named after it: fuzz_dns_seeds fuzz/corpus/dns
#include <cstdio>
#include <fstream>
#include <string>

#include "fixtures/dns_packets.h"

int main(int argc, char** argv) {
  using namespace brindlewick;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  auto samples = dns_packets::samples();
  for (unsigned opcode = 0; opcode < 16; ++opcode)
    samples.push_back({"opcode_" + std::to_string(opcode), dns_packets::query({"op", "test"}, opcode), {}});
  for (const auto& s : samples) {
    std::ofstream out(std::string(argv[1]) + "/seed_" + s.label, std::ios::binary);
    out.write(s.message.data(), static_cast<std::streamsize>(s.message.size()));
    if (!out) return 1;
  }
  std::printf("wrote %zu seeds\n", samples.size());
  return 0;
}
