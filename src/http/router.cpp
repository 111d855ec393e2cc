/*
 * Stores routes and finds the one that answers a method and path. Each route goes into one vector,
 * and its index into one of three groups: literal paths, patterns or mounts. A lookup tries the
 * groups in that order and stops at the first one that knows the path, even if only for another
 * method.
 */
#include "http/router.h"

#include <utility>

namespace brindlewick::http {
namespace {

// A registered pattern's last segment starts with ':' (one non-empty raw segment).
bool is_pattern(std::string_view path) {
  auto slash = path.rfind('/');
  return slash != std::string_view::npos && slash + 1 < path.size() && path[slash + 1] == ':';
}

// The pattern "/a/b/:p" matches "/a/b/x" with x a non-empty segment without '/'.
bool match_pattern(std::string_view pattern, std::string_view path, std::string& param) {
  // For "/a/b/:p" the prefix is "/a/b/", 5 bytes, so a path needs at least 6: "/a/b/" itself fails
  // because its parameter would be empty.
  auto prefix = pattern.substr(0, pattern.rfind('/') + 1);
  if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) return false;
  auto rest = path.substr(prefix.size());
  if (rest.find('/') != std::string_view::npos) return false;
  param.assign(rest);
  return true;
}

bool allows(const Route& r, Method m) {
  if (r.method == m) return true;
  return r.method == Method::Get && m == Method::Head;
}

void append_allow(std::string& allow, const Route& r) {
  if (!allow.empty()) allow += ',';
  allow += r.method == Method::Get ? "GET,HEAD" : method_name(r.method);
}

}  // namespace

void RouteTable::add(Route route) {
  // Taken before the push, so it is the new route's position. Indices stay valid when the vector
  // grows, which pointers would not.
  size_t index = routes_.size();
  if (route.mount) {
    mounts_.push_back(index);
  } else if (is_pattern(route.path)) {
    patterned_.push_back(index);
  } else {
    literal_[route.path].push_back(index);
  }
  routes_.push_back(std::move(route));
}

void RouteTable::get(std::string path, Run run, RawHandler handler) {
  add(Route{Method::Get, std::move(path), run, std::move(handler), false});
}

void RouteTable::post(std::string path, Run run, JsonHandler handler) {
  add(Route{Method::Post, std::move(path), run, std::move(handler), false});
}

void RouteTable::post(std::string path, Run run, JsonTextHandler handler) {
  add(Route{Method::Post, std::move(path), run, std::move(handler), false});
}

void RouteTable::mount(std::string prefix, Run run, RawHandler handler) {
  add(Route{Method::Get, std::move(prefix), run, std::move(handler), true});
}

Match RouteTable::match(Method method, std::string_view path) const {
  Match m;
  // The first route that allows the method wins. Later ones only extend the allow list, so GET and
  // POST on one path give "GET,HEAD,POST".
  auto pick = [&](size_t i) {
    const Route& r = routes_[i];
    if (allows(r, method)) {
      if (m.kind != MatchKind::Found) {
        m.kind = MatchKind::Found;
        // Points into routes_, so adding a route afterwards may leave it dangling.
        m.route = &r;
      }
    } else if (m.kind != MatchKind::Found) {
      m.kind = MatchKind::WrongMethod;
    }
    append_allow(m.allow, r);
  };

  if (auto it = literal_.find(path); it != literal_.end()) {
    for (size_t i : it->second) pick(i);
  }
  if (m.kind == MatchKind::NotFound) {
    std::string param;
    for (size_t i : patterned_) {
      if (match_pattern(routes_[i].path, path, param)) {
        pick(i);
        // Patterns matching the same path share its prefix and so yield the same param; the empty
        // check stops a second push.
        if (m.kind == MatchKind::Found && m.params.empty()) m.params.push_back(param);
      }
    }
  }
  if (m.kind == MatchKind::NotFound) {
    for (size_t i : mounts_) {
      std::string_view prefix = routes_[i].path;
      if (path.substr(0, prefix.size()) != prefix) continue;
      auto rest = path.substr(prefix.size());
      if (!rest.empty() && rest.front() != '/') continue;  // "/staticfoo" is not below "/static"
      pick(i);
      // Keeps the leading slash: "/static/a.css" under "/static" gives "/a.css", and "/static"
      // itself gives an empty string.
      if (m.kind == MatchKind::Found) m.params.emplace_back(rest);
      // The earliest registered mount wins, even over a longer prefix added later.
      break;
    }
  }
  if (m.kind == MatchKind::Found) m.allow.clear();
  return m;
}

Method parse_method(std::string_view text) {
  // Case matters: "get" becomes Other, which no registered route allows.
  if (text == "GET") return Method::Get;
  if (text == "POST") return Method::Post;
  if (text == "HEAD") return Method::Head;
  if (text == "PUT") return Method::Put;
  if (text == "DELETE") return Method::Delete;
  if (text == "PATCH") return Method::Patch;
  if (text == "OPTIONS") return Method::Options;
  return Method::Other;
}

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
    case Method::Patch: return "PATCH";
    case Method::Options: return "OPTIONS";
    case Method::Other: break;
  }
  return "";
}

}  // namespace brindlewick::http
