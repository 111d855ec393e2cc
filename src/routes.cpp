// Every route of the server, one row each, in registration order.
//
//   t.get (path, Run::..., raw_handler);                       GET (and HEAD) routes
//   t.post(path, Run::..., json_handler);                      POST with a JSON body
//   t.post(path, Run::..., module_route(builder, process));    module routes
//
// Run::Inline for handlers that only compute; off the I/O threads, Run::Blocking for
// handlers that wait on the database, the embedded store or files, Run::UrlCheck for the
// URL check and Run::Peers for handlers that wait on outside peers (each a lane of its
// own, so that slow peers or a flood of checks never starve the rest). A path may end in
// one parameter segment (":domain"), handed to the handler raw in Request::params.
#include "routes.h"

#include "batch_json.h"
#include "filter/filter_check.h"
#include "handlers/db_stats.h"
#include "handlers/domain_lookup.h"
#include "handlers/health_check.h"
#include "http/module_route.h"
#include "http/static_files.h"
#include "pages/builtin_dashboard.h"
#include "pages/gui_pages.h"
#include "pages/landing.h"

#include "ai-ticket-escalate/ai_ticket_escalate.h"
#include "ai-ticket-receive/ai_ticket_receive.h"
#include "ai-ticket-resolve/ai_ticket_resolve.h"
#include "ai-ticket-triage/ai_ticket_triage.h"
#include "ai-unblock-review/ai_unblock_review.h"
#include "blocklist-lookup/blocklist_lookup.h"
#include "classify-keyword/classify_keyword.h"
#include "classify-llm/classify_llm.h"
#include "classify-ml/classify_ml.h"
#include "decide-block/decide_block.h"
#include "blocklist-load/blocklist_load.h"
#include "blocklist-update/blocklist_update.h"
#include "decide-realtime-unknown/decide_realtime_unknown.h"
#include "central-sync/central_sync.h"
#include "circumvent-doh-block/circumvent_doh_block.h"
#include "circumvent-extension-block/circumvent_extension_block.h"
#include "circumvent-vpn-detect/circumvent_vpn_detect.h"
#include "net-dns-intercept/net_dns_intercept.h"
#include "classify-openrouter/classify_openrouter.h"
#include "cruncher-web-crawl/cruncher_web_crawl.h"
#include "dash-api/dash_api.h"
#include "dash-device-search/dash_device_search.h"
#include "dash-flagged-students/dash_flagged_students.h"
#include "dash-notification/dash_notification.h"
#include "dash-review-queue/dash_review_queue.h"
#include "dash-system-health/dash_system_health.h"
#include "device-mdm-sync/device_mdm_sync.h"
#include "device-register/device_register.h"
#include "device-track-history/device_track_history.h"
#include "domain-db/domain_db.h"
#include "heal-cache/heal_cache.h"
#include "heal-db/heal_db.h"
#include "heal-disk/heal_disk.h"
#include "heal-dns/heal_dns.h"
#include "heal-queue/heal_queue.h"
#include "net-https-inspect/net_https_inspect.h"
#include "net-traffic-log/net_traffic_log.h"

