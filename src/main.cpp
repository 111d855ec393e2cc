// The process entry: runtime, route table, the three start-up lines, bind, serve.
#include <malloc.h>
#include <sys/resource.h>

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include "db/connection.h"
#include "db/log_row_writer.h"
#include "failure_log.h"
#include "heap_trim.h"
#include "http/server.h"
#include "http_client.h"
#include "routes.h"
#include "row_hash.h"

namespace brindlewick {
namespace {

constexpr uint16_t kPort = 8090;
constexpr int kStartupFailure = 101;

// Ends the process at once: the runtime's threads may still be running, and tearing
// objects down under them would race.
[[noreturn]] void fail_startup(const std::string& error) {
  std::cerr << error << std::endl;
  std::_Exit(kStartupFailure);
}

// Every client connection is a descriptor; the soft limit is often far below what the
// system allows this process.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// How long the end of the process waits for the database at most: the decision rows kept
// for the log table, then the cancels still running.
constexpr std::chrono::seconds kDatabaseAtExit{5};
// The part of it the rows kept may use.
constexpr std::chrono::milliseconds kKeptRowsAtExit{4000};

// The rows kept and not written at the end: one line, past the failure lines' limit, so
// the count is always heard.
void report_rows_not_written(size_t rows) {
  const std::string line =
      failure_log::format_line("database step log_traffic", "rows not written",
                               std::to_string(rows) + " decision rows kept for the log table were not written "
                                                      "before the process ended") +
      "\n";
  std::cerr << line << std::flush;
}

// SIGTERM and SIGINT end the process as their default action does, once the decision
// rows kept for the log table are written (or their time is up) and the database cancels
// still on their way have gone through, in kDatabaseAtExit at most: a pooler in front of
// the database fails when a cancel request's connection closes under it. The two signals
// are blocked in every thread (the mask is set before any thread starts and inherited)
// and taken here.
void end_on_signal_after_cancels(sigset_t signals) {
  int taken = 0;
  while (::sigwait(&signals, &taken) != 0) {
  }
  const auto start = db::DbClock::now();
  db::db_finish_kept_rows(start + kKeptRowsAtExit);
  db::db_end_cancels(start + kDatabaseAtExit);
  // Counted last: an insert cancelled meanwhile keeps its row, which is not written now.
  if (const size_t left = db::db_kept_rows_pending(); left > 0) report_rows_not_written(left);
  std::signal(taken, SIG_DFL);
  ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  ::raise(taken);
  std::_Exit(128 + taken);  // not reached: the default action ends the process
}

sigset_t block_ending_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

}  // namespace
}  // namespace brindlewick

int main() {
  using namespace brindlewick;
  // A peer that closes early must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  const sigset_t ending = block_ending_signals();
  try {
    std::thread(end_on_signal_after_cancels, ending).detach();
  } catch (const std::system_error& e) {
    fail_startup(std::string("cannot start the signal thread: ") + e.what());
  }
  raise_descriptor_limit();
  http_client::global_init();
  // Linked with jemalloc, the allocator returns freed memory by itself (see
  // allocator_settings.cpp); what follows is for glibc's malloc.
#ifndef BRINDLEWICK_JEMALLOC
  // glibc hands freed arena memory back to the kernel eagerly; under load every such
  // madvise costs a TLB shoot-down on all CPUs (measured: a third of the CPU time). Keep
  // freed memory up to these sizes in the process instead. The trim threshold also caps
  // what each thread arena keeps at its top after a burst of large requests: the heap
  // trim after a burst cannot reach that part of an arena, so a large one would keep
  // the burst's peak for good.
  mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
  // Started now: trims are asked for from destructors, where a thread that cannot be
  // created would end the process.
  if (auto error = heap_trim::start()) fail_startup(*error);
#endif

  // BLAKE3 picks its SIMD code on the first digest and keeps the choice in a plain
  // global: taken once here, before any thread can hash, it is never written again.
  (void)row_hash::blake3_digest("brindlewick");

  auto built = http::Server::build();
  if (auto* error = std::get_if<std::string>(&built)) fail_startup(*error);
  auto& server = *std::get<std::unique_ptr<http::Server>>(built);

  const http::RouteTable table = routes::build_route_table();

  // Flushed line by line: SIGTERM ends the process without flushing buffers.
  std::cout << "Brindlewick running on http://0.0.0.0:8090" << std::endl;
  std::cout << "Dashboard: http://localhost:8090/" << std::endl;
  std::cout << "API: http://localhost:8090/api/v1/" << std::endl;

  if (auto error = server.bind("0.0.0.0", kPort)) fail_startup(*error);
  server.run(table);
}
