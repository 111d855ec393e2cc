#include "filter/url_identity.h"

#include "row_hash.h"
#include "url_host.h"

namespace brindlewick::url_check {

std::string extract_domain(std::string_view url) {
  // The shared lookup-host rule: a host cut only at "/" and ":" would let "site?x",
  // "site#f", "site\\p", "user@site" and "site." walk past the tables.
  return url_host::lookup_host(url);
}

std::string filter_request_id(std::string_view url) {
  std::string id = "req_";
  id.append(row_hash::blake3_hex(url), 0, 8);
  return id;
}

}  // namespace brindlewick::url_check
