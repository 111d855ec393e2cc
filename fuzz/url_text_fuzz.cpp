// URL host extraction, percent-decoding and the text helpers on arbitrary bytes, with
// the properties callers rely on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "percent_decode.h"
#include "unicode_text.h"
#include "url_host.h"
#include "fuzz_require.h"

namespace brindlewick {
namespace {

using fuzz::require;

}  // namespace
}  // namespace brindlewick

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlewick;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string host = url_host::lookup_host(bytes);
  // The host never carries what ends an authority or a port.
  require(host.find_first_of("/?#\\:") == std::string::npos);
  require(host.size() <= 3 * bytes.size());  // lower case may grow a character, never more
  if (unicode_text::is_valid_utf8(bytes)) require(unicode_text::is_valid_utf8(host));

  const std::string loose = percent_decode::decode(bytes);
  require(loose.size() <= bytes.size());
  if (auto strict = percent_decode::decode_strict(bytes)) require(*strict == loose);
  else require(bytes.find('%') != std::string_view::npos);

  const std::string_view trimmed = unicode_text::trim(bytes);
  require(trimmed.data() >= bytes.data() && trimmed.data() + trimmed.size() <= bytes.data() + bytes.size());
  require(unicode_text::trim(trimmed) == trimmed);

  const std::string ascii = unicode_text::ascii_lower(bytes);
  require(ascii.size() == bytes.size());
  require(unicode_text::iequals(ascii, bytes));
  require(unicode_text::is_ascii(bytes) == unicode_text::is_ascii(ascii));

  const std::string lower = unicode_text::to_lower(bytes);
  if (unicode_text::is_valid_utf8(bytes)) require(unicode_text::is_valid_utf8(lower));
  std::string appended = "x";
  unicode_text::append_lower(appended, bytes);
  require(appended == "x" + lower);
  return 0;
}
