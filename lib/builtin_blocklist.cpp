/*
 * Finds the category of a host by trying its full name and then each parent.
 */
#include "builtin_blocklist.h"

#include "url_host.h"

namespace brindlewick::builtin_blocklist {

std::optional<std::string_view> find_exact(std::string_view name) {
  for (const Entry& e : kKnownDomains)
    if (e.domain == name) return e.category;
  return std::nullopt;
}

std::optional<std::string_view> find_host(std::string_view host) {
  std::string_view candidate = host;
  for (;;) {
    if (auto hit = find_exact(candidate)) return hit;
    auto dot = candidate.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    candidate.remove_prefix(dot + 1);
  }
}

std::optional<std::string_view> find_url(std::string_view url) {
  // The host string is a temporary, but the returned category points into the constant table and
  // so stays valid.
  return find_host(url_host::lookup_host(url));
}

}  // namespace brindlewick::builtin_blocklist
