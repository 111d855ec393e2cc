#!/usr/bin/env bash
# Slow clients: the keyword route's rate (wrk, 64 connections) alone, then again while
# 2,000 slowloris connections and 10,000 idle ones are held, with the worst time a fresh
# client waits for its answer meanwhile. Targets: worst fresh-client latency under 1 s,
# and the rate with the slow clients held at least 0.8 of the rate without (loopback only).
#
# Usage: bench/slow_clients.sh [seconds per wrk run, default 10]
# Uses the release binary in build-server-rel (BUILD_DIR to change), as bench/http_bench.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION=${1:-10}
BUILD=${BUILD_DIR:-build-server-rel}
source bench/bench_server.sh
holder_pid=""
trap '[ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null; stop_bench_server' EXIT
start_bench_server

cat >"$work/keyword.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '[{"request_id":"r1","url":"http://games.example.org/play","device_id":"d"}]'
LUA
rate() { awk '/Requests\/sec/ {print $2}' "$1"; }
url="http://127.0.0.1:$PORT/api/v1/classify/keyword"

wrk -t4 -c64 -d"${DURATION}s" -s "$work/keyword.lua" "$url" >"$work/alone.txt"
echo "keyword route alone:            $(rate "$work/alone.txt") requests/s"

# Held a little longer than the measurement, well inside the 30 s head limit.
python3 bench/slow_clients.py 2000 10000 $((DURATION + 8)) "$work/ready" >"$work/holder.txt" &
holder_pid=$!
for _ in $(seq 600); do [ -f "$work/ready" ] && break; sleep 0.1; done
wrk -t4 -c64 -d"${DURATION}s" -s "$work/keyword.lua" "$url" >"$work/held.txt"
wait "$holder_pid" || true
holder_pid=""
echo "keyword route with slow clients: $(rate "$work/held.txt") requests/s"
awk -v a="$(rate "$work/alone.txt")" -v b="$(rate "$work/held.txt")" 'BEGIN {printf "ratio: %.2f\n", b / a}'
cat "$work/holder.txt"
grep -E "Non-2xx|Socket errors" "$work/held.txt" || true
kill -0 "$server_pid" 2>/dev/null || { echo "server died" >&2; cat "$work/server.err" >&2; exit 1; }
