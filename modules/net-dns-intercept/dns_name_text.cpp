#include "net-dns-intercept/dns_name_text.h"

#include <memory>

#include <unicode/bytestream.h>
#include <unicode/idna.h>

#include "unicode_text.h"

namespace brindlewick::net_dns_intercept {

namespace {

// Non-transitional ToUnicode with the STD3 ASCII rules, so a converted label never holds
// ASCII that its escaped form would have needed to escape ("\", " ", "$" ...).
const icu::IDNA* uts46() {
  static const std::unique_ptr<const icu::IDNA> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<const icu::IDNA> idna(icu::IDNA::createUTS46Instance(
        UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, status));
    return U_SUCCESS(status) ? std::move(idna) : nullptr;
  }();
  return instance.get();
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void append_escaped_label(std::string& out, std::string_view label) {
  for (size_t i = 0; i < label.size(); ++i) {
    const auto c = static_cast<unsigned char>(label[i]);
    if (is_ascii_alnum(c) || c == '_' || (c == '-' && i > 0) || (c == '*' && i == 0)) {
      out.push_back(static_cast<char>(c));
    } else if (c > 0x20 && c < 0x7F) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                            static_cast<char>('0' + (c & 7))};
      out.append(octal, sizeof octal);
    }
  }
}

// Appends the Unicode form of an "xn--" label; false (and `out` unchanged) when the
// label is not one or does not convert cleanly.
bool append_unicode_label(std::string& out, std::string_view label) {
  // A Punycode label is ASCII; ICU is only handed such labels.
  if (!label.starts_with("xn--") || !unicode_text::is_ascii(label)) return false;
  const icu::IDNA* idna = uts46();
  if (idna == nullptr) return false;
  const size_t at = out.size();
  icu::StringByteSink<std::string> sink(&out);
  icu::IDNAInfo info;
  UErrorCode status = U_ZERO_ERROR;
  idna->labelToUnicodeUTF8(icu::StringPiece(label.data(), static_cast<int32_t>(label.size())), sink, info,
                           status);
  if (U_FAILURE(status) || info.hasErrors()) {
    out.resize(at);
    return false;
  }
  return true;
}

}  // namespace

std::string name_text(std::string_view wire) {
  std::string out;
  size_t pos = 0;
  bool any_label = false;
  while (pos < wire.size()) {
    const size_t length = static_cast<unsigned char>(wire[pos]);
    if (length == 0 || length > 63 || wire.size() - pos - 1 < length) break;
    const std::string_view label = wire.substr(pos + 1, length);
    if (!append_unicode_label(out, label)) append_escaped_label(out, label);
    out.push_back('.');
    any_label = true;
    pos += 1 + length;
  }
  if (!any_label) out.push_back('.');
  return out;
}

}  // namespace brindlewick::net_dns_intercept
