// A small DNS message builder for tests, seeds and benchmarks, and the sample messages
// the unit tests check (also the fuzzer's seed corpus).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dns_packets {

inline std::string u16(unsigned v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }
inline std::string u32(uint32_t v) { return u16(v >> 16) + u16(v & 0xFFFF); }

// Header flags: QR, opcode, RD.
inline unsigned flags(unsigned opcode, bool response = false) {
  return (response ? 0x8000u : 0u) | ((opcode & 0xF) << 11) | 0x0100u;
}

inline std::string header(unsigned flag_bits, unsigned qd, unsigned an = 0, unsigned ns = 0, unsigned ar = 0) {
  return u16(0x1234) + u16(flag_bits) + u16(qd) + u16(an) + u16(ns) + u16(ar);
}

// Uncompressed wire name; no labels is the root.
inline std::string name(const std::vector<std::string>& labels) {
  std::string out;
  for (const auto& l : labels) out += static_cast<char>(l.size()) + l;
  return out + '\0';
}

inline std::string pointer(unsigned offset) { return u16(0xC000 | offset); }

inline std::string question(const std::string& wire_name, unsigned type = 1, unsigned cls = 1) {
  return wire_name + u16(type) + u16(cls);
}

inline std::string record(const std::string& owner, unsigned type, const std::string& rdata, unsigned cls = 1) {
  return owner + u16(type) + u16(cls) + u32(300) + u16(static_cast<unsigned>(rdata.size())) + rdata;
}

inline std::string query(const std::vector<std::string>& labels, unsigned opcode = 0) {
  return header(flags(opcode), 1) + question(name(labels));
}

// A resolver's answer as it crosses the wire: the question, a CNAME whose owner points at
// the question's name and whose target reuses its parent labels, two A records owned by
// the CNAME target, and an OPT record.
inline std::string response(const std::vector<std::string>& labels) {
  std::string m = header(flags(0, true), 1, 3, 0, 1) + question(name(labels));
  // question name at offset 12; its second label starts after the first label.
  const unsigned parent = 12 + 1 + static_cast<unsigned>(labels.at(0).size());
  const unsigned cname_rdata_at = static_cast<unsigned>(m.size()) + 2 + 10;
  m += record(pointer(12), 5, name({"edge"}).substr(0, 5) + pointer(parent));
  m += record(pointer(cname_rdata_at), 1, "\xC6\x33\x64\x07");
  m += record(pointer(cname_rdata_at), 1, "\xC6\x33\x64\x08");
  m += std::string(1, '\0') + u16(41) + u16(1232) + u32(0) + u16(0);  // OPT
  return m;
}

struct Sample {
  std::string label;               // also the seed file name
  std::string message;
  std::optional<std::string> sni;  // expected name; nullopt: no name
};

