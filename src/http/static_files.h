// The static-file service of one directory: GET and HEAD, a directory serves its
// index.html, nothing outside the directory is ever served ("..", encoded slashes, NUL,
// symlinks that leave it): such paths are 404. A file found is answered open
// (Response::file), for the transport to send in pieces.
#pragma once

#include <string>

#include "http/types.h"

namespace brindlewick::http {

// A mount handler; it reads Request::params[0], the path below the mount point.
RawHandler static_files(std::string root_dir);

}  // namespace brindlewick::http
