// Static path resolution on arbitrary request paths below the mount, over a small tree
// whose links point out of the root. Traps when a file outside the root is served.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "http/static_files.h"

namespace brindlewick {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecret = "SECRET-OUTSIDE-THE-ROOT";

void require(bool holds) {
  if (!holds) std::abort();
}

// <tmp>/root (served) beside <tmp>/outside and <tmp>/root_twin (a sibling sharing the prefix).
std::string make_tree() {
  const fs::path base = fs::temp_directory_path() / ("brindlewick-static-fuzz-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "root" / "sub");
  fs::create_directories(base / "outside");
  fs::create_directories(base / "root_twin");
  std::ofstream(base / "root" / "a.txt") << "inside";
  std::ofstream(base / "root" / "sub" / "index.html") << "<p>inside</p>";
  std::ofstream(base / "outside" / "secret.txt") << kSecret;
  std::ofstream(base / "outside" / "index.html") << kSecret;
  std::ofstream(base / "root_twin" / "a.txt") << kSecret;
  fs::create_symlink(base / "outside" / "secret.txt", base / "root" / "link_out");
  fs::create_symlink(base / "outside", base / "root" / "dir_out");
  fs::create_symlink("../root_twin", base / "root" / "twin");
  fs::create_symlink("a.txt", base / "root" / "link_in");
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(fs::temp_directory_path() / ("brindlewick-static-fuzz-" + std::to_string(::getpid())), ignored);
  });
  return (base / "root").string();
}

}  // namespace
}  // namespace brindlewick

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlewick;
  static const http::RawHandler serve = http::static_files(make_tree());
  http::Request req;
  req.params.emplace_back(reinterpret_cast<const char*>(data), size);
  const http::Response r = serve(req);
  require(r.status == 200 || r.status == 404);
  if (r.status == 200) require(r.body.find(kSecret) == std::string::npos);
  return 0;
}
