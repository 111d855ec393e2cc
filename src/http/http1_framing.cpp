#include "http/http1_framing.h"

#include "unicode_text.h"

namespace brindlewick::http {
namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A field line that starts with white space continues the previous one (obsolete line
// folding): refused, since proxies unfold it differently.
bool has_folded_line(std::string_view head) {
  for (size_t i = head.find('\n'); i != std::string_view::npos && i + 1 < head.size(); i = head.find('\n', i + 1)) {
    if (head[i + 1] == ' ' || head[i + 1] == '\t') return true;
  }
  return false;
}

}  // namespace

std::optional<int> framing_error(unsigned version, const HeadFields& fields, std::string_view raw_head) {
  if (has_folded_line(raw_head)) return 400;
  size_t hosts = 0;
  bool has_length = false;
  std::vector<std::string_view> codings;
  bool has_coding_field = false;
  for (const auto& [name, value] : fields) {
    if (unicode_text::iequals(name, "host")) ++hosts;
    if (unicode_text::iequals(name, "content-length")) has_length = true;
    if (unicode_text::iequals(name, "transfer-encoding")) {
      has_coding_field = true;
      size_t pos = 0;
      while (pos <= value.size()) {
        size_t comma = value.find(',', pos);
        if (comma == std::string_view::npos) comma = value.size();
        std::string_view coding = trim_ows(value.substr(pos, comma - pos));
        if (!coding.empty()) codings.push_back(coding);
        pos = comma + 1;
      }
    }
  }
  if (hosts > 1 || (version >= 11 && hosts == 0)) return 400;
  if (!has_coding_field) return std::nullopt;
  // Both framings at once: which one the sender meant cannot be known.
  if (has_length) return 400;
  // The body's end is known only when chunked is the last coding, and there only once.
  if (codings.empty() || !unicode_text::iequals(codings.back(), "chunked")) return 400;
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (unicode_text::iequals(codings[i], "chunked")) return 400;
  }
  // Codings under chunked (gzip, ...) are not decoded here.
  if (codings.size() > 1) return 501;
  return std::nullopt;
}

std::string origin_form(std::string_view target) {
  std::string_view rest;
  if (unicode_text::iequals(target.substr(0, 7), "http://")) {
    rest = target.substr(7);
  } else if (unicode_text::iequals(target.substr(0, 8), "https://")) {
    rest = target.substr(8);
  } else {
    return std::string(target);
  }
  size_t path = rest.find_first_of("/?");
  if (path == std::string_view::npos) return "/";
  if (rest[path] == '?') return "/" + std::string(rest.substr(path));
  return std::string(rest.substr(path));
}

}  // namespace brindlewick::http
