// DNS interception's packet parsing on arbitrary bytes: the whole message parse, the
// name rendering and lower-casing, and the renderer alone on the bytes as a wire name.
// Besides the sanitizers, checks what every row must satisfy.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net-dns-intercept/dns_name_text.h"
#include "net-dns-intercept/net_dns_intercept.h"
#include "unicode_text.h"
#include "fuzz_require.h"

namespace brindlewick {
namespace {

using fuzz::require;

}  // namespace
}  // namespace brindlewick

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlewick;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto row = net_dns_intercept::compute_dns("pkt-1", "10.0.0.1", "10.0.0.53", bytes, 1);
  if (row.sni) {
    require(row.url.size() == 8 + row.sni->size() && row.url.starts_with("https://") && row.url.ends_with(*row.sni));
    require(unicode_text::is_valid_utf8(*row.sni));
    require(!row.sni->ends_with('.'));
  } else {
    require(row.url.empty());
  }
  require(!row.method && row.request_id == "pkt-1" && row.device_id == "10.0.0.1");

  const std::string name = net_dns_intercept::name_text(bytes);
  require(name.ends_with('.') && unicode_text::is_valid_utf8(name));
  return 0;
}