namespace brindlewick::routes {

using batch_json::build_dcrf_classification_result;
using batch_json::build_dcrf_generic;
using batch_json::build_dcrf_url_request;

using http::module_route;
using http::Run;

http::RouteTable build_route_table() {
  http::RouteTable t;

  // Pages for people: the front end's index.html (a file read per request), the built-in
  // status page with its URL test, the traffic monitor and the IT director's dashboard
  // (page modules run on a fixed input), then the front end's files.
  t.get("/", Run::Blocking, pages::landing_page(std::string(kStaticDir) + "/index.html"));
  t.get("/dashboard", Run::Inline, pages::dashboard);
  t.get("/traffic", Run::Inline, pages::gui_traffic);
  t.get("/gui", Run::Inline, pages::gui_dash);
  t.mount("/static", Run::Blocking, http::static_files(std::string(kStaticDir)));

  // The URL check (database steps, then the module chain), and the server's health.
  t.post("/api/v1/filter/check", Run::UrlCheck, http::JsonTextHandler{url_check::filter_check});
  t.get("/api/v1/health", Run::Inline, handlers::health_check);

  // Blocklists and classifiers: the list parsers, the built-in blocklist, the keyword, ML
  // and local-LLM classifiers, the block decision and the decision for unknown URLs.
  t.post("/api/v1/blocklist/load", Run::Inline, module_route(build_dcrf_generic, blocklist_load::process));
  t.post("/api/v1/blocklist/lookup", Run::Inline, module_route(build_dcrf_url_request, blocklist_lookup::process));
  t.post("/api/v1/blocklist/update", Run::Inline, module_route(build_dcrf_generic, blocklist_update::process));
  t.post("/api/v1/classify/keyword", Run::Inline, module_route(build_dcrf_url_request, classify_keyword::process));
  t.post("/api/v1/classify/ml", Run::Inline, module_route(build_dcrf_classification_result, classify_ml::process));
  t.post("/api/v1/classify/llm", Run::Peers, module_route(build_dcrf_classification_result, classify_llm::process));
  t.post("/api/v1/decide/block", Run::Inline, module_route(build_dcrf_classification_result, decide_block::process));
  t.post("/api/v1/decide/realtime", Run::Inline, module_route(build_dcrf_url_request, decide_realtime_unknown::process));

  // Devices: registration turns a key/value body into one device record; history and the
  // MDM inventory read decision and secret columns that a key/value body lacks, so over
  // HTTP they answer their "no <column>" error.
  t.post("/api/v1/device/register", Run::Inline, module_route(build_dcrf_generic, device_register::process));
  t.post("/api/v1/device/history", Run::Inline, module_route(build_dcrf_generic, device_track_history::process));
  t.post("/api/v1/device/mdm", Run::Inline, module_route(build_dcrf_generic, device_mdm_sync::process));

  // Dashboard data: pure modules on key/value bodies. Flagged students, the review queue
  // and the health summary read columns a key/value body lacks ("no <column>").
  t.post("/api/v1/dash/overview", Run::Inline, module_route(build_dcrf_generic, dash_api::process));
  t.post("/api/v1/dash/flagged", Run::Inline, module_route(build_dcrf_generic, dash_flagged_students::process));
  t.post("/api/v1/dash/review", Run::Inline, module_route(build_dcrf_generic, dash_review_queue::process));
  t.post("/api/v1/dash/health", Run::Inline, module_route(build_dcrf_generic, dash_system_health::process));
  t.post("/api/v1/dash/search", Run::Inline, module_route(build_dcrf_generic, dash_device_search::process));
  t.post("/api/v1/dash/notification", Run::Inline, module_route(build_dcrf_generic, dash_notification::process));

  // IT tickets and students' unblock requests. Intake is pure; the other four ask the
  // local LLM server (the peers' lane), though a key/value body never reaches it: they need the
  // ticket columns and answer "no ticket_id".
  t.post("/api/v1/ai/ticket/receive", Run::Inline, module_route(build_dcrf_generic, ai_ticket_receive::process));
  t.post("/api/v1/ai/ticket/triage", Run::Peers, module_route(build_dcrf_generic, ai_ticket_triage::process));
  t.post("/api/v1/ai/ticket/resolve", Run::Peers, module_route(build_dcrf_generic, ai_ticket_resolve::process));
  t.post("/api/v1/ai/ticket/escalate", Run::Peers, module_route(build_dcrf_generic, ai_ticket_escalate::process));
  t.post("/api/v1/ai/unblock/review", Run::Peers, module_route(build_dcrf_generic, ai_unblock_review::process));

  // Network and circumvention: pure modules over captured packets and traffic. A
  // key/value body holds no packet or request columns, so over HTTP they answer their
  // "no <column>" error.
  t.post("/api/v1/circumvent/vpn", Run::Inline, module_route(build_dcrf_generic, circumvent_vpn_detect::process));
  t.post("/api/v1/circumvent/doh", Run::Inline, module_route(build_dcrf_generic, circumvent_doh_block::process));
  t.post("/api/v1/circumvent/extension", Run::Inline, module_route(build_dcrf_generic, circumvent_extension_block::process));
  t.post("/api/v1/net/dns", Run::Inline, module_route(build_dcrf_generic, net_dns_intercept::process));
  t.post("/api/v1/net/https", Run::Inline, module_route(build_dcrf_generic, net_https_inspect::process));
  t.post("/api/v1/net/traffic", Run::Inline, module_route(build_dcrf_generic, net_traffic_log::process));

  // Self-healing: the modules only propose actions (no I/O). They read health readings,
  // which a key/value body is not, so over HTTP they answer "no module_id".
  t.post("/api/v1/heal/db", Run::Inline, module_route(build_dcrf_generic, heal_db::process));
  t.post("/api/v1/heal/cache", Run::Inline, module_route(build_dcrf_generic, heal_cache::process));
  t.post("/api/v1/heal/queue", Run::Inline, module_route(build_dcrf_generic, heal_queue::process));
  t.post("/api/v1/heal/disk", Run::Inline, module_route(build_dcrf_generic, heal_disk::process));
  t.post("/api/v1/heal/dns", Run::Inline, module_route(build_dcrf_generic, heal_dns::process));

  // Domain intelligence (outbound HTTP, on the peers' lane, or the embedded store): the crawler,
  // the domain store, the hosted classifier and central sync. Paired paths share one
  // handler; the body's "action" alone chooses the operation.
  t.post("/api/v1/cruncher/crawl", Run::Peers, module_route(build_dcrf_generic, cruncher_web_crawl::process));
  const auto domain_db_route = module_route(build_dcrf_generic, domain_db::process);
  t.post("/api/v1/domain-db/lookup", Run::Blocking, domain_db_route);
  t.post("/api/v1/domain-db/store", Run::Blocking, domain_db_route);
  t.post("/api/v1/classify/openrouter", Run::Peers, module_route(build_dcrf_generic, classify_openrouter::process));
  const auto sync_route = module_route(build_dcrf_generic, central_sync::process);
  t.post("/api/v1/sync/pull", Run::Peers, sync_route);
  t.post("/api/v1/sync/push", Run::Peers, sync_route);

  // Database read-outs: the row counts of the dashboard and one domain's classification.
  t.get("/api/v1/stats", Run::Blocking, handlers::db_stats);
  t.get("/api/v1/domain/lookup/:domain", Run::Blocking, handlers::domain_lookup);

  return t;
}

}  // namespace brindlewick::routes
