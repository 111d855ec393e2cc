/*
 * Words the failures of outbound HTTP calls and passes them to failure_log::report as a peer, a
 * short kind and a detail text. The three report functions differ in where the kind comes from:
 * the failure's enumerator, the status number or a fixed phrase. All of them build the detail
 * through with_url, so the URL is cut in the same way everywhere.
 */
#include "outbound_failure.h"

#include <string>

#include "failure_log.h"

namespace brindlewick::outbound_failure {

namespace {

constexpr size_t kUrlShown = 200;

std::string with_url(std::string_view message, std::string_view url) {
  std::string text(message);
  if (!url.empty()) {
    text += " (";
    text += url.substr(0, kUrlShown);
    // A URL of exactly 200 bytes is shown whole; one of 201 loses its last byte and gains the
    // dots. The cut counts bytes, so it can split a multi-byte character.
    if (url.size() > kUrlShown) text += "...";
    text += ")";
  }
  return text;
}

}  // namespace

std::string_view kind_name(http_client::FailureKind kind) {
  switch (kind) {
    case http_client::FailureKind::Timeout:
      return "timeout";
    case http_client::FailureKind::Connect:
      return "connect";
    case http_client::FailureKind::BadUrl:
      return "bad URL";
    case http_client::FailureKind::Read:
      return "read";
    case http_client::FailureKind::Cancelled:
      return "cancelled";
    case http_client::FailureKind::Busy:
      return "busy";
    case http_client::FailureKind::Other:
      // Shares the return below with values outside the enumerators.
      break;
  }
  return "other";
}

void report(std::string_view peer, const http_client::Failure& failure, std::string_view url) {
  if (failure.kind == http_client::FailureKind::Busy) return;  // the memory budget has reported it
  failure_log::report(peer, kind_name(failure.kind), with_url(failure.message, url));
}

void report_status(std::string_view peer, long status, std::string_view what, std::string_view url) {
  failure_log::report(peer, "status " + std::to_string(status), with_url(what, url));
}

void report_bad_answer(std::string_view peer, std::string_view why, std::string_view url) {
  failure_log::report(peer, "bad answer", with_url(why, url));
}

}  // namespace brindlewick::outbound_failure
