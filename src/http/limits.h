// The server's bounds on what one client may hold: time limits, body budgets, HTTP/2
// stream count, the lanes' thread pools. Read once at start-up; constant afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace brindlewick::http {

using Duration = std::chrono::milliseconds;

struct Limits {
  // From accept to the end of the request head (also the HTTP/2 preface); on a kept-alive
  // connection, from the next request's first byte to the end of its head.
  Duration head = std::chrono::seconds(30);
  // A kept-alive HTTP/1 connection waiting for its next request; an HTTP/2 connection
  // with no stream open (then ended with GOAWAY).
  Duration idle = std::chrono::seconds(60);
  // A request body, or an HTTP/2 connection with streams waiting for the client, that
  // makes no progress for this long ends the connection.
  Duration body_stall = std::chrono::seconds(30);
  // An answer the client does not read for this long ends the connection.
  Duration write_stall = std::chrono::seconds(30);
  // A request body or an answer that waits on the client must move payload (body and
  // answer bytes; on HTTP/2 its DATA frames) at least at min_payload_rate bytes a second:
  // it starts with payload_grace of time, each byte buys 1/min_payload_rate seconds more,
  // and no more than payload_grace is ever banked ahead (see PayloadRate). Below that the
  // stream is reset or the connection closed, and what it held is released.
  Duration payload_grace = std::chrono::seconds(10);
  size_t min_payload_rate = 1024;
  // Blocking-pool threads above the initial ones end after this long idle.
  Duration pool_idle = std::chrono::seconds(30);

  // Concurrent streams on one HTTP/2 connection.
  uint32_t h2_max_streams = 100;
  // Request body bytes one connection may hold buffered at once, across its streams.
  size_t connection_body_budget = 8u * 1024 * 1024;
  // Answers the client has not yet read that one HTTP/2 connection may hold; further
  // finished handlers wait (their streams are answered as the client reads).
  size_t connection_output_budget = 16u * 1024 * 1024;
  // Inline-module request bodies above this size run on the blocking lane, so that
  // a large computation never holds up the other connections of an I/O thread.
  size_t inline_body_max = 64 * 1024;

  // Threads at most and jobs waiting at most, per lane (see Run).
  struct Lane {
    size_t max_threads;
    size_t max_queued;
  };
  Lane blocking_lane{256, 1024};
  Lane url_check_lane{256, 1024};
  // Threads that wait on outside peers: the local LLM serves a few calls at once anyway
  // (see call_gate), and each peer call has a time limit of its own.
  Lane peers_lane{64, 1024};
};

// The production limits, or, when the test-only environment variable
// BRINDLEWICK_TEST_TIMEOUTS holds a number of milliseconds, the same limits with every
// time limit set to that number. Read on the first call (at start-up).
const Limits& limits();

}  // namespace brindlewick::http
