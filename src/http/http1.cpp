// HTTP/1.0 and HTTP/1.1 on Beast. The request head is read first, with no body limit,
// so that the route, the Content-Type and the announced length are judged before any
// body byte is read (and before "100 Continue" is sent); the body is then read with the
// route's limit, which also covers chunked bodies.
//
// Every wait on the client has a time limit (see limits.h): the head must arrive within
// its limit, a kept-alive connection may wait only so long for its next request, and a
// body or an answer that makes no progress, or moves its payload below the minimum
// rate (PayloadRate), ends the connection.
//
// What a request holds counts against the memory budget: its body is read into memory
// covered before each piece is kept, and a file answer is sent a piece at a time. The
// connection's own read buffer keeps only bytes not yet parsed (a head in progress, a
// pipelined request); past a small allowance they count against the budget too, and the
// buffer is given back when a head is done and when the connection waits idle.
#include <algorithm>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <span>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include "http/payload_rate.h"
#include "http/read_room.h"
#include "memory_budget.h"
#include "unicode_text.h"
#include "waiting_transfers.h"

namespace brindlewick::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// The most a request head may take, its start line and final blank line included.
constexpr uint32_t kHeaderLimit = 64 * 1024;
// A head up to this size counts nothing against the memory budget, like a request's other
// small pieces.
constexpr size_t kHeadUncounted = 8 * 1024;
// What the read buffer may hold uncounted: a usual head, a pipelined request. Past it,
// what it grows to counts against the memory budget.
constexpr size_t kBufferAllowance = 8 * 1024;
// The most the read buffer grows to: a head at its limit and one read more.
constexpr size_t kBufferMost = kHeaderLimit + kReadRoom;
constexpr size_t kBufferStep = 16 * 1024;
// After an answer sent before its request body was read, the connection closes; the
// rest of the body is read and dropped for a while first, so that the peer gets the
// answer instead of a reset.
constexpr uint64_t kDrainLimit = 64ull * 1024 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr uint64_t kKeepAfterReject = 16ull * 1024 * 1024;
// A chunked request body's first room; it then doubles up to what the body may take.
constexpr size_t kFirstBodyRoom = 8 * 1024;
// What a connection reads into first, of its own (see read_small_first): a usual request,
// head and small body, in one receive.
constexpr size_t kFirstRead = 1024;
// A file answer is read and written this much at a time.
constexpr size_t kFilePiece = 64 * 1024;
// A body the memory budget refuses room sets off a cut that gives room back within
// moments: reading stops and the room is looked for this often, for at most this long,
// before the body is answered "busy".
constexpr auto kRoomRetry = std::chrono::milliseconds(50);
constexpr auto kRoomWait = std::chrono::seconds(1);

using Clock = Deadline::Clock;

class Http1Connection : public std::enable_shared_from_this<Http1Connection>, public IdleList::Member {
 public:
  Http1Connection(tcp::socket socket, std::string_view initial, const ServerContext& ctx, Arrival arrival)
      : socket_(std::move(socket)),
        ctx_(ctx),
        idle_(arrival.idle),
        counted_(std::move(arrival.counted)),
        deadline_(socket_.get_executor()),
        room_timer_(socket_.get_executor()),
        head_started_(arrival.accepted),
        buffer_held_(memory_budget::process(), kBufferStep) {
    idle_at_ = idle_.none();
    initial_fits_ = keep(initial);
  }

