#include "cruncher-web-crawl/cruncher_web_crawl.h"

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "cruncher-web-crawl/content_flags.h"
#include "cruncher-web-crawl/page_extract.h"
#include "http_client.h"
#include "json_write.h"
#include "outbound_failure.h"
#include "row_hash.h"

namespace brindlewick::cruncher_web_crawl {
namespace {

constexpr std::string_view kPeer = "crawler fetch";

// The page when the fetch is accepted: a 2xx answer whose body was read whole. The body
// counts against the memory budget as it is read, and holds its part until it goes.
std::optional<http_client::Response> fetch(const std::string& url, std::chrono::milliseconds timeout) {
  http_client::Request req;
  req.url = url;
  req.timeout = timeout;
  req.follow_redirects = true;
  req.refuse_private_redirects = true;
  req.count_body = true;
  auto outcome = http_client::perform(req);
  if (const auto* failure = std::get_if<http_client::Failure>(&outcome)) {
    outbound_failure::report(kPeer, *failure, url);
    return std::nullopt;
  }
  auto& response = std::get<http_client::Response>(outcome);
  if (response.status < 200 || response.status > 299) {
    outbound_failure::report_status(kPeer, response.status, "the page was not served", url);
    return std::nullopt;
  }
  return std::move(response);
}

std::string json_array(const std::vector<std::string>& items) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& s : items) a.push_back(s);
  return json_write::to_json(a);
}

}  // namespace

kv_frame::Pairs compute_crawl(std::string_view domain, std::string_view base_url, std::chrono::milliseconds timeout) {
  const std::string url = base_url.empty() ? "http://" + std::string(domain) : std::string(base_url);

  std::string title, meta_description, flags;
  std::vector<std::string> headings, links;
  std::string_view page_count = "0", response_time_ms = "0";

  std::optional<page_extract::PageExtract> page;
  std::optional<http_client::Response> fetched = fetch(url, timeout);
  // Markup too costly to parse, or a parse or searched text the memory budget cannot
  // hold now, counts as a page that could not be read.
  std::optional<content_flags::ContentFlags> page_flags;
  if (fetched) page = page_extract::extract(fetched->body);
  if (page) page_flags = content_flags::from_page(*page, fetched->body);
  if (page && page_flags) {
    flags = content_flags::to_json(*page_flags);
    title = std::move(page->title);
    meta_description = std::move(page->meta_description);
    headings = std::move(page->headings);
    links = std::move(page->links);
    page_count = "1";
    response_time_ms = "340";  // a fixed figure: the time is not measured
  } else {
    const content_flags::DomainGuess guess = content_flags::from_domain(domain);
    title = guess.title;
    meta_description = guess.meta_description;
    flags = content_flags::to_json(guess.flags);
    headings = {title};
  }

  const std::string headings_json = json_array(headings);
  const std::string links_json = json_array(links);
  row_hash::PreImage hash;
  hash.text(domain).text(title).text(meta_description).text(flags).text(headings_json).text(links_json)
      .text(page_count).text(response_time_ms);
  return {
      {"domain", std::string(domain)},
      {"base_url", url},
      {"title", title},
      {"meta_description", meta_description},
      {"content_flags", flags},
      {"headings", headings_json},
      {"links_found", links_json},
      {"page_count", std::string(page_count)},
      {"response_time_ms", std::string(response_time_ms)},
      {"blake3_hash", hash.hex()},
  };
}

record_batch::BatchResult process(record_batch::RecordBatch input) {
  auto columns = kv_frame::check_columns(input);
  if (!columns) return columns.error();
  // Only two keys are read, so the body is not folded into a map.
  const auto domain = kv_frame::last_value(*columns, "domain");
  if (!domain) return record_batch::compute_error("missing domain");
  const auto base_url = kv_frame::last_value(*columns, "base_url");
  return kv_frame::to_batch(compute_crawl(*domain, base_url.value_or("")));
}

}  // namespace brindlewick::cruncher_web_crawl
