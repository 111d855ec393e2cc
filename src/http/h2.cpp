// Cleartext HTTP/2 with prior knowledge on libnghttp2. The session lives on its
// connection's event loop; every stream goes through the same two phases as HTTP/1,
// and a blocking handler runs on its lane's pool while the connection's other streams
// go on.
//
// What one connection may hold is bounded: its concurrent streams, the request bodies it
// buffers (each piece covered by the process's memory budget first; past either budget a
// stream is answered "busy"), and the answers its client has not read yet (past the
// budget no new handler starts until the client reads). A static file is read a frame at
// a time, as the client's window opens.
//
// Only payload is progress: DATA frames, never PING, SETTINGS, WINDOW_UPDATE or PRIORITY.
// Each stream is judged on its own. One waiting for its request body must receive DATA at
// the minimum rate from its start (PayloadRate); one whose answer the
// client holds back (the stream's or the connection's window closed) must have the
// answer's DATA taken likewise from when it was submitted. A stream that fails is reset
// and what it held released at once. The connection ends when no payload moves for the
// stall limit while a stream waits on the client, and with GOAWAY after the idle limit
// with no stream open. Streams whose handlers run wait on us: no limit applies to them.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "cancellation.h"
#include "http/connection.h"
#include "http/deadline.h"
#include "http/h2_memory.h"
#include "http/limits.h"
#include "http/payload_rate.h"
#include "http/read_room.h"
#include "memory_budget.h"
#include "unicode_text.h"
#include "waiting_transfers.h"

namespace brindlewick::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr size_t kHeaderBytesLimit = 64 * 1024;
constexpr size_t kWriteChunk = 64 * 1024;
// Write buffers up to this size are kept between writes; a larger one is given back, so
// that a connection that waits holds no large buffer.
constexpr size_t kKeptWriteBuffer = 16 * 1024;
// A body piece the memory budget refuses sets off a cut that gives room back within
// moments: the connection stops reading and tries the piece again this often, for at
// most this long, before the stream is answered "busy".
constexpr auto kRoomRetry = std::chrono::milliseconds(50);
constexpr auto kRoomWait = std::chrono::seconds(1);

using Clock = Deadline::Clock;

struct Stream {
  int32_t id = 0;
  Request req;
  std::optional<uint64_t> content_length;
  size_t header_bytes = 0;
  // What its header fields add to the connection's memory while the stream keeps them;
  // when there is no room, the fields are no longer kept and the stream is answered busy.
  size_t fields_cost = 0;
  bool head_refused = false;
  Plan plan;
  bool answered = false;      // an answer was submitted or the work was started
  bool is_head = false;
  bool running = false;       // its handler is on a lane's pool
  bool request_done = false;  // the client ended its side (END_STREAM)
  bool sending = false;       // the answer has DATA not yet taken by the client
  bool expired = false;       // reset for want of progress; waits only for its RST to go
  // Payload rates (never more than the grace banked ahead, so a stream that stands
  // still falls below its rate within the grace however much it moved before).
  PayloadRate body_flow;      // request DATA, from the stream's start
  PayloadRate answer_flow;    // answer DATA, from when the answer was submitted
  std::string out;            // the answer body, alive until the stream closes
  std::shared_ptr<const void> out_reserved;  // out's share of the memory budget
  std::shared_ptr<const FileBody> file;      // or the file the answer is read from
  size_t out_counted = 0;     // what out adds to the connection's output_bytes_
  uint64_t sent = 0;
  // Set when the stream closes, so that a job still queued for it is skipped.
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  // A counted body being read, in the registry of those that can be cut for room.
  std::optional<waiting_transfers::Transfer> transfer;
  // Likewise a counted answer while the client's windows hold it back.
  std::optional<waiting_transfers::Transfer> answer_transfer;
  // When the body's wait for room ends, however many of its pieces wait (zero: none has).
  Clock::time_point room_wait_until{};
};

// A stream's cost in its connection's memory beside its header fields: the stream, its
// entry in the map and its `gone` flag.
constexpr size_t kStreamCost = sizeof(Stream) + 128;

