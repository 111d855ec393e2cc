// The route table: literal paths, one path-parameter segment form ("/x/:name") and
// prefix mounts (the static files). Built once before the first accept, read-only after.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "http/types.h"

namespace brindlewick::http {

// Where a handler runs. Inline: on the connection's I/O thread (pure computation only).
// The others run off the I/O threads, each kind on a thread pool of its own (a lane), so
// that a flood of one kind never leaves the others without a thread: Blocking for local
// waits (the database, the embedded store, files), UrlCheck for the URL check, Peers for
// handlers that wait on outside peers (the local LLM, the hosted classifier, websites,
// the central server), which may take minutes.
enum class Run { Inline, Blocking, UrlCheck, Peers };

using Handler = std::variant<RawHandler, JsonHandler, JsonTextHandler>;

struct Route {
  Method method = Method::Get;  // Get (which also answers Head) or Post
  std::string path;             // as registered, e.g. "/api/v1/domain/lookup/:domain"
  Run run = Run::Inline;
  Handler handler;              // JsonHandler, JsonTextHandler: the JSON body extraction runs first
  bool mount = false;           // serves `path` and every path below it (GET and HEAD)
};

enum class MatchKind { Found, NotFound, WrongMethod };

struct Match {
  MatchKind kind = MatchKind::NotFound;
  const Route* route = nullptr;
  std::vector<std::string> params;  // raw ":param" segments; for a mount, the rest of the path
  std::string allow;                // for WrongMethod: the methods registered for the path
};

class RouteTable {
 public:
  // A GET route; HEAD is answered like GET without a body. A request body is discarded.
  void get(std::string path, Run run, RawHandler handler);
  // A POST route whose body goes through the JSON body extraction.
  void post(std::string path, Run run, JsonHandler handler);
  void post(std::string path, Run run, JsonTextHandler handler);
  // A mount: GET and HEAD on `prefix` and every path below it, handed the rest of the path.
  void mount(std::string prefix, Run run, RawHandler handler);

  // `path` is the request path without the query, not decoded.
  Match match(Method method, std::string_view path) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  void add(Route route);

  std::vector<Route> routes_;
  // Literal paths and parameter patterns map to indices of routes_.
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<size_t>, PathHash, std::equal_to<>> literal_;
  std::vector<size_t> patterned_;
  std::vector<size_t> mounts_;
};

Method parse_method(std::string_view text);
std::string_view method_name(Method method);

}  // namespace brindlewick::http
