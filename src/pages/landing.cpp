#include "pages/landing.h"

#include <optional>
#include <utility>

#include "unicode_text.h"
#include "regular_file.h"

namespace brindlewick::pages {

std::string landing_page_text(const std::string& path) {
  // Any failure to read the file (missing, not regular, unreadable) gives the fallback.
  auto read = regular_file::read(path, regular_file::Symlinks::Follow);
  auto* body = std::get_if<std::string>(&read);
  if (body == nullptr || !unicode_text::is_valid_utf8(*body)) return std::string(kLandingFallback);
  return std::move(*body);
}

http::RawHandler landing_page(std::string index_path) {
  return [index_path = std::move(index_path)](const http::Request&) {
    http::Response r;
    r.status = 200;
    r.content_type = std::string(http::kHtmlType);
    r.body = landing_page_text(index_path);
    return r;
  };
}

}  // namespace brindlewick::pages
