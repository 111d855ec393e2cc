#include "http_client.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include <sys/socket.h>

#include <curl/curl.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include "redirect_guard.h"
#include "unicode_text.h"

namespace brindlewick::http_client {
namespace {

constexpr long kMaxRedirects = 10;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct ConverterDeleter {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

struct BodySink {
  size_t max_bytes = kDefaultMaxBody;
  std::string data;
  bool too_large = false;
  // Set when the body counts against the memory budget; the refusal that ended the read.
  memory_budget::GrowingReservation* hold = nullptr;
  std::optional<memory_budget::Refusal> refused;
};

size_t on_body(char* ptr, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (n > sink->max_bytes - sink->data.size()) {
    sink->too_large = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  const size_t need = sink->data.size() + n;
  if (sink->hold != nullptr && need > sink->data.capacity()) {
    // The buffer grows here, by doubling as append would, so that what it holds is
    // what is counted.
    const size_t doubled = std::min(sink->max_bytes, 2 * sink->data.capacity());
    const size_t capacity = std::max(need, doubled);
    if (auto why = sink->hold->cover(capacity)) {
      sink->refused = why;
      return 0;
    }
    sink->data.reserve(capacity);
  }
  sink->data.append(ptr, n);
  return n;
}

// Notes the end of a final (non-1xx) header block, so that a later failure is known to
// lie in the body.
struct HeaderWatch {
  CURL* handle = nullptr;
  bool final_headers_done = false;
};

size_t on_header(char* ptr, size_t size, size_t count, void* user) {
  auto* watch = static_cast<HeaderWatch*>(user);
  const size_t n = size * count;
  const std::string_view line(ptr, n);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    if (curl_easy_getinfo(watch->handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status >= 200)
      watch->final_headers_done = true;
  }
  return n;
}

// libcurl is C: an exception must not unwind through it. One thrown in a write or header
// callback (out of memory) stops that transfer instead.
template <size_t (*Callback)(char*, size_t, size_t, void*)>
size_t without_throwing(char* ptr, size_t size, size_t count, void* user) noexcept {
  try {
    return Callback(ptr, size, count, user);
  } catch (...) {
    return CURL_WRITEFUNC_ERROR;
  }
}

// Checks each address before libcurl connects to it, redirects included.
struct SocketGuard {
  CURL* handle = nullptr;
  redirect_guard::State state;
  bool refused = false;
};

curl_socket_t open_checked_socket(void* user, curlsocktype, curl_sockaddr* address) noexcept {
  auto* guard = static_cast<SocketGuard*>(user);
  long redirects = 0;
  // Unknown hop: judged as a redirect, the stricter reading.
  if (curl_easy_getinfo(guard->handle, CURLINFO_REDIRECT_COUNT, &redirects) != CURLE_OK) redirects = 1;
  if (!redirect_guard::admit(guard->state, redirects > 0, &address->addr, address->addrlen)) {
    guard->refused = true;
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype, address->protocol);
}

// Returning non-zero makes libcurl stop with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  const auto* cancelled = static_cast<const std::atomic<bool>*>(user);
  return cancelled->load(std::memory_order_relaxed) ? 1 : 0;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The charset parameter of a Content-Type, without quotes; empty when there is none.
std::string charset_of(std::string_view content_type) {
  size_t pos = 0;
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    ++pos;
    while (pos < content_type.size() && (content_type[pos] == ' ' || content_type[pos] == '\t')) ++pos;
    const std::string_view rest = content_type.substr(pos);
    if (rest.size() >= 8 && unicode_text::iequals(rest.substr(0, 8), "charset=")) {
      std::string_view value = rest.substr(8);
      value = value.substr(0, value.find(';'));
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return {};
}

// Counts the conversion's buffers, when the body counts, beside the body itself. The
// buffers live until the body is converted; the hold keeps their size until the body goes.
struct DecodeHold {
  memory_budget::GrowingReservation* hold = nullptr;
  size_t body_bytes = 0;  // what the hold covers for the body
  std::optional<memory_budget::Refusal> refused;

  bool cover(size_t extra) {
    if (hold == nullptr || refused) return !refused;
    refused = hold->cover(body_bytes + extra);
    return !refused;
  }
};

// UTF-8 with every invalid sequence replaced by U+FFFD; valid text is returned as is.
std::string utf8_lossy(std::string bytes, DecodeHold& hold) {
  if (bytes.empty()) return bytes;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0, substitutions = 0;
  u_strFromUTF8WithSub(nullptr, 0, &length, bytes.data(), static_cast<int32_t>(bytes.size()), 0xFFFD,
                       &substitutions, &status);
  if (substitutions == 0) return bytes;
  if (!hold.cover(5 * static_cast<size_t>(length))) return {};  // the units and the UTF-8 out
  std::u16string units(static_cast<size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(units.data(), length, &length, bytes.data(), static_cast<int32_t>(bytes.size()), 0xFFFD,
                       &substitutions, &status);
  if (U_FAILURE(status)) return bytes;
  std::string out(static_cast<size_t>(length) * 3, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, units.data(), length, &status);
  if (U_FAILURE(status)) return bytes;
  out.resize(static_cast<size_t>(out_len));
  return out;
}

// Labels that browsers read as windows-1252 (a superset that decodes every byte).
bool is_latin1_label(std::string_view label) {
  for (std::string_view l : {"iso-8859-1", "iso8859-1", "latin1", "l1", "us-ascii", "ascii", "windows-1252",
                             "cp1252", "iso_8859-1", "x-cp1252"})
    if (unicode_text::iequals(label, l)) return true;
  return false;
}

// The body in the named charset, as UTF-8. An unknown label reads as UTF-8. Empty when
// the hold refused the conversion's buffers (hold.refused tells).
std::string decode_body(std::string bytes, std::string_view content_type, DecodeHold& hold) {
  const std::string label = charset_of(content_type);
  if (label.empty() || unicode_text::iequals(label, "utf-8") || unicode_text::iequals(label, "utf8"))
    return utf8_lossy(std::move(bytes), hold);
  const std::string icu_name = is_latin1_label(label) ? "windows-1252" : label;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterDeleter> conv(ucnv_open(icu_name.c_str(), &status));
  if (U_FAILURE(status) || !conv) return utf8_lossy(std::move(bytes), hold);
  // Undecodable bytes become U+FFFD (ICU's default substitution).
  const size_t unit_count = bytes.size() * 2 + 16;
  if (!hold.cover(2 * unit_count)) return {};
  std::u16string units(unit_count, u'\0');
  status = U_ZERO_ERROR;
  const int32_t n = ucnv_toUChars(conv.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                                  static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return utf8_lossy(std::move(bytes), hold);
  if (!hold.cover(2 * unit_count + 3 * static_cast<size_t>(n))) return {};
  std::string out(static_cast<size_t>(n) * 3, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &out_len, units.data(), n, 0xFFFD, nullptr,
                     &status);
  if (U_FAILURE(status)) return utf8_lossy(std::move(bytes), hold);
  out.resize(static_cast<size_t>(out_len));
  return out;
}

Failure fail(FailureKind kind, std::string message) { return Failure{kind, std::move(message)}; }

// A body the memory budget refused: busy now (the budget has said so), or larger than
// the whole budget.
Failure refused_body(memory_budget::Refusal why) {
  if (why == memory_budget::Refusal::Busy) return fail(FailureKind::Busy, "no memory to read the body now");
  return fail(FailureKind::Read, "body larger than the memory budget");
}

FailureKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return FailureKind::Connect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return FailureKind::BadUrl;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WRITE_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_FILESIZE_EXCEEDED:
      return FailureKind::Read;
    case CURLE_ABORTED_BY_CALLBACK:
      return FailureKind::Cancelled;
    default:
      return FailureKind::Other;
  }
}

// A line break would smuggle headers into the request; a NUL would cut the line short.
bool unsafe_in_header(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

namespace {
// What curl_global_init gave; read only after global_init() has returned.
CURLcode global_init_result = CURLE_OK;
}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { global_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

Outcome perform_from(const Request& request, redirect_guard::State redirect_state) {
  global_init();
  if (global_init_result != CURLE_OK)
    return fail(FailureKind::Other, std::string("libcurl did not start: ") + curl_easy_strerror(global_init_result));
  if (request.cancelled != nullptr && request.cancelled->load(std::memory_order_relaxed))
    return fail(FailureKind::Cancelled, "the client has gone");

  // libcurl reads the URL as a C string: a NUL would cut it short and the request would
  // go to a shorter URL than the one given.
  if (request.url.find('\0') != std::string::npos) return fail(FailureKind::BadUrl, "NUL in the URL");
  // Parse the URL ourselves, without scheme guessing: "example.org" is not a URL here.
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return fail(FailureKind::Other, "out of memory");
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0); rc != CURLUE_OK)
    return fail(FailureKind::BadUrl, curl_url_strerror(rc));
  std::string scheme;
  {
    char* s = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &s, 0) != CURLUE_OK || s == nullptr)
      return fail(FailureKind::BadUrl, "no scheme");
    scheme = s;
    curl_free(s);
  }
  if (!unicode_text::iequals(scheme, "http") && !unicode_text::iequals(scheme, "https"))
    return fail(FailureKind::BadUrl, "unsupported scheme: " + scheme);

  for (const auto& [name, value] : request.headers)
    if (unsafe_in_header(name) || unsafe_in_header(value))
      return fail(FailureKind::Other, "line break or NUL in a header");
  if (request.bearer_token && unsafe_in_header(*request.bearer_token))
    return fail(FailureKind::Other, "line break or NUL in the bearer token");

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(FailureKind::Other, "could not create a client");
  CURL* h = easy.get();

  BodySink sink;
  sink.max_bytes = request.max_body_bytes;
  memory_budget::GrowingReservation body_hold;
  if (request.count_body) sink.hold = &body_hold;
  char error_text[CURL_ERROR_SIZE] = {};
  // A transfer runs only with every option set: one libcurl refused (unknown to this
  // build, out of memory) fails the call before anything is sent.
  CURLcode option_rc = CURLE_OK;
  CURLoption failed_option{};
  auto set = [h, &option_rc, &failed_option](CURLoption option, auto value) {
    if (option_rc != CURLE_OK) return;
    option_rc = curl_easy_setopt(h, option, value);
    if (option_rc != CURLE_OK) failed_option = option;
  };
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_CURLU, url.get());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_WRITEFUNCTION, without_throwing<on_body>);
  set(CURLOPT_WRITEDATA, &sink);
  HeaderWatch watch{h};
  set(CURLOPT_HEADERFUNCTION, without_throwing<on_header>);
  set(CURLOPT_HEADERDATA, &watch);
  SocketGuard socket_guard{h, redirect_state};
  if (request.refuse_private_redirects) {
    set(CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
    set(CURLOPT_OPENSOCKETDATA, &socket_guard);
  }
  if (request.cancelled != nullptr) {
    set(CURLOPT_XFERINFOFUNCTION, on_progress);
    set(CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancelled));
    set(CURLOPT_NOPROGRESS, 0L);
  }

