// HTTP/1.0 and HTTP/1.1 on Beast. The request head is read first, with no body limit,
// so that the route, the Content-Type and the announced length are judged before any
// body byte is read (and before "100 Continue" is sent); the body is then read with the
// route's limit, which also covers chunked bodies.
#include <array>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/connection.h"
#include "http/json_body.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr uint32_t kHeaderLimit = 64 * 1024;
// After an answer sent before its request body was read, the connection closes; the
// rest of the body is read and dropped for a while first, so that the peer gets the
// answer instead of a reset.
constexpr uint64_t kDrainLimit = 64ull * 1024 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr uint64_t kKeepAfterReject = 16ull * 1024 * 1024;

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

class Http1Connection : public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(tcp::socket socket, std::string_view initial, const ServerContext& ctx)
      : socket_(std::move(socket)), ctx_(ctx) {
    auto space = buffer_.prepare(initial.size());
    asio::buffer_copy(space, asio::buffer(initial.data(), initial.size()));
    buffer_.commit(initial.size());
  }

  void read_head() {
    req_ = Request{};
    plan_ = Plan{};
    is_head_ = false;
    head_.emplace();
    head_->header_limit(kHeaderLimit);
    head_->body_limit(boost::none);
    bhttp::async_read_header(socket_, buffer_, *head_, [self = shared_from_this()](error_code ec, size_t) {
      self->on_head(ec);
    });
  }

 private:
  void on_head(error_code ec) {
    if (ec) {
      if (ec == bhttp::error::header_limit) return send(Response{431, {}, {}, {}}, true);
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
        return close();
      }
      return send(Response{400, {}, {}, {}}, true);
    }
    const auto& msg = head_->get();
    version_ = msg.version();
    keep_alive_ = msg.keep_alive();
    req_.method_text = std::string(msg.method_string());
    req_.method = parse_method(req_.method_text);
    is_head_ = req_.method == Method::Head;
    req_.target = std::string(msg.target());
    req_.path = req_.target.substr(0, req_.target.find('?'));
    for (const auto& f : msg) req_.headers.emplace_back(lower(f.name_string()), std::string(f.value()));

    std::optional<uint64_t> length;
    if (auto cl = head_->content_length()) length = *cl;
    plan_ = plan_request(ctx_.table, req_, length);
    bool body_pending = !head_->is_done();
    // An HTTP/1.0 client knows no interim answers: its expectation is ignored.
    bool expects_continue = version_ >= 11 && iequals(msg[bhttp::field::expect], "100-continue");
    if (plan_.answer) {
      // A small announced body is read and dropped to keep the connection; otherwise
      // (large, chunked, or held back for "100 Continue") the connection closes.
      if (body_pending && length && *length <= kKeepAfterReject && !expects_continue) {
        discard_.emplace(std::move(*head_));
        discard_->body_limit(boost::none);
        return discard_body();
      }
      return send(std::move(*plan_.answer), body_pending);
    }
    if (!body_pending) return execute();

    if (expects_continue) {
      continue_ = bhttp::response<bhttp::empty_body>(bhttp::status::continue_, version_);
      return bhttp::async_write(socket_, continue_, [self = shared_from_this()](error_code ec, size_t) {
        if (ec) return self->close();
        self->read_body();
      });
    }
    read_body();
  }

  void read_body() {
    if (plan_.body == BodyUse::Keep) {
      body_.emplace(std::move(*head_));
      body_->body_limit(plan_.body_limit);
      bhttp::async_read(socket_, buffer_, *body_, [self = shared_from_this()](error_code ec, size_t) {
        self->on_body(ec);
      });
      return;
    }
    discard_.emplace(std::move(*head_));
    discard_->body_limit(boost::none);
    discard_body();
  }

  void on_body(error_code ec) {
    if (ec == bhttp::error::body_limit) return send(body_too_large(), true);
    if (ec) return send(unreadable_body_response(ec.message()), true);
    req_.body = std::move(body_->get().body());
    body_.reset();
    execute();
  }

  // A body nobody reads (GET with a body, a rejected request): read and dropped, never held.
  void discard_body() {
    auto& b = discard_->get().body();
    b.data = scratch_.data();
    b.size = scratch_.size();
    bhttp::async_read(socket_, buffer_, *discard_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return self->close();
      if (self->discard_->is_done()) {
        self->discard_.reset();
        if (self->plan_.answer) return self->send(std::move(*self->plan_.answer), false);
        return self->execute();
      }
      self->discard_body();
    });
  }

  void execute() {
    const Route& route = *plan_.route;
    if (route.run == Run::Inline) {
      auto res = run_route_guarded(route, req_);
      if (!res) return close();
      return send(std::move(*res), false);
    }
    // Nothing else touches this connection until the answer is posted back.
    ctx_.pool.submit([self = shared_from_this(), &route] {
      auto res = run_route_guarded(route, self->req_);
      asio::post(self->socket_.get_executor(), [self, res = std::move(res)]() mutable {
        if (!res) return self->close();
        self->send(std::move(*res), false);
      });
    });
  }

  void send(Response r, bool close_after) {
    bool keep = keep_alive_ && !close_after;
    res_ = {};
    res_.version(version_);
    res_.result(static_cast<unsigned>(r.status));
    if (!r.content_type.empty()) res_.set(bhttp::field::content_type, r.content_type);
    for (const auto& [name, value] : r.headers) res_.insert(name, value);
    if (is_head_) {
      res_.content_length(r.body.size());  // the length a GET would get, without the body
    } else {
      res_.body() = std::move(r.body);
      res_.prepare_payload();
    }
    res_.keep_alive(keep);
    bhttp::async_write(socket_, res_, [self = shared_from_this(), keep](error_code ec, size_t) {
      if (ec) return self->close();
      if (!keep) return self->finish();
      self->read_head();
    });
  }

  // Half-close, then read and drop what the peer still sends, for a bounded time.
  void finish() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    drain_timer_.emplace(socket_.get_executor(), kDrainTime);
    drain_timer_->async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->close();
    });
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kDrainLimit) return self->close();
      self->drain();
    });
  }

  void close() {
    error_code ec;
    if (drain_timer_) drain_timer_->cancel();
    socket_.close(ec);
  }

  tcp::socket socket_;
  const ServerContext& ctx_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> head_;
  std::optional<bhttp::request_parser<bhttp::string_body>> body_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> discard_;
  bhttp::response<bhttp::empty_body> continue_;
  bhttp::response<bhttp::string_body> res_;
  std::optional<asio::steady_timer> drain_timer_;
  std::array<char, 16384> scratch_;
  Request req_;
  Plan plan_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool is_head_ = false;
  uint64_t drained_ = 0;
};

}  // namespace

void start_http1(tcp::socket socket, std::string_view initial, const ServerContext& ctx) {
  std::make_shared<Http1Connection>(std::move(socket), initial, ctx)->read_head();
}

}  // namespace http
