// A module route's path on arbitrary request bodies: the JSON body reader, the three
// builders and the inline modules behind them, and the answer's JSON text. The first
// byte picks the route; the rest is the body.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "batch_json.h"
#include "http/json_body.h"

#include "ai-ticket-receive/ai_ticket_receive.h"
#include "blocklist-load/blocklist_load.h"
#include "blocklist-lookup/blocklist_lookup.h"
#include "blocklist-update/blocklist_update.h"
#include "circumvent-doh-block/circumvent_doh_block.h"
#include "circumvent-extension-block/circumvent_extension_block.h"
#include "circumvent-vpn-detect/circumvent_vpn_detect.h"
#include "classify-keyword/classify_keyword.h"
#include "classify-ml/classify_ml.h"
#include "dash-api/dash_api.h"
#include "dash-device-search/dash_device_search.h"
#include "dash-notification/dash_notification.h"
#include "decide-block/decide_block.h"
#include "decide-realtime-unknown/decide_realtime_unknown.h"
#include "device-mdm-sync/device_mdm_sync.h"
#include "device-register/device_register.h"
#include "device-track-history/device_track_history.h"
#include "net-dns-intercept/net_dns_intercept.h"
#include "net-https-inspect/net_https_inspect.h"
#include "net-traffic-log/net_traffic_log.h"
#include "unicode_text.h"
#include "fuzz_require.h"

namespace brindlewick {
namespace {

using Builder = record_batch::BatchResult (*)(const nlohmann::json&);
using Process = record_batch::BatchResult (*)(record_batch::RecordBatch);

// Pairs a module with the builder whose batch it is given. The builders are separate functions for
// different row kinds, so an entry must name the builder that suits its module.
struct InlineRoute {
  Builder build;
  Process process;
};

// The position in this table is what an input's first byte selects. Inserting, removing or
// reordering entries changes which route a saved input reaches, so old corpus files may then
// exercise another module.
constexpr InlineRoute kRoutes[] = {
    {batch_json::build_dcrf_url_request, blocklist_lookup::process},
    {batch_json::build_dcrf_url_request, classify_keyword::process},
    {batch_json::build_dcrf_url_request, decide_realtime_unknown::process},
    {batch_json::build_dcrf_classification_result, classify_ml::process},
    {batch_json::build_dcrf_classification_result, decide_block::process},
    {batch_json::build_dcrf_generic, blocklist_load::process},
    {batch_json::build_dcrf_generic, blocklist_update::process},
    {batch_json::build_dcrf_generic, device_register::process},
    {batch_json::build_dcrf_generic, device_track_history::process},
    {batch_json::build_dcrf_generic, device_mdm_sync::process},
    {batch_json::build_dcrf_generic, net_https_inspect::process},
    {batch_json::build_dcrf_generic, net_traffic_log::process},
    {batch_json::build_dcrf_generic, circumvent_vpn_detect::process},
    {batch_json::build_dcrf_generic, circumvent_doh_block::process},
    {batch_json::build_dcrf_generic, circumvent_extension_block::process},
    {batch_json::build_dcrf_generic, net_dns_intercept::process},
    {batch_json::build_dcrf_generic, dash_api::process},
    {batch_json::build_dcrf_generic, dash_device_search::process},
    {batch_json::build_dcrf_generic, dash_notification::process},
    {batch_json::build_dcrf_generic, ai_ticket_receive::process},
};

using fuzz::require;

}  // namespace
}  // namespace brindlewick

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlewick;
  // Without a first byte there is no route to pick, and size - 1 below would wrap round to a huge
  // length.
  if (size == 0) return 0;
  // The remainder keeps any byte in range. With 20 entries, byte 23 picks entry 3, the
  // classification builder with classify_ml.
  const InlineRoute& route = kRoutes[data[0] % std::size(kRoutes)];
  // A view into the fuzzer's buffer, not a copy, and not NUL-terminated. It is empty when the
  // input is one byte long, so the reader also meets an empty body.
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto read = http::read_json_body(body);
  if (auto* rejected = std::get_if<http::Response>(&read)) {
    // Rejections are plain ASCII text that names the reason.
    require(rejected->status == 400 && unicode_text::is_ascii(rejected->body));
    // A rejected body is a normal outcome and ends the run here, as there is no value for the
    // builders.
    return 0;
  }
  // The reference points into read, which must stay alive and unmoved until the last builder call.
  const auto& value = std::get<nlohmann::json>(read);
  // Every accepted body goes through all three builders, whichever route was picked, so each also
  // meets values shaped for the others. A builder may refuse a value; only a batch it does return
  // must render to non-empty text.
  for (Builder build : {batch_json::build_dcrf_generic, batch_json::build_dcrf_url_request, batch_json::build_dcrf_classification_result}) {
    auto built = build(value);
    if (built.ok()) require(!batch_json::batch_json_text(built.value()).empty());
  }
  // Built afresh for the chosen route, since the batches from the loop above are gone.
  auto built = route.build(value);
  if (built.ok()) {
    // The module takes its batch by value, so the built one is moved in and must not be read
    // afterwards.
    auto out = route.process(std::move(built).value());
    if (out.ok()) {
      const std::string json = batch_json::batch_json_text(out.value());
      // Whatever bytes came in, a successful answer must be a JSON array in valid UTF-8. A module
      // that returns an error isn't a failure; only a broken answer aborts.
      require(json.front() == '[' && json.back() == ']' && unicode_text::is_valid_utf8(json));
    }
  }
  // Zero tells libFuzzer that the input was handled normally and may be kept in the corpus.
  return 0;
}
