// The site crawler: fetches one page of a site (by default "http://" and the domain)
// and reports its title, meta description, headings, links and content flags; when the
// page cannot be fetched it judges the site by its domain name alone.
#pragma once

#include <chrono>
#include <string_view>

#include "record_batch.h"
#include "kv_frame.h"

namespace brindlewick::cruncher_web_crawl {

inline constexpr std::chrono::milliseconds kFetchTimeout{5000};

record_batch::BatchResult process(record_batch::RecordBatch input);

kv_frame::Pairs compute_crawl(std::string_view domain, std::string_view base_url,
                              std::chrono::milliseconds timeout = kFetchTimeout);

}  // namespace brindlewick::cruncher_web_crawl
