// The typed request record of the URL check, read from the raw JSON body so that a
// record that does not fit is refused with a precise message: the member's name, what
// was found and where ("url: invalid type: integer `5`, expected a string at line 1
// column 8"), and a repeated `url` or `device_id` is refused. This is the one reader of
// that body: the JSON body extraction only checks its syntax, building no value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brindlewick::url_check {

// {"url": string, "device_id": string or null} or the array [url, device_id-or-null];
// other members are ignored.
struct FilterRequest {
  std::string url;
  std::optional<std::string> device_id;  // absent or null: nothing
};

struct FilterRequestError {
  enum class Kind {
    Data,    // valid JSON of the wrong shape: status 422
    Syntax,  // an array with more than two elements: status 400
  };
  Kind kind = Kind::Data;
  std::string message;  // ends " at line L column C"
};

// `body` is a request body that has already passed the JSON check (json_read::check);
// bytes after the first value are ignored.
std::variant<FilterRequest, FilterRequestError> read_filter_request(std::string_view body);

}  // namespace brindlewick::url_check
