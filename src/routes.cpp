// Every route of the server, one row each, in registration order.
//
//   t.get (path, Run::..., raw_handler);                       GET (and HEAD) routes
//   t.post(path, Run::..., json_handler);                      POST with a JSON body
//   t.post(path, Run::..., module_route(builder, process));    module routes
//
// Run::Inline for handlers that only compute; Run::Blocking for anything that waits on
// the network, the database, the embedded store or files (it then runs off the I/O
// threads). A path may end in one parameter segment (":domain"), handed to the handler
// raw in Request::params.
#include "routes.h"

#include "builders.h"
#include "http/module_route.h"
#include "http/static_files.h"

#include "blocklist-lookup/blocklist_lookup.h"
#include "classify-keyword/classify_keyword.h"
#include "classify-llm/classify_llm.h"
#include "classify-ml/classify_ml.h"
#include "decide-block/decide_block.h"
#include "blocklist-load/blocklist_load.h"
#include "blocklist-update/blocklist_update.h"
#include "decide-realtime-unknown/decide_realtime_unknown.h"
#include "central-sync/central_sync.h"
#include "classify-openrouter/classify_openrouter.h"
#include "cruncher-web-crawl/cruncher_web_crawl.h"
#include "domain-db/domain_db.h"
#include "domain_lookup.h"
#include "filter/filter_check.h"

namespace app {

using http::module_route;
using http::Run;

http::RouteTable build_route_table() {
  http::RouteTable t;

  t.mount("/static", Run::Blocking, http::static_files(std::string(kStaticDir)));

  // Subsystem 1: the URL check and its modules.
  t.post("/api/v1/filter/check", Run::Blocking, filter_check);
  t.post("/api/v1/blocklist/lookup", Run::Inline, module_route(build_dcrf_url_request, blocklist_lookup::process));
  t.post("/api/v1/classify/keyword", Run::Inline, module_route(build_dcrf_url_request, classify_keyword::process));
  t.post("/api/v1/classify/ml", Run::Inline, module_route(build_dcrf_classification_result, classify_ml::process));
  t.post("/api/v1/classify/llm", Run::Blocking, module_route(build_dcrf_classification_result, classify_llm::process));
  t.post("/api/v1/decide/block", Run::Inline, module_route(build_dcrf_classification_result, decide_block::process));

  // Subsystem 2: domain intelligence (parsers, real-time decision, domain lookup).
  t.post("/api/v1/decide/realtime", Run::Inline, module_route(build_dcrf_url_request, decide_realtime_unknown::process));
  t.post("/api/v1/blocklist/load", Run::Inline, module_route(build_dcrf_generic, blocklist_load::process));
  t.post("/api/v1/blocklist/update", Run::Inline, module_route(build_dcrf_generic, blocklist_update::process));
  t.get("/api/v1/domain/lookup/:domain", Run::Blocking, domain_lookup);

  // Subsystem 2: crawler, hosted classifier, domain store and central sync (all blocking:
  // outbound HTTP or the embedded store). Paired paths share one handler; the body's
  // "action" alone chooses the operation.
  t.post("/api/v1/cruncher/crawl", Run::Blocking, module_route(build_dcrf_generic, cruncher_web_crawl::process));
  const auto domain_db_route = module_route(build_dcrf_generic, domain_db::process);
  t.post("/api/v1/domain-db/lookup", Run::Blocking, domain_db_route);
  t.post("/api/v1/domain-db/store", Run::Blocking, domain_db_route);
  t.post("/api/v1/classify/openrouter", Run::Blocking, module_route(build_dcrf_generic, classify_openrouter::process));
  const auto sync_route = module_route(build_dcrf_generic, central_sync::process);
  t.post("/api/v1/sync/pull", Run::Blocking, sync_route);
  t.post("/api/v1/sync/push", Run::Blocking, sync_route);

  return t;
}

}  // namespace app
