#include "pages/landing.h"

#include <optional>

#include "routes.h"
#include "text.h"
#include "regular_file.h"

namespace app {

std::string landing_page_text(const std::string& path) {
  // Any failure to read the file (missing, not regular, unreadable) gives the fallback.
  auto read = regular_file::read(path, regular_file::Symlinks::Follow);
  auto* body = std::get_if<std::string>(&read);
  if (body == nullptr || !text::is_valid_utf8(*body)) return std::string(kLandingFallback);
  return std::move(*body);
}

http::Response landing_page(const http::Request&) {
  static const std::string index_path = std::string(kStaticDir) + "/index.html";
  http::Response r;
  r.status = 200;
  r.content_type = std::string(http::kHtmlType);
  r.body = landing_page_text(index_path);
  return r;
}

}  // namespace app
