// The server's view of one request and one answer, shared by HTTP/1 and HTTP/2 and by
// every handler. Handlers never see the transport.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/file_body.h"
#include "memory_budget.h"

namespace brindlewick::http {

enum class Method { Get, Head, Post, Put, Delete, Patch, Options, Other };

struct Request {
  Method method = Method::Get;
  std::string method_text;  // as received
  std::string target;       // path and query as received
  std::string path;         // target up to '?', not decoded
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case
  std::string body;
  // What the body holds of the process-wide memory budget: the transport covers each
  // piece before it keeps it (hold_body), so a body being read counts like any other
  // request memory. Shared so that a Request stays copyable; made on the first piece.
  std::shared_ptr<memory_budget::GrowingReservation> body_held;
  std::vector<std::string> params;  // raw (still percent-encoded) ":param" segments, in order

  // First header of this (lower-case) name.
  std::optional<std::string_view> header(std::string_view name) const;

  // Makes body_held cover `bytes` of body in all; a refusal leaves it as it was.
  std::optional<memory_budget::Refusal> hold_body(size_t bytes);
};

struct Response {
  int status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  // What the body holds of the process-wide memory budget (memory_budget), if anything;
  // the transport keeps it until the body is freed.
  std::shared_ptr<const void> reserved = nullptr;
  // Set instead of `body` for an answer sent from a file in pieces as the client takes
  // them (static files), so that a file costs a piece in memory, not its size.
  std::shared_ptr<const FileBody> file = nullptr;
};

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// A JSON answer written with the program's writer.
Response json_response(const nlohmann::json& value, int status = 200);
// The error body {"error": text} with status 200 unless said otherwise.
Response error_response(std::string_view text, int status = 200);
Response text_response(int status, std::string body);
// A 200 HTML page.
Response html_response(std::string body);

// A handler that gets the whole request (pages, GET endpoints).
using RawHandler = std::function<Response(const Request&)>;
// A handler that gets the request body already read as one JSON value (after the
// Content-Type, size and parse checks of the JSON body extraction).
using JsonHandler = std::function<Response(const Request&, const nlohmann::json&)>;
// A handler that reads its JSON body itself from Request::body, after the same checks,
// the parse check included, but without a value being built: for a reader whose answers
// name positions in the raw text.
struct JsonTextHandler {
  std::function<Response(const Request&)> run;
};

}  // namespace brindlewick::http
