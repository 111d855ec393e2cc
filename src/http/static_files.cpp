#include "http/static_files.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "percent_decode.h"
#include "regular_file.h"

namespace brindlewick::http {
namespace {

// The path below the mount as a relative path of plain names, or nothing when a segment
// could step outside the directory or smuggle a separator.
std::optional<std::string> safe_relative(std::string_view rest) {
  std::string rel;
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t end = rest.find('/', pos);
    if (end == std::string_view::npos) end = rest.size();
    auto seg = percent_decode::decode_strict(rest.substr(pos, end - pos));
    if (!seg) return std::nullopt;
    if (*seg == "..") return std::nullopt;
    if (seg->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return std::nullopt;
    if (!seg->empty() && *seg != ".") {
      if (!rel.empty()) rel += '/';
      rel += *seg;
    }
    pos = end + 1;
  }
  return rel;
}

std::optional<std::string> real_path(const std::string& p) {
  std::array<char, PATH_MAX> buf;
  if (::realpath(p.c_str(), buf.data()) == nullptr) return std::nullopt;
  return std::string(buf.data());
}

bool inside(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},           {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                  {".webp", "image/webp"},
      {".ico", "image/x-icon"},               {".woff", "font/woff"},
      {".woff2", "font/woff2"},               {".wasm", "application/wasm"},
  };
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto ext = name.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (ext.size() != e.size()) continue;
      bool same = true;
      for (size_t i = 0; i < e.size() && same; ++i) {
        char c = ext[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        same = c == e[i];
      }
      if (same) return type;
    }
  }
  return "application/octet-stream";
}

Response not_found() { return Response{404, {}, {}, {}}; }

// The file is there but cannot be read now (out of descriptors or memory, an I/O
// error): not the client's fault, and "not found" would be a lie.
Response unavailable() { return text_response(503, "The file cannot be read at the moment"); }

// Only a name that does not exist is "not found"; every other failure is ours.
Response failure_for(int error) {
  return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP ? not_found()
                                                                                          : unavailable();
}

// A regular file at `path`, which must resolve to a place inside `root`: opened here,
// then sent in pieces by the transport as the client takes them.
Response open_file(const std::string& path, const std::string& root) {
  auto real = real_path(path);
  if (!real) return failure_for(errno);
  if (!inside(*real, root)) return not_found();
  // A FIFO or device is refused as not regular without waiting for a writer; no link
  // is followed after the containment check.
  auto opened = regular_file::open(*real, regular_file::Symlinks::Refuse);
  if (const auto* failure = std::get_if<regular_file::Failure>(&opened)) {
    switch (failure->step) {
      case regular_file::Failure::Step::Open: return failure_for(failure->error);
      case regular_file::Failure::Step::NotRegular: return not_found();
      case regular_file::Failure::Step::Stat:
      case regular_file::Failure::Step::Read: return unavailable();
    }
  }
  auto& file = std::get<regular_file::File>(opened);
  Response r;
  r.status = 200;
  r.content_type = std::string(content_type_for(*real));
  const uint64_t size = file.size();
  r.file = std::make_shared<const FileBody>(file.release(), size);
  return r;
}

}  // namespace

RawHandler static_files(std::string root_dir) {
  return [root_dir = std::move(root_dir)](const Request& req) -> Response {
    std::string_view rest = req.params.empty() ? std::string_view() : std::string_view(req.params[0]);
    auto rel = safe_relative(rest);
    if (!rel) return not_found();
    // The directory may be replaced while we run, so it is resolved per request.
    auto root = real_path(root_dir);
    if (!root) return failure_for(errno);
    std::string path = *root;
    if (!rel->empty()) path += "/" + *rel;

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return failure_for(errno);
    if (S_ISDIR(st.st_mode)) path += "/index.html";
    return open_file(path, *root);
  };
}

}  // namespace brindlewick::http
