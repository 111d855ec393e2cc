#include "url_host.h"

#include "text.h"

namespace url_host {

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

std::string lookup_host(std::string_view url) {
  std::string_view s = text::trim(url);
  if (auto scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
  if (auto end = s.find_first_of("/?#\\"); end != std::string_view::npos) s = s.substr(0, end);
  if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  if (auto port = s.find(':'); port != std::string_view::npos) s = s.substr(0, port);

  // Hosts are nearly always ASCII; ICU is only needed for the rest.
  std::string host = is_ascii(s) ? text::ascii_lower(s) : text::to_lower(s);
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

}  // namespace url_host
