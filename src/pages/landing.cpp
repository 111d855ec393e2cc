#include "pages/landing.h"

#include <memory>
#include <utility>
#include <variant>

#include "http/blocking_pool.h"
#include "memory_budget.h"
#include "regular_file.h"
#include "unicode_text.h"

namespace brindlewick::pages {
namespace {

// Room for a file that grew a little between its open and its read.
constexpr size_t kGrowth = 64 * 1024;

http::Response fallback() { return http::html_response(std::string(kLandingFallback)); }

}  // namespace

http::Response landing_page_response(const std::string& path) {
  // Any failure to read the file (missing, not regular, unreadable) gives the fallback.
  auto opened = regular_file::open(path, regular_file::Symlinks::Follow);
  auto* file = std::get_if<regular_file::File>(&opened);
  if (file == nullptr) return fallback();
  // The page is held whole until it is sent: its size is reserved before it is read.
  const size_t room = file->size() > memory_budget::kProcessCapacity ? memory_budget::kProcessCapacity + 1
                                                                     : static_cast<size_t>(file->size()) + kGrowth;
  auto held = memory_budget::reserve_for_request(room);
  if (const auto* refused = std::get_if<memory_budget::Refusal>(&held)) {
    if (*refused == memory_budget::Refusal::Busy) return http::text_response(http::kBusyStatus, http::kBusyText);
    return fallback();  // a page that could never fit is one that cannot be read
  }
  auto read = regular_file::read(*file, room);
  auto* body = std::get_if<std::string>(&read);
  if (body == nullptr || !unicode_text::is_valid_utf8(*body)) return fallback();
  http::Response r = http::html_response(std::move(*body));
  r.reserved = std::make_shared<memory_budget::Reservation>(std::move(std::get<memory_budget::Reservation>(held)));
  return r;
}

http::RawHandler landing_page(std::string index_path) {
  return [index_path = std::move(index_path)](const http::Request&) { return landing_page_response(index_path); };
}

}  // namespace brindlewick::pages
