// HTTP/1.0 and HTTP/1.1 on Beast. The request head is read first, with no body limit,
// so that the route, the Content-Type and the announced length are judged before any
// body byte is read (and before "100 Continue" is sent); the body is then read with the
// route's limit, which also covers chunked bodies.
//
// Every wait on the client has a time limit (see limits.h): the head must arrive within
// its limit, a kept-alive connection may wait only so long for its next request, and a
// body or an answer that makes no progress ends the connection.
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "cancellation.h"
#include "http/chunk_lines.h"
#include "http/connection.h"
#include "http/deadline.h"
#include "http/http1_framing.h"
#include "http/json_body.h"
#include "http/limits.h"
#include "unicode_text.h"

namespace brindlewick::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr uint32_t kHeaderLimit = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
// After an answer sent before its request body was read, the connection closes; the
// rest of the body is read and dropped for a while first, so that the peer gets the
// answer instead of a reset.
constexpr uint64_t kDrainLimit = 64ull * 1024 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr uint64_t kKeepAfterReject = 16ull * 1024 * 1024;
// Bytes of a pipelined next request buffered while a handler runs.
constexpr size_t kWatchBufferMax = 64 * 1024;

class Http1Connection : public std::enable_shared_from_this<Http1Connection>, public IdleList::Member {
 public:
  Http1Connection(tcp::socket socket, std::string_view initial, const ServerContext& ctx, Arrival arrival)
      : socket_(std::move(socket)),
        ctx_(ctx),
        idle_(arrival.idle),
        counted_(std::move(arrival.counted)),
        deadline_(socket_.get_executor()),
        head_started_(arrival.accepted) {
    auto space = buffer_.prepare(initial.size());
    asio::buffer_copy(space, asio::buffer(initial.data(), initial.size()));
    buffer_.commit(initial.size());
    idle_at_ = idle_.none();
  }

  void start() {
    deadline_.bind(weak_from_this(), [this] { close(); });
    read_head();
  }

  void close_idle() override { close(); }

 private:
  // --- the request head

  void read_head() {
    req_ = Request{};
    plan_ = Plan{};
    is_head_ = false;
    head_.emplace();
    head_->header_limit(kHeaderLimit);
    head_->body_limit(boost::none);
    if (buffer_.size() == 0 && requests_ > 0) {
      // Kept alive: wait for the next request, and be the first to go when descriptors run short.
      deadline_.after(limits().idle);
      idle_at_ = idle_.add(weak_from_this());
    } else {
      if (requests_ > 0) head_started_ = Deadline::Clock::now();
      deadline_.at(head_started_ + limits().head);
    }
    parse_head();
  }

  void leave_idle() {
    if (idle_at_ == idle_.none()) return;
    idle_.remove(idle_at_);
    idle_at_ = idle_.none();
  }

