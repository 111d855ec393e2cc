// The failure line for an outbound HTTP call that failed (a peer such as the hosted
// classifier, the central server or a crawled site), written through failure_log.
#pragma once

#include <string_view>

#include "http_client.h"

namespace brindlewick::outbound_failure {

// The failure kind as a failure line names it: "timeout", "connect", "bad URL", "read", "other".
std::string_view kind_name(http_client::FailureKind kind);

// One line: the peer, the failure kind, libcurl's message and the URL called (its first
// 200 bytes: it may come from a request body). Nothing for a Busy failure, which the
// memory budget has reported.
void report(std::string_view peer, const http_client::Failure& failure, std::string_view url);

// One line for an answer with a status outside 2xx: "status 503", what it meant, the URL.
void report_status(std::string_view peer, long status, std::string_view what, std::string_view url);

// One line for an answer that cannot be used: "bad answer", why, the URL.
void report_bad_answer(std::string_view peer, std::string_view why, std::string_view url);

}  // namespace brindlewick::outbound_failure
