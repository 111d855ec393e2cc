#!/usr/bin/env bash
# HTTP/2 clients that hold memory with control frames only (bench/h2_hold.py): stopped
# bodies, window-0 streams of a 10 MiB static file, window-0 answers pinned by PINGs
# while a well-behaved client asks, streams never sent. Goals: peak RSS <= 512 MiB, RSS
# back within 64 MiB of idle 10 s after, health answered throughout, the well-behaved
# client answered 200 within 40 s and from then on.
#
# Usage: bench/h2_hold.sh [scenarios, e.g. 1,3; default all] [seconds held, default 60]
# Uses the release binary in build-server-rel (BUILD_DIR to change), as bench/http_bench.sh.
# Puts big.bin under /static/__h2_hold/ of the static directory while it runs.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build-server-rel}
STATIC_FIXTURE=/opt/pellorix/brindlewick-app/static/__h2_hold
source bench/bench_server.sh
trap 'rm -rf "$STATIC_FIXTURE"; stop_bench_server' EXIT
start_bench_server
mkdir -p "$STATIC_FIXTURE"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$STATIC_FIXTURE/big.bin"
ulimit -n 65536 2>/dev/null || true
python3 bench/h2_hold.py "$server_pid" "$@"
