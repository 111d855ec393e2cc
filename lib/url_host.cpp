/*
 * Narrows a single view of the URL by successive text searches, so nothing is copied until the
 * host alone is left to be lower-cased.
 */
#include "url_host.h"

#include "unicode_text.h"

namespace brindlewick::url_host {

std::string lookup_host(std::string_view url) {
  std::string_view s = unicode_text::trim(url);
  if (auto scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
  if (auto end = s.find_first_of("/?#\\"); end != std::string_view::npos) s = s.substr(0, end);
  // Searched after the path is gone: "site/a@b" gives "site".
  if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  if (auto port = s.find(':'); port != std::string_view::npos) s = s.substr(0, port);

  std::string host = unicode_text::to_lower(s);
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

}  // namespace brindlewick::url_host
