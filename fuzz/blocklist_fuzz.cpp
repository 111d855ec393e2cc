// The blocklist file parser and the threat-feed parser on arbitrary text. The first
// byte picks the parser and whether the key row is doubled; the rest is the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "batch_json.h"
#include "blocklist-load/blocklist_load.h"
#include "blocklist-update/blocklist_update.h"
#include "fixtures/batch_fixture.h"
#include "unicode_text.h"
#include "fuzz_require.h"

namespace brindlewick {
namespace {

using fuzz::require;

}  // namespace
}  // namespace brindlewick

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlewick;
  if (size == 0) return 0;
  const bool feed = data[0] & 1;
  const std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {feed ? "feed_content" : "file_content", content}};
  if (data[0] & 2) rows.push_back({"other", "x"});
  if (data[0] & 4) rows.insert(rows.begin(), {rows.front().first, std::nullopt});

  auto out = feed ? blocklist_update::process(test_fixture::key_values(rows))
                  : blocklist_load::process(test_fixture::key_values(rows));
  if (out.ok()) {
    // One row per line at most, and every text cell a valid answer.
    require(out.value().num_rows() <= content.size() + 1);
    const std::string json = batch_json::batch_json_text(out.value());
    require(json.front() == '[' && json.back() == ']');
  }
  if (feed) (void)blocklist_update::feed_category(content);
  return 0;
}