// What a header field costs kept in a request: its size as HPACK counts it (name, value
// and 32), twice over for its strings' and the list's own overhead.
constexpr size_t field_cost(size_t namelen, size_t valuelen) { return 2 * (namelen + valuelen + 32); }

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

class H2Connection : public std::enable_shared_from_this<H2Connection>, public IdleList::Member {
 public:
  H2Connection(tcp::socket socket, const ServerContext& ctx, Arrival arrival)
      : socket_(std::move(socket)),
        ctx_(ctx),
        idle_(arrival.idle),
        counted_(std::move(arrival.counted)),
        deadline_(socket_.get_executor()) {
    idle_at_ = idle_.none();
  }
  ~H2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  void start(std::string_view initial) {
    deadline_.bind(weak_from_this(), [this] { on_deadline(); });
    error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) return close();
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return close();
    nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, on_begin_frame);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, on_invalid_frame_recv);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, guarded_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, guarded_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, guarded_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, guarded_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, guarded_stream_close);
    int rv = nghttp2_session_server_new3(&session_, cbs, this, nullptr, memory_.allocator());
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return close();

    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits().h2_max_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return close();
    join_idle();
    if (!receive(initial.data(), initial.size())) return;
    flush();
    read();
  }

  // Closed with no stream open, for a newcomer or for want of descriptors: as at the idle
  // limit, GOAWAY first, so that the client knows no request of its was lost; at once
  // when a write is still under way (a client not reading would hold the place for the
  // write limit).
  void close_idle() override {
    leave_idle();
    if (closed_) return;
    if (goaway_sent_ || writing_) return close();
    goaway_sent_ = true;
    if (nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR) != 0) return close();
    close_after_write_ = true;
    flush();
  }

 private:
  // With no stream open, the connection is on its loop's idle list.
  void join_idle() {
    if (closed_ || goaway_sent_ || idle_at_ != idle_.none()) return;
    idle_at_ = idle_.add(weak_from_this(), counted_.address());
  }

  void leave_idle() {
    if (idle_at_ == idle_.none()) return;
    idle_.remove(idle_at_);
    idle_at_ = idle_.none();
  }

  static H2Connection& self_of(void* user) { return *static_cast<H2Connection*>(user); }

  Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // --- nghttp2 callbacks (called only from within receive(), flush() or submits)

  // nghttp2 is C: no exception may unwind through it. One thrown (out of memory) while a
  // stream's frame is read resets that stream and the connection goes on; the connection
  // fails when even the reset cannot be queued, or when the throw was not about one stream.
  static int stream_failed(void* user, int32_t id) noexcept {
    auto& self = self_of(user);
    if (Stream* s = self.find(id)) s->answered = true;  // no handler starts for it now
    return nghttp2_submit_rst_stream(self.session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR) == 0
               ? 0
               : NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int guarded_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) noexcept {
    try {
      return on_begin_headers(session, frame, user);
    } catch (...) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // nghttp2 resets the stream
    }
  }

  static int guarded_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                            size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                            void* user) noexcept {
    try {
      return on_header(session, frame, name, namelen, value, valuelen, flags, user);
    } catch (...) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // nghttp2 resets the stream
    }
  }

  static int guarded_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) noexcept {
    try {
      return on_frame_recv(session, frame, user);
    } catch (...) {
      return stream_failed(user, frame->hd.stream_id);
    }
  }

  static int guarded_data_chunk_recv(nghttp2_session* session, uint8_t flags, int32_t id, const uint8_t* data,
                                     size_t len, void* user) noexcept {
    try {
      return on_data_chunk_recv(session, flags, id, data, len, user);
    } catch (...) {
      return stream_failed(user, id);
    }
  }

  static int guarded_stream_close(nghttp2_session* session, int32_t id, uint32_t code, void* user) noexcept {
    try {
      return on_stream_close(session, id, code, user);
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  // Notes when a header block begins and when another frame shows it has ended (a block's
  // frames come one after the other, nothing between them). A session that found no room
  // reads no further: the connection is ended once the read returns.
  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) noexcept {
    auto& self = self_of(user);
    if (self.memory_.session_refused()) return NGHTTP2_ERR_CALLBACK_FAILURE;
    if (hd->type == NGHTTP2_HEADERS) {
      if (self.block_since_ == Clock::time_point::max()) self.block_since_ = Clock::now();
    } else if (hd->type != NGHTTP2_CONTINUATION) {
      self.block_since_ = Clock::time_point::max();
    }
    return 0;
  }

  static int on_invalid_frame_recv(nghttp2_session*, const nghttp2_frame* frame, int, void* user) noexcept {
    if (frame->hd.type == NGHTTP2_HEADERS) self_of(user).block_since_ = Clock::time_point::max();
    return 0;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& self = self_of(user);
    auto s = std::make_unique<Stream>();
    s->id = frame->hd.stream_id;
    s->body_flow.start(Clock::now());
    if (self.streams_.empty()) self.leave_idle();
    // Without room even for the stream, it keeps no fields and is answered busy.
    s->head_refused = !self.memory_.add(kStreamCost);
    self.streams_[s->id] = std::move(s);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* s = self_of(user).find(frame->hd.stream_id);
    if (!s) return 0;
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > kHeaderBytesLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    if (s->head_refused) return 0;
    auto& self = self_of(user);
    s->fields_cost += field_cost(namelen, valuelen);
    if (!self.memory_.add(field_cost(namelen, valuelen))) {
      s->head_refused = true;
      self.memory_.remove(std::exchange(s->fields_cost, 0));
      s->req = Request();
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->req.method_text = std::string(v);
    } else if (n == ":path") {
      s->req.target = std::string(v);
    } else if (!n.empty() && n[0] != ':') {
      if (n == "content-length") {
        uint64_t len = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), len);
        if (ec == std::errc() && end == v.data() + v.size()) s->content_length = len;
      }
      s->req.headers.emplace_back(unicode_text::ascii_lower(n), std::string(v));  // already lower case on the wire
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = self_of(user);
    if (frame->hd.type == NGHTTP2_HEADERS) self.block_since_ = Clock::time_point::max();
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* s = self.find(frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) self.plan(*s);
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      s->request_done = true;
      if (!s->answered) self.ready(*s);
    }
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                                void* user) {
    auto& self = self_of(user);
    Stream* s = self.find(id);
    if (!s) return 0;
    s->body_flow.add(len);
    self.payload_moved_ = true;
    if (s->answered || s->plan.body != BodyUse::Keep) return 0;
    if (s->req.body.size() + len > s->plan.body_limit) {
      self.drop_body(*s);
      s->answered = true;
      self.respond(*s, body_too_large());
      return 0;
    }
    // Past what this connection may buffer, or what the process has room for: busy. While
    // the connection buffers little, its bodies go uncounted, like every request's small
    // pieces (memory_budget): the hot path touches no shared counter.
    const bool counted = self.body_bytes_ + len >= memory_budget::kRequestUntrackedBelow;
    const bool over_connection = self.body_bytes_ + len > limits().connection_body_budget;
    const auto refused = !over_connection && counted ? s->req.hold_body(s->req.body.size() + len) : std::nullopt;
    if (refused == memory_budget::Refusal::Busy && !self.room_wait_ && self.may_wait_for_room(*s)) {
      self.wait_for_room(*s, data, len);
      return NGHTTP2_ERR_PAUSE;  // nghttp2 returns at once; the rest of the input waits too
    }
    if (over_connection || refused) {
      self.drop_body(*s);
      s->answered = true;
      self.respond(*s, text_response(kBusyStatus, kBusyText));
      return 0;
    }
    s->req.body.append(reinterpret_cast<const char*>(data), len);
    self.body_bytes_ += len;
    self.note_body_progress(*s);
    return 0;
  }

  // Keeps the refused piece (at most a frame) and, in receive(), the input after it, until
  // retry_room() finds room for the piece or gives up.
  void wait_for_room(Stream& s, const uint8_t* data, size_t len) {
    room_wait_.emplace();
    room_wait_->id = s.id;
    room_wait_->piece.assign(reinterpret_cast<const char*>(data), len);
    room_wait_->until = s.room_wait_until;
  }

  // A body waits for room a second in all, over all its pieces.
  static bool may_wait_for_room(Stream& s) {
    const auto now = Clock::now();
    if (s.room_wait_until == Clock::time_point()) s.room_wait_until = now + kRoomWait;
    return now < s.room_wait_until;
  }

  void retry_room_soon() {
    room_timer_.expires_after(kRoomRetry);
    room_timer_.async_wait([self = shared_from_this()](error_code) { self->retry_room(); });
  }

  // Looks at the budget without asking (a refusal would set off another cut), then takes
  // the room when it seems free; the piece is kept, or the stream answered busy once the
  // wait is over. Reading then goes on from the input held back.
  void retry_room() {
    if (closed_ || !room_wait_) return;
    RoomWait& w = *room_wait_;
    Stream* s = find(w.id);
    if (s && !s->answered) {
      const size_t want = s->req.body.size() + w.piece.size();
      const size_t held = s->req.body_held ? s->req.body_held->bytes() : 0;
      const auto& budget = memory_budget::process();
      const bool seems_free = held >= want || budget.in_use() + (want - held) <= budget.capacity();
      if (seems_free && !s->req.hold_body(want)) {
        s->req.body.append(w.piece);
        body_bytes_ += w.piece.size();
        note_body_progress(*s);
      } else if (Clock::now() < w.until) {
        return retry_room_soon();
      } else {
        drop_body(*s);
        s->answered = true;
        respond(*s, text_response(kBusyStatus, kBusyText));
      }
    }
    const std::string rest = std::move(w.rest);
    room_wait_.reset();
    if (!receive(rest.data(), rest.size())) return;
    flush();
    read();
  }

  // A body large enough to be counted joins the registry, and keeps it up to date.
  void note_body_progress(Stream& s) {
    if (!s.transfer) {
      if (s.req.body.size() < memory_budget::kRequestUntrackedBelow || !s.req.body_held) return;
      s.transfer.emplace(waiting_transfers::process(), waiting_transfers::Kind::Body,
                         [self = weak_from_this(), executor = socket_.get_executor(), id = s.id] {
                           asio::post(executor, [self, id] {
                             if (auto alive = self.lock()) alive->cut_for_room(id);
                           });
                         },
                         Clock::now());
    }
    s.transfer->progress(s.req.body_held->bytes(), s.req.body.size(), Clock::now());
  }

  // The registry asked this stream's body to make room: what it holds goes now and the
  // stream is answered "busy" (the rest of its body is ignored). Any other state (its
  // body complete, the stream gone) has let go already.
  void cut_for_room(int32_t id) {
    if (closed_) return;
    Stream* s = find(id);
    if (!s || !s->transfer || s->answered) return;
    drop_body(*s);
    s->answered = true;
    respond(*s, text_response(kBusyStatus, "The server needed the memory this request body held; try again shortly"));
    flush();
  }

  // The registry asked this stream's answer to make room: the stream is reset and what it
  // holds freed now, as for a stream too slow. Any other state (the answer all sent, the
  // stream gone) has let go already.
  void cut_answer_for_room(int32_t id) {
    if (closed_) return;
    Stream* s = find(id);
    if (!s || !s->answer_transfer) return;
    expire(*s);
    if (!closed_) flush();
  }

  // Resets the stream and frees what it holds now rather than when the reset is sent.
  void expire(Stream& s) {
    s.expired = true;
    ++expired_;
    s.answered = true;
    release(s);
    reset(s.id, NGHTTP2_CANCEL);
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto& self = self_of(user);
    if (Stream* s = self.find(id)) {
      s->gone->store(true, std::memory_order_relaxed);
      if (s->running) --self.running_;
      if (s->expired) --self.expired_;
      self.release(*s);
      self.memory_.remove(kStreamCost + s->fields_cost);
      self.streams_.erase(id);
      if (self.streams_.empty()) {
        self.idle_since_ = Clock::now();
        self.join_idle();
      }
    }
    return 0;
  }

  // The next piece of an answer, as the client's windows let nghttp2 send it: copied from
  // the answer held, or read from its file only now. A file that ends early or fails to
  // read resets the stream (its announced length cannot be kept).
  static ssize_t read_out(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* user) {
    auto& self = self_of(user);
    auto* s = static_cast<Stream*>(source->ptr);
    if (!s->sending) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // released by a reset on its way
    const uint64_t total = s->file ? s->file->size() : s->out.size();
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, total - s->sent));
    if (s->file) {
      const ssize_t got = s->file->read_at(s->sent, reinterpret_cast<char*>(buf), n);
      if (got <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      n = static_cast<size_t>(got);
    } else {
      std::copy_n(s->out.data() + s->sent, n, buf);
    }
    s->sent += n;
    const auto now = Clock::now();
    s->answer_flow.add(n, now);
    self.payload_moved_ = true;
    if (s->sent == total) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      s->sending = false;
      s->answer_transfer.reset();  // all handed over: nothing waits on the client
    } else if (s->answer_transfer) {
      s->answer_transfer->progress(s->out.capacity(), s->sent, now);
    }
    return static_cast<ssize_t>(n);
  }

  // --- the two phases

  void plan(Stream& s) {
    if (s.head_refused) {
      s.answered = true;
      return respond(s, text_response(kBusyStatus, kBusyText));  // the rest of the body is ignored
    }
    s.req.method = parse_method(s.req.method_text);
    s.is_head = s.req.method == Method::Head;
    s.req.path = s.req.target.substr(0, s.req.target.find('?'));
    s.plan = plan_request(ctx_.table, s.req, s.content_length);
    if (s.plan.answer) {
      s.answered = true;
      respond(s, std::move(*s.plan.answer));  // the rest of the body is ignored
    }
  }

  void drop_body(Stream& s) {
    s.transfer.reset();
    body_bytes_ -= std::min(body_bytes_, s.req.body.size());
    std::string().swap(s.req.body);
    s.req.body_held.reset();
  }

  // Frees what the stream holds (its body, its answer and their shares of the budgets),
  // at once, though the stream itself may live on until its RST_STREAM is sent.
  void release(Stream& s) {
    drop_body(s);
    s.answer_transfer.reset();
    s.sending = false;
    output_bytes_ -= s.out_counted;
    s.out_counted = 0;
    const bool large = s.out.capacity() >= heap_trim::kTrimAfterBytes;
    std::string().swap(s.out);
    s.out_reserved.reset();
    s.file.reset();
    if (large) heap_trim::request();
  }

  // The request is complete: run it now, or once the client has read enough of the
  // answers already waiting.
  void ready(Stream& s) {
    s.answered = true;
    s.transfer.reset();  // complete: it waits on us now
    if (output_bytes_ > limits().connection_output_budget) return waiting_.push_back(s.id);
    execute(s);
  }

  void run_waiting() {
    while (!waiting_.empty() && output_bytes_ <= limits().connection_output_budget) {
      int32_t id = waiting_.front();
      waiting_.pop_front();
      if (Stream* s = find(id)) execute(*s);
    }
  }

  void execute(Stream& s) {
    const Route& route = *s.plan.route;
    if (route.run == Run::Inline && s.req.body.size() <= limits().inline_body_max) {
      auto res = run_route_guarded(route, s.req);
      drop_body(s);
      if (!res) return reset(s.id);
      return respond(s, std::move(*res));
    }
    body_bytes_ -= std::min(body_bytes_, s.req.body.size());  // the job owns the body now
    s.running = true;
    ++running_;
    // The job holds the header fields now, and with them their count, however soon the
    // stream closes: the connection hears they are freed once the job is done.
    const size_t fields_cost = std::exchange(s.fields_cost, 0);
    bool queued = ctx_.lane_of(route).submit(
        [self = shared_from_this(), id = s.id, gone = s.gone, &route, fields_cost, req = std::move(s.req)]() mutable {
          // The client reset the stream while the job waited: nobody wants the answer.
          // A reset while it runs stops it before its next outside call.
          std::optional<Response> res;
          if (!gone->load(std::memory_order_relaxed)) {
            cancellation::Scope scope(gone.get());
            res = run_route_guarded(route, req);
          }
          req = Request();  // its body, its fields and their holds go before the connection hears
          asio::post(self->socket_.get_executor(), [self, id, fields_cost, res = std::move(res)]() mutable {
            self->finish_blocking(id, fields_cost, std::move(res));
          });
        });
    if (!queued) {
      memory_.remove(fields_cost);  // the job, and the request with it, are gone
      s.running = false;
      --running_;
      respond(s, text_response(kBusyStatus, kBusyText));
    }
  }

  void finish_blocking(int32_t id, size_t fields_cost, std::optional<Response> res) {
    memory_.remove(fields_cost);
    if (closed_) return;
    note_progress();  // up to now, this stream waited on us
    Stream* s = find(id);
    if (s) {
      s->running = false;
      --running_;
      if (res) {
        respond(*s, std::move(*res));
      } else {
        reset(id);
      }
    }
    flush();
  }

  void respond(Stream& s, Response r) {
    s.out = std::move(r.body);
    s.out_reserved = std::move(r.reserved);
    s.file = std::move(r.file);
    s.sent = 0;
    // A file's answer holds a frame at a time, not its size: it does not count here.
    const uint64_t length = s.file ? s.file->size() : s.out.size();
    const bool no_body = s.is_head || length == 0;
    if (no_body) {
      release(s);
    } else if (!s.file) {
      s.out_counted = s.out.size();
      output_bytes_ += s.out_counted;
    }
    std::vector<std::string> texts;
    texts.reserve(4 + 2 * r.headers.size());
    texts.push_back(":status");
    texts.push_back(std::to_string(r.status));
    if (!r.content_type.empty()) {
      texts.push_back("content-type");
      texts.push_back(std::move(r.content_type));
    }
    texts.push_back("content-length");
    texts.push_back(std::to_string(length));
    for (auto& [name, value] : r.headers) {
      texts.push_back(unicode_text::ascii_lower(name));
      texts.push_back(std::move(value));
    }
    std::vector<nghttp2_nv> nv;
    for (size_t i = 0; i + 1 < texts.size(); i += 2) nv.push_back(make_nv(texts[i], texts[i + 1]));

    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = read_out;
    if (nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), no_body ? nullptr : &provider) != 0) {
      release(s);
      return reset(s.id);
    }
    if (!no_body) {
      s.sending = true;
      s.answer_flow.start(Clock::now());
      // A counted answer can be cut to make room while it waits on the client.
      if (s.out_reserved) {
        s.answer_transfer.emplace(waiting_transfers::process(), waiting_transfers::Kind::Answer,
                                  [self = weak_from_this(), executor = socket_.get_executor(), id = s.id] {
                                    asio::post(executor, [self, id] {
                                      if (auto alive = self.lock()) alive->cut_answer_for_room(id);
                                    });
                                  },
                                  Clock::now());
      }
    }
  }

  void reset(int32_t id, uint32_t code = NGHTTP2_INTERNAL_ERROR) {
    // Not even a reset could be queued (out of memory): the stream would hang, so the connection ends.
    if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code) != 0) close();
  }

  // --- time limits

  // Whether some stream waits on the client: not on its handler, nor only for its reset to go out.
  bool client_owes() const { return running_ + expired_ < streams_.size(); }

  // Folds what happened since the last look into the connection's payload clock, which
  // stands still while nothing waits on the client.
  void note_progress() {
    if (payload_moved_ || !client_owes()) payload_at_ = Clock::now();
    payload_moved_ = false;
  }

  // When the stream falls below the payload rate (max: it waits on us, or is reset).
  Clock::time_point stream_due(const Stream& s) const {
    auto when = Clock::time_point::max();
    if (s.running || s.expired) return when;
    if (!s.request_done) when = s.body_flow.due();
    // An answer is judged while the client's windows hold it back; one that could go
    // waits on the socket (the write limit) or on its turn among the streams.
    if (s.sending && std::min(nghttp2_session_get_stream_remote_window_size(session_, s.id),
                              nghttp2_session_get_remote_window_size(session_)) <= 0) {
      when = std::min(when, s.answer_flow.due());
    }
    return when;
  }

  // When the connection as a whole passes a limit: its write, its payload stall, or the
  // idle limit (max: none applies now).
  Clock::time_point connection_due() const {
    auto when = Clock::time_point::max();
    if (writing_) when = write_started_ + limits().write_stall;
    if (block_overdue_at() != Clock::time_point::max()) when = std::min(when, block_overdue_at());
    if (streams_.empty()) return goaway_sent_ ? when : std::min(when, idle_since_ + limits().idle);
    if (client_owes()) when = std::min(when, payload_at_ + limits().body_stall);
    return when;
  }

  // When the header block being received has been unfinished too long (max: none is, or
  // the connection is ending anyway). Until it ends the client can send nothing else, and
  // what it holds so far sits in the session.
  Clock::time_point block_overdue_at() const {
    if (goaway_sent_ || block_since_ == Clock::time_point::max()) return Clock::time_point::max();
    return block_since_ + limits().head;
  }

  // The earliest time a stream falls below its rate, from a look at every stream; taken
  // at most once a scan period, since a connection reads and writes far more often than
  // that. Between two looks a stream may newly wait on the client (a window closed): so
  // while any does, the deadline is at most a period away, and a stream is cut at most a
  // period late.
  Clock::time_point streams_due(Clock::time_point now) {
    if (now < next_scan_) return streams_due_;
    streams_due_ = Clock::time_point::max();
    for (const auto& [id, s] : streams_) streams_due_ = std::min(streams_due_, stream_due(*s));
    next_scan_ = now + scan_period();
    return streams_due_;
  }

  static Duration scan_period() {
    return std::min<Duration>(std::chrono::milliseconds(100), limits().payload_grace / 8);
  }

  void update_deadline() {
    if (closed_) return;
    note_progress();
    const auto now = Clock::now();
    auto when = std::min(connection_due(), streams_due(now));
    if (client_owes()) when = std::min(when, next_scan_);
    if (when == Clock::time_point::max()) return deadline_.clear();
    deadline_.at(when);
  }

  void on_deadline() {
    if (closed_) return;
    note_progress();
    const auto now = Clock::now();
    next_scan_ = now;  // the look below changes streams: the next deadline looks afresh
    for (auto& [id, s] : streams_) {
      if (stream_due(*s) > now) continue;
      // Too slow: reset, and what it holds freed now rather than when the reset is sent.
      expire(*s);
      if (closed_) return;
    }
    if (connection_due() <= now) {
      const bool write_stalled = writing_ && write_started_ + limits().write_stall <= now;
      if (write_stalled) return close();
      if (block_overdue_at() <= now) {
        end_with_goaway(NGHTTP2_ENHANCE_YOUR_CALM);
      } else if (!streams_.empty() || goaway_sent_) {
        return close();
      } else {
        end_with_goaway(NGHTTP2_NO_ERROR);  // idle
      }
    }
    flush();
  }

  // Says goodbye properly, then closes once it is written; a client that never reads it
  // is cut off after the write limit.
  void end_with_goaway(uint32_t code) {
    goaway_sent_ = true;
    close_after_write_ = true;
    if (nghttp2_session_terminate_session(session_, code) != 0) close();
  }

  // --- I/O

  // False when reading must not go on: the connection ends, or waits for room.
  bool receive(const char* data, size_t n) {
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), n);
    if (memory_.session_refused()) {
      flush();  // ends the connection
      return false;
    }
    if (rv < 0) {
      // A protocol error: nghttp2 has queued GOAWAY; send it, then close.
      close_after_write_ = true;
      flush();
      return false;
    }
    if (room_wait_ && !room_wait_->started) {
      // Paused on a piece that found no room: the input not taken yet waits with it.
      room_wait_->started = true;
      room_wait_->rest.assign(data + rv, n - static_cast<size_t>(rv));
      flush();
      retry_room_soon();
      return false;
    }
    return true;
  }

  // Frames are read into the I/O thread's room and taken by nghttp2 at once: a
  // connection keeps no read buffer of its own.
  void read() {
    read_into_room(socket_, kReadRoom, [self = shared_from_this()](error_code ec, std::string_view fresh) {
      if (ec) return self->close();
      self->note_progress();
      if (!self->receive(fresh.data(), fresh.size())) return;
      self->flush();
      self->read();
    });
  }

  void flush() {
    if (closed_) return;
    // What the client made the session hold found no room in the memory budget.
    if (memory_.session_refused() && !goaway_sent_) {
      end_with_goaway(NGHTTP2_ENHANCE_YOUR_CALM);
      if (closed_) return;
    }
    if (!writing_) write();
    update_deadline();
  }

  void write() {
    run_waiting();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return close();
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      if (out_.size() >= kWriteChunk) break;
    }
    if (out_.empty()) {
      if (close_after_write_ ||
          (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
        close();
      }
      return;
    }
    writing_ = true;
    write_started_ = Clock::now();
    asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](error_code ec, size_t) {
      self->writing_ = false;
      if (self->out_.capacity() > kKeptWriteBuffer) {
        std::string().swap(self->out_);
      } else {
        self->out_.clear();
      }
      if (ec) return self->close();
      self->note_progress();
      self->flush();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    leave_idle();
    deadline_.cancel();
    for (auto& [id, s] : streams_) {
      s->gone->store(true, std::memory_order_relaxed);
      release(*s);
    }
    waiting_.clear();
    room_wait_.reset();
    room_timer_.cancel();
    error_code ec;
    socket_.close(ec);
  }

  tcp::socket socket_;
  const ServerContext& ctx_;
  IdleList& idle_;
  IdleList::Position idle_at_;
  // What the session and the streams hold; the session counts into it until it is
  // deleted, in the destructor's body.
  ConnectionMemory memory_;
  OpenConnection counted_;
  Deadline deadline_;
  Clock::time_point idle_since_ = Clock::now();
  Clock::time_point payload_at_ = Clock::now();  // payload last moved, or nothing waited on the client
  Clock::time_point write_started_;
  bool payload_moved_ = false;   // DATA came or went since payload_at_ was last set
  Clock::time_point block_since_ = Clock::time_point::max();  // a header block began and has not ended
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;
  std::deque<int32_t> waiting_;  // complete requests held back until the client reads
  size_t body_bytes_ = 0;        // request body bytes buffered by this connection
  size_t output_bytes_ = 0;      // answer bytes of streams not yet closed
  size_t running_ = 0;           // streams whose handler is on the pool
  size_t expired_ = 0;           // streams reset for want of progress, their RST not yet sent
  Clock::time_point streams_due_ = Clock::time_point::max();  // as of the last look at every stream
  Clock::time_point next_scan_{};                              // when the next look is due
  // A body piece waiting for room, and the input after it (reading stops meanwhile).
  struct RoomWait {
    int32_t id = 0;
    std::string piece;
    std::string rest;
    Clock::time_point until;
    bool started = false;  // receive() has kept the rest and set the timer
  };
  std::optional<RoomWait> room_wait_;
  asio::steady_timer room_timer_{socket_.get_executor()};
  std::string out_;
  bool writing_ = false;
  bool closed_ = false;
  bool close_after_write_ = false;
  bool goaway_sent_ = false;
};

}  // namespace

void start_http2(tcp::socket socket, std::string_view initial, const ServerContext& ctx, Arrival arrival) {
  std::make_shared<H2Connection>(std::move(socket), ctx, std::move(arrival))->start(initial);
}

}  // namespace brindlewick::http