  void start() {
    deadline_.bind(weak_from_this(), [this] { on_deadline(); });
    error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) return close();
    if (!initial_fits_) return send_busy();
    read_head();
  }

  void close_idle() override { close(); }

 private:
  // An answer's bytes are progress when the client acknowledges them (AnswerTaken), which
  // is looked at only when its time runs out: a slow client that still keeps up the rate
  // goes on. A body too slow (or stalled) is answered 408 before the connection closes.
  // A body cut already (for room) is answered by its read's handler, which may not have
  // run yet: its answer stands.
  void on_deadline() {
    if (answering_ && client_took_more()) return await_answer_progress();
    if (body_ && !answering_) {
      if (cut_ == Cut::None) cut_body(Cut::TooSlow);
      return;
    }
    close();
  }

  bool client_took_more() {
    int queued = 0;
    if (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return false;
    const uint64_t fresh = answer_taken_.newly_taken(static_cast<uint64_t>(queued));
    if (fresh == 0) return false;
    rate_.add(static_cast<size_t>(fresh));
    return true;
  }

  // --- a body cut off before it is complete: too slow, or its memory wanted elsewhere

  enum class Cut { None, TooSlow, ForRoom };

  // Asked (from any thread, through a post) while the body numbered `body_number` is read.
  void cut_for_room(uint64_t body_number) {
    if (body_number != bodies_ || !body_ || cut_ != Cut::None || answering_) return;
    cut_body(Cut::ForRoom);
  }

  // What the body holds goes now; the read pending on the socket is cancelled, and its
  // handler sends the answer (a read and the answer never overlap).
  void cut_body(Cut why) {
    cut_ = why;
    transfer_.reset();
    release_body();
    error_code ignored;
    socket_.cancel(ignored);
  }

  void answer_cut() {
    body_.reset();
    const Cut why = std::exchange(cut_, Cut::None);
    if (why == Cut::TooSlow) {
      return send(text_response(408, "The request body came too slowly (below the minimum rate or stalled)"), true);
    }
    send(text_response(kBusyStatus, "The server needed the memory this request body held; try again shortly"), true);
  }

  // --- the read buffer

  // Keeps `fresh` after the bytes buffered. The buffer doubles as it grows; what it takes
  // past the allowance is covered first. False when the budget has no room for it.
  bool keep(std::string_view fresh) {
    if (fresh.empty()) return true;
    const size_t held = buffer_.size();
    const size_t need = held + fresh.size();
    if (need > buffer_.capacity()) {
      size_t grown = std::max(need, std::min(2 * buffer_.capacity(), kBufferMost));
      if (need <= kBufferAllowance) grown = std::min(grown, kBufferAllowance);
      if (grown > kBufferAllowance && buffer_held_.cover(grown - kBufferAllowance)) return false;
      // Exactly `grown`: the buffer's own growth could take twice what it holds.
      buffer_.max_size(grown);
      buffer_.reserve(grown);
      buffer_.max_size(std::numeric_limits<size_t>::max());
    }
    auto space = buffer_.prepare(fresh.size());
    asio::buffer_copy(space, asio::buffer(fresh.data(), fresh.size()));
    buffer_.commit(fresh.size());
    return true;
  }

  // Gives back what the buffer grew to beyond the bytes it still holds, once that is
  // past the allowance; an empty buffer is given back whole.
  void shed() {
    if (buffer_.size() == 0 ? buffer_.capacity() == 0 : buffer_.capacity() <= kBufferAllowance) return;
    buffer_.shrink_to_fit();
    if (buffer_.capacity() <= kBufferAllowance) buffer_held_.release();
  }

  void send_busy() {
    release_body();
    send(text_response(kBusyStatus, kBusyText), true);
  }

  // --- the request head

  void read_head() {
    req_ = Request{};
    head_held_.release();
    plan_ = Plan{};
    is_head_ = false;
    head_.emplace();
    head_taken_ = 0;
    head_->header_limit(kHeaderLimit);
    head_->body_limit(boost::none);
    if (buffer_.size() == 0 && requests_ > 0) {
      // Kept alive: wait for the next request holding no buffer, and be the first to go
      // when descriptors run short.
      shed();
      deadline_.after(limits().idle);
      idle_at_ = idle_.add(weak_from_this(), counted_.address());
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

  // The head is parsed from the buffer (Beast takes its start line first, then nothing of
  // its fields until their end is there), so the bytes of the head can be checked as
  // received.
  void parse_head() {
    if (buffer_.size() > 0) {
      error_code ec;
      size_t used = head_->put(buffer_.data(), ec);
      if (ec && ec != bhttp::error::need_more) return on_head_error(ec);
      // The parser's own limit leaves out the start line, which it takes first.
      if (head_taken_ + (ec ? buffer_.size() : used) > kHeaderLimit) return on_head_error(bhttp::error::header_limit);
      if (!ec && head_->is_header_done()) {
        std::string_view raw(static_cast<const char*>(buffer_.data().data()), used);
        auto answer = check_head(raw);
        buffer_.consume(used);
        shed();  // what a large head grew the buffer to
        if (answer) return send(Response{*answer, {}, {}, {}}, true);
        if (!hold_head(head_taken_ + used)) return send_busy();
        return on_head();
      }
      head_taken_ += used;
      buffer_.consume(used);
    }
    read_small_first(socket_, first_read_, kReadRoom, [self = shared_from_this()](error_code ec, std::string_view fresh) {
      if (!self->keep(fresh)) {
        self->leave_idle();
        return self->send_busy();
      }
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

  // The head stays parsed until its request is done (the parser's fields, the request's
  // copies of them): a large one counts against the budget like the rest of the request.
  bool hold_head(size_t raw_size) {
    if (raw_size <= kHeadUncounted) return true;
    size_t fields = 0;
    for (auto it = head_->get().begin(); it != head_->get().end(); ++it) ++fields;
    constexpr size_t kPerField = 96;  // two list nodes and two strings' own overhead
    auto held = memory_budget::reserve_for_request(3 * raw_size + kPerField * fields);
    if (std::holds_alternative<memory_budget::Refusal>(held)) return false;
    head_held_ = std::move(std::get<memory_budget::Reservation>(held));
    return true;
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
      // (large, chunked, held back for "100 Continue", or refused for its size) the
      // answer comes at once and the connection closes.
      if (body_pending && length && *length <= kKeepAfterReject && !expects_continue && plan_.answer->status != 413) {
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

  // A kept body is written by the parser straight into req_.body, whose room is covered
  // by req_.body_held before it is made; a dropped one goes through the thread's discard
  // room.
  void read_body() {
    ++bodies_;
    rate_.start(Clock::now());
    chunks_.reset();
    if (head_->chunked()) {
      chunks_.emplace(kHeaderLimit);
      // Body bytes that came with the head.
      if (auto fault = chunks_->feed(std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()));
          fault != ChunkLines::Fault::None)
        return on_chunk_fault(fault);
    }
    keep_body_ = plan_.body == BodyUse::Keep;
    body_len_ = 0;
    room_wait_until_ = {};
    body_most_ = plan_.body_limit;
    length_announced_ = false;
    if (auto cl = head_->content_length()) {
      body_most_ = std::min<uint64_t>(body_most_, *cl);
      length_announced_ = true;
    }
    body_.emplace(std::move(*head_));
    body_->body_limit(keep_body_ ? boost::optional<uint64_t>(plan_.body_limit) : boost::none);
    body_->eager(true);
    pump_body();
  }

  // Parses what is buffered, then reads more; each read that brings bytes is progress,
  // and the body's bytes among them keep up its rate.
  void pump_body() {
    error_code ec = parse_buffered();
    if (ec == boost::system::errc::not_enough_memory) return wait_for_room();
    if (ec) return on_body(ec);
    if (body_->is_done()) return on_body({});
    deadline_.at(std::min(Clock::now() + limits().body_stall, rate_.due()));
    read_small_first(socket_, first_read_, kReadRoom, [self = shared_from_this()](error_code ec, std::string_view fresh) {
      self->on_body_bytes(ec, fresh);
    });
  }

  // Fresh bytes are parsed where they were read; only what the parser leaves (part of a
  // chunk's framing) is kept in the buffer.
  void on_body_bytes(error_code ec, std::string_view fresh) {
    if (cut_ != Cut::None) return answer_cut();
    if (!fresh.empty() && chunks_) {
      if (auto fault = chunks_->feed(fresh); fault != ChunkLines::Fault::None) return on_chunk_fault(fault);
    }
    if (!fresh.empty()) {
      if (buffer_.size() == 0) {
        error_code parse_ec = parse_body(fresh);
        // What was not parsed waits in the buffer with the body.
        if (parse_ec == boost::system::errc::not_enough_memory && keep(fresh)) return wait_for_room();
        if (parse_ec) return on_body(parse_ec);
      }
      if (!keep(fresh)) return on_body(make_error_code(boost::system::errc::not_enough_memory));
    }
    if (ec == asio::error::eof) {
      error_code eof_ec;
      body_->put_eof(eof_ec);
      if (!eof_ec) eof_ec = bhttp::error::partial_message;
      return on_body(eof_ec);
    }
    if (ec) return on_body(ec);
    pump_body();
  }

  // The body found no room: reading stops, and goes on once the budget seems to have the
  // room the body's next growth takes (a look, not a reservation: a refusal would set off
  // another cut), or the body is answered busy when the wait is over.
  void wait_for_room() {
    const auto now = Clock::now();
    if (room_wait_until_ == Clock::time_point()) room_wait_until_ = now + kRoomWait;
    if (now >= room_wait_until_) return on_body(make_error_code(boost::system::errc::not_enough_memory));
    room_timer_.expires_after(kRoomRetry);
    room_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && self->socket_.is_open()) self->retry_room();
    });
  }

  void retry_room() {
    if (cut_ != Cut::None) return answer_cut();  // cut meanwhile, with no read pending
    const size_t grown = body_room_wanted(buffer_.size());
    const size_t held = req_.body_held ? req_.body_held->bytes() : 0;
    const auto& budget = memory_budget::process();
    if (held >= grown || budget.in_use() + (grown - held) <= budget.capacity()) return pump_body();
    wait_for_room();
  }

  // Trailers past the limit are refused like a head that is too large.
  void on_chunk_fault(ChunkLines::Fault fault) {
    release_body();
    send(Response{fault == ChunkLines::Fault::LongTrailers ? 431 : 400, {}, {}, {}}, true);
  }

  error_code parse_buffered() {
    std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    const size_t before = pending.size();
    error_code ec = parse_body(pending);
    buffer_.consume(before - pending.size());
    return ec;
  }

  // Parses body bytes from `pending`, leaving there what the parser did not take.
  error_code parse_body(std::string_view& pending) {
    error_code ec;
    const auto now = Clock::now();
    const std::span<char> discard = discard_room();
    while (!pending.empty() && !body_->is_done()) {
      auto& b = body_->get().body();
      char* room = discard.data();
      size_t room_size = discard.size();
      if (keep_body_) {
        room = req_.body.data() + body_len_;
        room_size = req_.body.size() - body_len_;
      }
      b.data = room_size > 0 ? room : nullptr;
      b.size = room_size;
      const size_t used = body_->put(asio::const_buffer(pending.data(), pending.size()), ec);
      pending.remove_prefix(used);
      const size_t got = room_size - b.size;
      if (got > 0) rate_.add(got, now);
      if (keep_body_) body_len_ += got;
      if (transfer_) transfer_->progress(req_.body_held ? req_.body_held->bytes() : 0, body_len_, now);
      if (ec == bhttp::error::need_buffer) {
        ec = {};
        if (keep_body_ && b.size == 0 && (ec = grow_body(pending.size()))) return ec;
        continue;
      }
      if (ec == bhttp::error::need_more) return {};
      if (ec) return ec;
      if (used == 0 && got == 0) break;
    }
    return ec;
  }

  // The kept body's next room with `pending` bytes waiting for it: all of an announced
  // length at once, else double the room, at least what is pending, at most what the body
  // may take.
  size_t body_room_wanted(size_t pending) const {
    const size_t room = req_.body.size();
    const size_t want = length_announced_ ? body_most_ : std::max({room * 2, body_len_ + pending, kFirstBodyRoom});
    return static_cast<size_t>(std::min<uint64_t>(want, body_most_));
  }

  // More room for the kept body, covered before it is made. A body of announced length
  // gets all of it at once: grown step by step, each step would hold the old room beside
  // the new one and leave the old one to the allocator. A chunked body's room doubles, at
  // least what is pending, at most what the body may take.
  error_code grow_body(size_t pending) {
    if (req_.body.size() >= body_most_) return bhttp::error::body_limit;  // the parser's own limit comes first
    const size_t grown = body_room_wanted(pending);
    // Small bodies go uncounted, like every request's small pieces (memory_budget), so
    // that the hot path touches no shared counter; each connection holds one at most.
    const bool counted = grown >= memory_budget::kRequestUntrackedBelow;
    if (auto refused = counted ? req_.hold_body(grown) : std::nullopt) {
      return *refused == memory_budget::Refusal::TooLarge ? error_code(bhttp::error::body_limit)
                                                          : make_error_code(boost::system::errc::not_enough_memory);
    }
    // A counted body can be cut to make room when the budget runs short.
    if (counted && !transfer_) {
      transfer_.emplace(waiting_transfers::process(), waiting_transfers::Kind::Body,
                        [self = weak_from_this(), executor = socket_.get_executor(), number = bodies_] {
                          asio::post(executor, [self, number] {
                            if (auto alive = self.lock()) alive->cut_for_room(number);
                          });
                        },
                        Clock::now());
    }
    if (transfer_) transfer_->progress(req_.body_held->bytes(), body_len_, Clock::now());
    // A fresh string of exactly the covered size (a string's own growth could take more).
    std::string bigger;
    bigger.reserve(grown);
    bigger.append(req_.body, 0, body_len_);
    bigger.resize(grown);
    req_.body = std::move(bigger);
    return {};
  }

  void on_body(error_code ec) {
    body_.reset();
    transfer_.reset();
    if (!keep_body_) {
      if (ec) {
        if (ec == bhttp::error::partial_message || ec == asio::error::connection_reset) return close();
        return send(Response{400, {}, {}, {}}, true);
      }
      if (plan_.answer) return send(std::move(*plan_.answer), false);
      return execute();
    }
    if (ec) {
      // Whatever the answer, the body is not needed for it: released before it is sent.
      release_body();
      if (ec == bhttp::error::body_limit) return send(body_too_large(), true);
      if (ec == boost::system::errc::not_enough_memory) return send(text_response(kBusyStatus, kBusyText), true);
      return send(unreadable_body_response(ec.message()), true);
    }
    req_.body.resize(body_len_);  // the room not filled goes; the capacity stays covered
    execute();
  }

  // The request's body and its hold on the budget, once it is done with (or refused);
  // nothing parses into it after this. Swapped out, not assigned an empty string: the
  // assignment keeps the room it had, uncounted, for as long as the connection lives.
  void release_body() {
    transfer_.reset();
    std::string().swap(req_.body);
    req_.body_held.reset();
    body_len_ = 0;
  }

  // --- the handler

  void execute() {
    const Route& route = *plan_.route;
    // A large body can make a long computation and a large answer: not on the I/O thread.
    if (route.run == Run::Inline && req_.body.size() <= limits().inline_body_max) {
      auto res = run_route_guarded(route, req_);
      release_body();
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
    if (!queued) {
      release_body();
      return send(text_response(kBusyStatus, kBusyText), false);
    }
    running_ = true;
    watch_client();
  }

  // While the handler runs, a read notices the client closing the connection, so that
  // the handler stops before its next outside call. A half-closed connection counts as
  // gone too. Bytes of a pipelined next request are kept, up to the buffer's allowance
  // (so a watch never needs the budget); past it the watch ends and they wait in the
  // socket.
  void watch_client() {
    if (buffer_.size() >= kBufferAllowance) return;
    watching_ = true;
    read_small_first(socket_, first_read_, kBufferAllowance - buffer_.size(),
                     [self = shared_from_this()](error_code ec, std::string_view fresh) {
      self->watching_ = false;
      (void)self->keep(fresh);  // within the allowance: always kept
      if (!self->running_) return self->deliver();  // the wait was cancelled for the answer
      if (ec) {
        self->gone_->store(true, std::memory_order_relaxed);
        return self->close();
      }
      self->watch_client();
    });
  }

  void on_handler_done(std::optional<Response> res) {
    running_ = false;
    release_body();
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

  // --- the answer, written piece by piece: each piece is progress, and its bytes keep
  // up its rate

  void send(Response r, bool close_after) {
    ++answers_;
    answer_moved_ = 0;
    keep_ = keep_alive_ && !close_after;
    res_ = {};
    res_reserved_ = std::move(r.reserved);
    res_.version(version_);
    res_.result(static_cast<unsigned>(r.status));
    if (!r.content_type.empty()) res_.set(bhttp::field::content_type, r.content_type);
    for (const auto& [name, value] : r.headers) res_.insert(name, value);
    if (r.file) {
      // The head announces the file's length; its bytes follow the head, a piece at a time.
      res_.content_length(r.file->size());
      if (!is_head_ && r.file->size() > 0) {
        auto held = memory_budget::reserve_for_request(kFilePiece);
        if (std::holds_alternative<memory_budget::Refusal>(held))
          return send(text_response(kBusyStatus, kBusyText), close_after);
        piece_held_ = std::move(std::get<memory_budget::Reservation>(held));
        piece_ = std::make_unique_for_overwrite<char[]>(kFilePiece);
        file_ = std::move(r.file);
        file_sent_ = piece_at_ = piece_len_ = 0;
      }
    } else if (is_head_) {
      res_.content_length(r.body.size());  // the length a GET would get, without the body
    } else {
      res_.body() = std::move(r.body);
      res_.prepare_payload();
    }
    res_.keep_alive(keep_);
    serializer_.emplace(res_);
    rate_.start(Clock::now());
    answering_ = true;
    answer_taken_.start();
    write_some();
  }

  void await_answer_progress() { deadline_.at(std::min(Clock::now() + limits().write_stall, rate_.due())); }

  void answer_written(size_t n) {
    answer_taken_.written(n);
    answer_moved_ += n;
  }

  // An answer that holds a counted share of the budget and needs more than one write can
  // be cut to make room. It joins the registry after its first write, which the socket
  // takes at once whatever the client's pace; the pace is measured from there.
  void note_answer_progress() {
    if (answer_moved_ == 0) return;
    const size_t held = (res_reserved_ ? res_.body().capacity() : 0) + piece_held_.bytes();
    if (held == 0) return;
    const auto now = Clock::now();
    if (!answer_transfer_) {
      answer_base_ = answer_moved_;
      answer_transfer_.emplace(waiting_transfers::process(), waiting_transfers::Kind::Answer,
                               [self = weak_from_this(), executor = socket_.get_executor(), number = answers_] {
                                 asio::post(executor, [self, number] {
                                   if (auto alive = self.lock()) alive->cut_answer_for_room(number);
                                 });
                               },
                               now);
    }
    answer_transfer_->progress(held, answer_moved_ - answer_base_, now);
  }

  // The registry asked the answer numbered `number` to make room: what it holds goes now
  // and the connection closes (the answer cannot be finished).
  void cut_answer_for_room(uint64_t number) {
    if (number != answers_ || !answering_) return;
    answer_transfer_.reset();
    res_reserved_.reset();
    piece_held_.release();
    close();
  }

  void write_some() {
    note_answer_progress();
    await_answer_progress();
    bhttp::async_write_some(socket_, *serializer_, [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->close();
      self->answer_written(n);
      if (!self->serializer_->is_done()) return self->write_some();
      self->serializer_.reset();
      if (self->file_) return self->write_piece();
      self->answer_sent();
    });
  }

  // The next piece of a file answer: read when the last one is written. A file that ends
  // early (it shrank) or fails cannot keep the announced length: the connection ends.
  void write_piece() {
    if (piece_at_ == piece_len_) {
      const ssize_t got = file_->read_at(file_sent_, piece_.get(), kFilePiece);
      if (got <= 0) return close();
      piece_at_ = 0;
      piece_len_ = static_cast<size_t>(got);
      file_sent_ += piece_len_;
    }
    note_answer_progress();
    await_answer_progress();
    socket_.async_write_some(asio::buffer(piece_.get() + piece_at_, piece_len_ - piece_at_),
                             [self = shared_from_this()](error_code ec, size_t n) {
                               if (ec) return self->close();
                               self->answer_written(n);
                               self->piece_at_ += n;
                               if (self->piece_at_ < self->piece_len_ || self->file_sent_ < self->file_->size())
                                 return self->write_piece();
                               self->answer_sent();
                             });
  }

  void answer_sent() {
    answering_ = false;
    release_answer();
    if (!keep_) return finish();
    read_head();
  }

  void release_answer() {
    answer_transfer_.reset();
    bool large = res_.body().capacity() >= heap_trim::kTrimAfterBytes;
    std::string().swap(res_.body());  // assigned an empty answer, it would keep its room
    res_ = {};
    res_reserved_.reset();
    file_.reset();
    piece_.reset();
    piece_held_.release();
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
    read_into_room(socket_, kReadRoom, [self = shared_from_this()](error_code ec, std::string_view dropped) {
      self->drained_ += dropped.size();
      if (ec || self->drained_ > kDrainLimit) return self->close();
      self->drain();
    });
  }

  // Ends the connection. What it holds goes with it as soon as the operations pending
  // on the socket have seen the cancellation (a body a handler works on, when the handler
  // is done): the body is not freed here, as a read that completed before the close may
  // still be parsed into it.
  void close() {
    if (gone_) gone_->store(true, std::memory_order_relaxed);
    leave_idle();
    deadline_.cancel();
    room_timer_.cancel();
    error_code ec;
    socket_.close(ec);
  }

  tcp::socket socket_;
  const ServerContext& ctx_;
  IdleList& idle_;
  IdleList::Position idle_at_;
  OpenConnection counted_;
  Deadline deadline_;
  boost::asio::steady_timer room_timer_;  // a body's wait for room
  Clock::time_point room_wait_until_;     // when that wait ends; zero: not begun
  Deadline::Clock::time_point head_started_;
  std::array<char, kFirstRead> first_read_;        // where each read lands first
  beast::flat_buffer buffer_;                      // bytes read and not yet parsed
  memory_budget::GrowingReservation buffer_held_;  // what buffer_ takes past the allowance
  bool initial_fits_ = true;
  std::optional<bhttp::request_parser<bhttp::empty_body>> head_;
  size_t head_taken_ = 0;  // bytes of the head the parser has taken before its end came
  memory_budget::Reservation head_held_;  // the parsed head's share of the budget
  // The body's parser; it writes into req_.body (keep_body_) or the discard room.
  std::optional<bhttp::request_parser<bhttp::buffer_body>> body_;
  bool keep_body_ = false;
  size_t body_len_ = 0;    // bytes of req_.body filled; the rest is room
  uint64_t body_most_ = 0; // what the kept body may take: its announced length or limit
  bool length_announced_ = false;  // the body's length was announced (not chunked)
  std::optional<ChunkLines> chunks_;
  PayloadRate rate_;       // of the body being read, then of the answer being written
  bhttp::response<bhttp::empty_body> continue_;
  bhttp::response<bhttp::string_body> res_;
  std::shared_ptr<const void> res_reserved_;  // res_'s body's share of the memory budget
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;
  // A file answer's body: the file, the piece being written and its share of the budget.
  std::shared_ptr<const FileBody> file_;
  std::unique_ptr<char[]> piece_;
  memory_budget::Reservation piece_held_;
  uint64_t file_sent_ = 0;  // bytes of the file read into pieces
  size_t piece_at_ = 0;     // of the piece, written
  size_t piece_len_ = 0;
  bool answering_ = false;      // an answer is being written
  AnswerTaken answer_taken_;    // its bytes the socket took, and what the client took of them
  // The answer in the registry of those that can be cut for room, numbered like bodies;
  // its bytes the socket took, and of those what it had taken when it joined.
  std::optional<waiting_transfers::Transfer> answer_transfer_;
  uint64_t answers_ = 0;
  uint64_t answer_moved_ = 0;
  uint64_t answer_base_ = 0;
  // The body being read, in the registry of those that can be cut for room; numbered so
  // that a cut asked for an earlier body of the connection is ignored.
  std::optional<waiting_transfers::Transfer> transfer_;
  uint64_t bodies_ = 0;
  Cut cut_ = Cut::None;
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
