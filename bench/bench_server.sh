# Sourced by the benchmarks that run the server on its fixed port: takes the lock the
# black-box tests hold while their server runs (PORT_LOCK to use another, e.g. in a network
# namespace of its own), waits for the port to be free and starts $BUILD/src/brindlewick in
# the background. Sets $work (a scratch directory) and $server_pid; the caller's EXIT trap
# calls stop_bench_server.
PORT=8090
[ -x "$BUILD/src/brindlewick" ] || { echo "no $BUILD/src/brindlewick (build it first)" >&2; exit 1; }

work=$(mktemp -d)
server_pid=""

stop_bench_server() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; }

start_bench_server() {
  exec 9>"${PORT_LOCK:-/tmp/brindlewick-port-8090.lock}"
  flock 9
  for _ in $(seq 300); do port_busy || break; sleep 1; done
  port_busy && { echo "port $PORT stays busy" >&2; exit 1; }
  "$BUILD/src/brindlewick" >"$work/server.out" 2>"$work/server.err" 9>&- &
  server_pid=$!
  for _ in $(seq 100); do port_busy && break; sleep 0.1; done
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err" >&2; exit 1; }
}