  // libcurl reads only the lower-case http_proxy (a CGI safeguard); this program is no
  // CGI script, so HTTP_PROXY counts as well. NO_PROXY is still applied by libcurl.
  if (unicode_text::iequals(scheme, "http") && !env("http_proxy")) {
    if (auto upper = env("HTTP_PROXY")) set(CURLOPT_PROXY, upper->c_str());
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  bool header_lost = false;  // out of memory: the request would go without it
  auto add_header = [&headers, &header_lost](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    } else {
      header_lost = true;
    }
  };
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);

  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
    add_header("Expect:");  // no 100-continue round trip for large bodies
  } else {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_POSTFIELDS, request.body.data());
      add_header("Expect:");
    }
  }
  if (headers) set(CURLOPT_HTTPHEADER, headers.get());
  if (request.bearer_token) {
    set(CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
    set(CURLOPT_XOAUTH2_BEARER, request.bearer_token->c_str());
  }

  if (header_lost) return fail(FailureKind::Other, "out of memory for the request headers");
  if (option_rc != CURLE_OK) {
    const curl_easyoption* known = curl_easy_option_by_id(failed_option);
    return fail(FailureKind::Other, std::string("could not set option ") + (known ? known->name : "?") + ": " +
                                        curl_easy_strerror(option_rc));
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    Failure failure;
    if (sink.too_large) {
      failure = fail(FailureKind::Read, "body over " + std::to_string(request.max_body_bytes) + " bytes");
    } else if (sink.refused) {
      failure = refused_body(*sink.refused);
    } else if (socket_guard.refused) {
      failure = fail(FailureKind::Connect, "redirect from a public to a private address refused");
    } else {
      std::string message = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
      failure = fail(kind_of(rc), std::move(message));
    }
    failure.headers_received = watch.final_headers_done;
    return failure;
  }

  Response response;
  if (CURLcode info_rc = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status); info_rc != CURLE_OK)
    return fail(FailureKind::Other, std::string("no status: ") + curl_easy_strerror(info_rc));
  const char* ct = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct != nullptr) response.content_type = ct;
  DecodeHold decode_hold;
  decode_hold.hold = sink.hold;
  decode_hold.body_bytes = body_hold.bytes();
  response.body = decode_body(std::move(sink.data), response.content_type, decode_hold);
  if (decode_hold.refused) {
    Failure failure = refused_body(*decode_hold.refused);
    failure.headers_received = true;
    return failure;
  }
  response.body_hold = std::move(body_hold);
  return response;
}

}  // namespace

Outcome perform(const Request& request) { return perform_from(request, {}); }

Outcome perform_after_public_first_hop(const Request& request) {
  return perform_from(request, {.first_hop_public = true});
}

}  // namespace brindlewick::http_client