  // The whole head is parsed at once from the buffer (Beast consumes nothing of a head
  // until its end is there), so the bytes of the head can be checked as received.
  void parse_head() {
    if (buffer_.size() > 0) {
      error_code ec;
      size_t used = head_->put(buffer_.data(), ec);
      if (ec && ec != bhttp::error::need_more) return on_head_error(ec);
      if (!ec && head_->is_header_done()) {
        std::string_view raw(static_cast<const char*>(buffer_.data().data()), used);
        auto answer = check_head(raw);
        buffer_.consume(used);
        if (answer) return send(Response{*answer, {}, {}, {}}, true);
        return on_head();
      }
      buffer_.consume(used);
    }
    socket_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, size_t n) {
      self->buffer_.commit(n);
      if (self->idle_at_ != self->idle_.none()) {
        // The next request has begun: its head has its own time limit from here.
        self->leave_idle();
        self->head_started_ = Deadline::Clock::now();
        self->deadline_.at(self->head_started_ + limits().head);
      }
      if (ec) {
        // Closed (or reset) between requests or within a head: nothing to answer.
        if (ec == asio::error::eof && self->buffer_.size() > 0) return self->on_head_error(bhttp::error::partial_message);
        return self->close();
      }
      self->parse_head();
    });
  }

  void on_head_error(error_code ec) {
    if (ec == bhttp::error::header_limit) return send(Response{431, {}, {}, {}}, true);
    if (ec == bhttp::error::partial_message) return close();
    send(Response{400, {}, {}, {}}, true);
  }

  // The answer for a head whose framing cannot be trusted; nothing when it is sound.
  std::optional<int> check_head(std::string_view raw) {
    const auto& msg = head_->get();
    version_ = msg.version();
    HeadFields fields;
    for (const auto& f : msg) fields.emplace_back(f.name_string(), f.value());
    return framing_error(version_, fields, raw);
  }

  void on_head() {
    ++requests_;
    const auto& msg = head_->get();
    keep_alive_ = msg.keep_alive();
    req_.method_text = std::string(msg.method_string());
    req_.method = parse_method(req_.method_text);
    is_head_ = req_.method == Method::Head;
    req_.target = origin_form(msg.target());
    req_.path = req_.target.substr(0, req_.target.find('?'));
    for (const auto& f : msg) req_.headers.emplace_back(unicode_text::ascii_lower(f.name_string()), std::string(f.value()));

    std::optional<uint64_t> length;
    if (auto cl = head_->content_length()) length = *cl;
    plan_ = plan_request(ctx_.table, req_, length);
    bool body_pending = !head_->is_done();
    // An HTTP/1.0 client knows no interim answers: its expectation is ignored.
    bool expects_continue = version_ >= 11 && unicode_text::iequals(msg[bhttp::field::expect], "100-continue");
    if (plan_.answer) {
      // A small announced body is read and dropped to keep the connection; otherwise
      // (large, chunked, or held back for "100 Continue") the connection closes.
      if (body_pending && length && *length <= kKeepAfterReject && !expects_continue) {
        plan_.body = BodyUse::Discard;
        return read_body();
      }
      return send(std::move(*plan_.answer), body_pending);
    }
    if (!body_pending) return execute();

    if (expects_continue) {
      continue_ = bhttp::response<bhttp::empty_body>(bhttp::status::continue_, version_);
      deadline_.after(limits().write_stall);
      return bhttp::async_write(socket_, continue_, [self = shared_from_this()](error_code ec, size_t) {
        if (ec) return self->close();
        self->read_body();
      });
    }
    read_body();
  }

  // --- the request body, read piece by piece: each piece is progress

  void read_body() {
    deadline_.after(limits().body_stall);
    chunks_.reset();
    if (head_->chunked()) {
      chunks_.emplace();
      // Body bytes that came with the head.
      if (!chunks_->feed(std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size())))
        return send(Response{400, {}, {}, {}}, true);
    }
    if (plan_.body == BodyUse::Keep) {
      body_.emplace(std::move(*head_));
      body_->body_limit(plan_.body_limit);
      body_->eager(true);
      return pump_body();
    }
    discard_.emplace(std::move(*head_));
    discard_->body_limit(boost::none);
    discard_->eager(true);
    pump_body();
  }

  // Parses what is buffered, then reads more; each read that brings bytes is progress.
  void pump_body() {
    error_code ec = parse_buffered();
    if (ec) return on_body(ec);
    if (body_done()) return on_body({});
    socket_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, size_t n) {
      self->on_body_bytes(ec, n);
    });
  }

  void on_body_bytes(error_code ec, size_t n) {
    buffer_.commit(n);
    if (n > 0 && chunks_) {
      const char* end = static_cast<const char*>(buffer_.data().data()) + buffer_.size();
      if (!chunks_->feed(std::string_view(end - n, n))) return send(Response{400, {}, {}, {}}, true);
    }
    if (ec == asio::error::eof) {
      error_code eof_ec;
      if (body_) body_->put_eof(eof_ec);
      if (discard_) discard_->put_eof(eof_ec);
      if (!eof_ec) eof_ec = bhttp::error::partial_message;
      return on_body(eof_ec);
    }
    if (ec) return on_body(ec);
    deadline_.after(limits().body_stall);
    pump_body();
  }

  bool body_done() const { return body_ ? body_->is_done() : discard_->is_done(); }

  error_code parse_buffered() {
    error_code ec;
    while (buffer_.size() > 0 && !body_done()) {
      size_t used = 0;
      if (body_) {
        used = body_->put(buffer_.data(), ec);
      } else {
        auto& b = discard_->get().body();
        b.data = scratch_.data();
        b.size = scratch_.size();
        used = discard_->put(buffer_.data(), ec);
        if (ec == bhttp::error::need_buffer) ec = {};
      }
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) return {};
      if (ec) return ec;
      if (used == 0) break;
    }
    return ec;
  }

  void on_body(error_code ec) {
    if (discard_) {
      if (ec) {
        if (ec == bhttp::error::partial_message || ec == asio::error::connection_reset) return close();
        return send(Response{400, {}, {}, {}}, true);
      }
      discard_.reset();
      if (plan_.answer) return send(std::move(*plan_.answer), false);
      return execute();
    }
    if (ec == bhttp::error::body_limit) return send(body_too_large(), true);
    if (ec) return send(unreadable_body_response(ec.message()), true);
    req_.body = std::move(body_->get().body());
    body_.reset();
    execute();
  }

  // --- the handler

  void execute() {
    const Route& route = *plan_.route;
    // A large body can make a long computation and a large answer: not on the I/O thread.
    if (route.run == Run::Inline && req_.body.size() <= limits().inline_body_max) {
      auto res = run_route_guarded(route, req_);
      if (!res) return close();
      return send(std::move(*res), false);
    }
    // No time limit while the handler runs: the client is waiting for us.
    deadline_.clear();
    gone_ = std::make_shared<std::atomic<bool>>(false);
    // The handler touches only req_ (and the flag) until the answer is posted back; the
    // I/O thread meanwhile only watches the socket.
    bool queued = ctx_.lane_of(route).submit([self = shared_from_this(), &route, gone = gone_] {
      std::optional<Response> res;
      if (!gone->load(std::memory_order_relaxed)) {
        cancellation::Scope scope(gone.get());
        res = run_route_guarded(route, self->req_);
      }
      asio::post(self->socket_.get_executor(), [self, res = std::move(res)]() mutable {
        self->on_handler_done(std::move(res));
      });
    });
    if (!queued) return send(text_response(kBusyStatus, kBusyText), false);
    running_ = true;
    watch_client();
  }

  // While the handler runs, a read notices the client closing the connection, so that
  // the handler stops before its next outside call. A half-closed connection counts as
  // gone too. Bytes of a pipelined next request are kept, up to a bound; past it the
  // watch ends.
  void watch_client() {
    if (buffer_.size() >= kWatchBufferMax) return;
    watching_ = true;
    socket_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, size_t n) {
      self->watching_ = false;
      self->buffer_.commit(n);
      if (!self->running_) return self->deliver();  // the read was cancelled for the answer
      if (ec) {
        self->gone_->store(true, std::memory_order_relaxed);
        return self->close();
      }
      self->watch_client();
    });
  }

  void on_handler_done(std::optional<Response> res) {
    running_ = false;
    if (gone_->load(std::memory_order_relaxed)) return close();
    answer_ = std::move(res);
    if (watching_) {
      error_code ignored;
      socket_.cancel(ignored);  // its handler delivers the answer
      return;
    }
    deliver();
  }

  void deliver() {
    if (!answer_ || !*answer_) {
      answer_.reset();
      return close();
    }
    Response r = std::move(**answer_);
    answer_.reset();
    send(std::move(r), false);
  }

  // --- the answer, written piece by piece: each piece is progress

  void send(Response r, bool close_after) {
    keep_ = keep_alive_ && !close_after;
    res_ = {};
    res_reserved_ = std::move(r.reserved);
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
    res_.keep_alive(keep_);
    serializer_.emplace(res_);
    write_some();
  }

  void write_some() {
    deadline_.after(limits().write_stall);
    bhttp::async_write_some(socket_, *serializer_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->close();
      if (!self->serializer_->is_done()) return self->write_some();
      self->serializer_.reset();
      self->release_answer();
      if (!self->keep_) return self->finish();
      self->read_head();
    });
  }

  void release_answer() {
    bool large = res_.body().capacity() >= heap_trim::kTrimAfterBytes;
    res_ = {};
    res_reserved_.reset();
    if (large) heap_trim::request();
  }

  // Half-close, then read and drop what the peer still sends, for a bounded time.
  void finish() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    deadline_.after(kDrainTime);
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
    if (gone_) gone_->store(true, std::memory_order_relaxed);
    leave_idle();
    deadline_.cancel();
    error_code ec;
    socket_.close(ec);
  }

  tcp::socket socket_;
  const ServerContext& ctx_;
  IdleList& idle_;
  IdleList::Position idle_at_;
  OpenConnection counted_;
  Deadline deadline_;
  Deadline::Clock::time_point head_started_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> head_;
  std::optional<bhttp::request_parser<bhttp::string_body>> body_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> discard_;
  std::optional<ChunkLines> chunks_;
  bhttp::response<bhttp::empty_body> continue_;
  bhttp::response<bhttp::string_body> res_;
  std::shared_ptr<const void> res_reserved_;  // res_'s body's share of the memory budget
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;
  std::array<char, 16384> scratch_;
  Request req_;
  Plan plan_;
  // Set when the client goes while a handler runs for it on the pool.
  std::shared_ptr<std::atomic<bool>> gone_;
  bool running_ = false;   // a handler runs on the pool
  bool watching_ = false;  // watch_client's read is pending
  std::optional<std::optional<Response>> answer_;  // the handler's result, until sent
  uint64_t requests_ = 0;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool keep_ = false;
  bool is_head_ = false;
  uint64_t drained_ = 0;
};

}  // namespace

void start_http1(tcp::socket socket, std::string_view initial, const ServerContext& ctx, Arrival arrival) {
  std::make_shared<Http1Connection>(std::move(socket), initial, ctx, std::move(arrival))->start();
}

}  // namespace brindlewick::http
