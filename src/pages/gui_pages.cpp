#include "pages/gui_pages.h"

#include "batch_json.h"
#include "gui-dashboard/gui_dashboard.h"
#include "gui-traffic-monitor/gui_traffic_monitor.h"
#include "html_escape.h"

namespace brindlewick::pages {

namespace {

// What the page routes hand their modules; the request itself is not read.
record_batch::BatchResult fixed_page_input() {
  static const nlohmann::json body = nlohmann::json::array({{{"key", "test"}, {"value", "brindlewick"}}});
  return batch_json::build_dcrf_generic(body);
}

record_batch::BatchResult run_page_module(record_batch::BatchResult (*process)(record_batch::RecordBatch)) {
  record_batch::BatchResult input = fixed_page_input();
  if (!input) return input;
  return process(std::move(*input));
}

}  // namespace

std::string page_or_error_page(const record_batch::BatchResult& result, std::string_view heading) {
  if (result) {
    const record_batch::RecordBatch& batch = *result;
    const auto* content = batch.column_by_name("content");
    const auto* text = content != nullptr ? content->as<record_batch::StringColumn>() : nullptr;
    if (text != nullptr && batch.num_rows() > 0) return std::string(text->value(0));
  }
  std::string page = "<html><body><h1>";
  page.append(heading);
  page.append("</h1><p>Error: ");
  // A module's error text may quote input; the page shows it as text. A result without
  // a page (which the page modules never give) reads like a missing column.
  html_escape::append_escaped(page, result ? record_batch::ComputeError{"no content"}.display() : result.error().display());
  page.append("</p></body></html>");
  return page;
}

http::Response gui_dash(const http::Request&) {
  return http::html_response(page_or_error_page(run_page_module(gui_dashboard::process), "Brindlewick"));
}

http::Response gui_traffic(const http::Request&) {
  return http::html_response(page_or_error_page(run_page_module(gui_traffic_monitor::process), "Traffic Monitor"));
}

}  // namespace brindlewick::pages