inline std::vector<Sample> samples() {
  using S = std::vector<std::string>;
  const std::string q_example = query({"www", "example", "com"});
  std::vector<Sample> v = {
      {"mixed_case", query({"WwW", "ExAmPlE", "CoM"}), "www.example.com"},
      {"empty", "", std::nullopt},
      {"eleven_bytes", header(flags(0), 1).substr(0, 11), std::nullopt},
      {"bare_header", header(flags(0), 0), std::nullopt},
      {"question_announced_missing", header(flags(0), 1), std::nullopt},
      {"answer_announced_missing", header(flags(0), 1, 1) + question(name({"a", "com"})), std::nullopt},
      {"truncated_name", (header(flags(0), 1) + question(name({"example", "com"}))).substr(0, 18), std::nullopt},
      {"truncated_type", (header(flags(0), 1) + question(name({"example", "com"}))).substr(0, 27), std::nullopt},
      {"two_questions", header(flags(0), 2) + question(name({"first", "org"})) + question(name({"second", "org"})),
       "first.org"},
      {"trailing_bytes", q_example + "\x01\x02junk", "www.example.com"},
      {"root", query({}), ""},
      {"escapes", query({"-A b", "c*d", "*x", "a.b", "\x7f\x01", "A$"}), "\\-a\\040b.c\\*d.*x.a\\.b.\\177\\001.a\\$"},
      {"printable_escapes", query({"a\"b", "(x)", "@;\\"}), "a\\\"b.\\(x\\).\\@\\;\\\\"},
      {"raw_utf8_escaped", query({"\xC3\x9C" "ber", "de"}), "\\303\\234ber.de"},
      {"escaped_dot_last", query({"a", "b."}), "a.b\\"},
      {"idna", query({"xn--bcher-kva", "ch"}), "b\xC3\xBC" "cher.ch"},
      {"idna_upper_prefix", query({"XN--BCHER-KVA", "ch"}), "xn--bcher-kva.ch"},
      {"idna_invalid", query({"xn--a", "ch"}), "xn--a.ch"},
      {"idna_bare_prefix", query({"xn--", "ch"}), "xn--.ch"},
      {"idna_escaped_chars", query({"xn--a b", "ch"}), "xn--a\\040b.ch"},
      {"response", response({"Mail", "Example", "ORG"}), "mail.example.org"},
      {"type_and_class_ignored", header(flags(0), 1) + question(name({"x", "net"}), 28, 3), "x.net"},
      {"truncation_flag_ignored", header(flags(0) | 0x0200, 1) + question(name({"x", "net"})), "x.net"},
      {"self_pointer", header(flags(0), 1) + question(pointer(12)), std::nullopt},
      {"pointer_loop", header(flags(0), 1) + pointer(14) + pointer(12) + u16(1) + u16(1), std::nullopt},
      {"label_pointer_loop", header(flags(0), 1) + "\x01" "a" + pointer(12) + u16(1) + u16(1), std::nullopt},
      {"pointer_past_end", header(flags(0), 1) + question(pointer(200)), std::nullopt},
      {"forward_pointer", header(flags(0), 1) + question(pointer(18)) + name({"fwd", "io"}), "fwd.io"},
      {"label_type_0x40", header(flags(0), 1) + question("\x41" "a" + std::string(1, '\0')), std::nullopt},
      {"label_64_bytes", query({std::string(64, 'a')}), std::nullopt},
      {"label_63_bytes", query({std::string(63, 'a')}), std::string(63, 'a')},
      {"name_over_255", query(S(5, std::string(63, 'b'))), std::nullopt},
      {"a_rdlength_3", header(flags(0, true), 1, 1) + question(name({"a", "com"})) + record(pointer(12), 1, "\1\2\3"),
       std::nullopt},
      {"rdlength_past_end", header(flags(0, true), 1, 1) + question(name({"a", "com"})) +
                                (pointer(12) + u16(1) + u16(1) + u32(1) + u16(50) + "\1\2\3\4"),
       std::nullopt},
      // A name in record data must fit the data's length, and the data must hold nothing
      // after the record type's fields; the next record starts where the length says.
      {"ns_name_overruns_rdlength",
       header(flags(0, true), 1, 1) + question(name({"a", "com"})) +
           (pointer(12) + u16(2) + u16(1) + u32(1) + u16(3) + name({"ns", "com"})),
       std::nullopt},
      {"ns_name_overruns_into_next_record",
       header(flags(0, true), 1, 2) + question(name({"a", "com"})) +
           (pointer(12) + u16(2) + u16(1) + u32(1) + u16(2) + "\x01" "x" + pointer(12)) + record(pointer(12), 1, "\1\2\3\4"),
       std::nullopt},
      {"ns_data_after_its_name", header(flags(0, true), 1, 1) + question(name({"a", "com"})) +
                                     record(pointer(12), 2, name({"ns", "com"}) + "xx"),
       std::nullopt},
      {"ns_data_after_its_name_before_next",
       header(flags(0, true), 1, 2) + question(name({"a", "com"})) + record(pointer(12), 2, pointer(12) + std::string(2, '\0')) +
           record(pointer(12), 1, "\1\2\3\4"),
       std::nullopt},
      {"records_in_every_section",
       header(flags(0, true), 1, 1, 1, 1) + question(name({"Q", "com"})) + record(pointer(12), 1, "\1\2\3\4") +
           record(pointer(12), 2, "\x03" "ns1" + pointer(12)) + record(name({}), 16, "\x03" "abc"),
       "q.com"},
  };
  return v;
}

}  // namespace dns_packets
