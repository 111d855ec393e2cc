#!/usr/bin/env bash
# Soak: 256 connections for 60 s over the module routes, half HTTP/1.1 keep-alive (wrk)
# and half h2c with prior knowledge (h2load), at the same time. Prints the requests
# answered, the answers that were not 2xx, the socket errors, and the server's resident
# memory before, right after and 10 s after the run (loopback only).
#
# Usage: bench/soak.sh [seconds, default 60] [connections, default 256]
# Uses the release binary in build-server-rel (BUILD_DIR to change), as bench/http_bench.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION=${1:-60}
CONNS=${2:-256}
BUILD=${BUILD_DIR:-build-server-rel}
source bench/bench_server.sh
trap stop_bench_server EXIT
start_bench_server
rss() { awk '/VmRSS/ {print $2 " kB"}' "/proc/$server_pid/status"; }

# The inline module routes with a body each can read; every route answers 200.
ROUTES=(
  "/api/v1/classify/keyword|[{\"request_id\":\"r1\",\"url\":\"http://games.example.org/play\",\"device_id\":\"d\"}]"
  "/api/v1/blocklist/lookup|[{\"request_id\":\"r2\",\"url\":\"http://example.com/\",\"device_id\":\"d\"}]"
  "/api/v1/decide/realtime|[{\"request_id\":\"r3\",\"url\":\"http://unknown.example/\",\"device_id\":\"d\"}]"
  "/api/v1/decide/block|[{\"request_id\":\"r4\",\"url\":\"u\",\"category\":\"games\",\"confidence\":0.9,\"source\":\"s\"}]"
  "/api/v1/classify/ml|[{\"request_id\":\"r5\",\"url\":\"u\",\"category\":\"games\",\"confidence\":0.9,\"source\":\"s\"}]"
  "/api/v1/device/register|[{\"key\":\"device_id\",\"value\":\"d1\"}]"
  "/api/v1/heal/db|[]"
  "/api/v1/dash/overview|[{\"key\":\"endpoint\",\"value\":\"overview\"}]"
)

{
  echo 'local routes = {'
  for r in "${ROUTES[@]}"; do
    path=${r%%|*}; body=${r#*|}
    printf '  {[=[%s]=], [=[%s]=]},\n' "$path" "$body"
  done
  echo '}'
  cat <<'LUA'
local i = 0
request = function()
  i = i % #routes + 1
  return wrk.format("POST", routes[i][1], {["Content-Type"] = "application/json"}, routes[i][2])
end
LUA
} >"$work/soak.lua"

h2uris=()
for r in "${ROUTES[@]}"; do h2uris+=("http://127.0.0.1:$PORT${r%%|*}"); done
printf '%s' '[{"request_id":"r","url":"http://example.com/","device_id":"d"}]' >"$work/h2body.json"

half=$((CONNS / 2))
echo "RSS before:   $(rss)"
wrk -t4 -c"$half" -d"${DURATION}s" -s "$work/soak.lua" "http://127.0.0.1:$PORT" >"$work/wrk.txt" 2>&1 &
wrk_pid=$!
h2load -c"$half" -m1 -t4 -D"$DURATION" -d "$work/h2body.json" -H "Content-Type: application/json" \
  "${h2uris[@]}" >"$work/h2load.txt" 2>&1 || true
wait "$wrk_pid" || true
echo "RSS after:    $(rss)"
sleep 10
echo "RSS 10 s on:  $(rss)"

echo "--- HTTP/1.1 (wrk, $half connections, ${DURATION} s)"
grep -E "requests in|Non-2xx|Socket errors|Requests/sec" "$work/wrk.txt" || cat "$work/wrk.txt"
grep -q "Non-2xx" "$work/wrk.txt" || echo "  Non-2xx or 3xx responses: 0"
grep -q "Socket errors" "$work/wrk.txt" || echo "  Socket errors: none"
echo "--- h2c (h2load, $half connections, ${DURATION} s)"
grep -E "^requests:|^status codes:|^finished in|^errors" "$work/h2load.txt" || cat "$work/h2load.txt"
kill -0 "$server_pid" 2>/dev/null || { echo "server died" >&2; cat "$work/server.err" >&2; exit 1; }
