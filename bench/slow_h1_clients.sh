#!/usr/bin/env bash
# Peak memory of the server under slow and abusive HTTP/1.1 clients (bench/slow_h1_clients.py):
# dripped 2 MiB bodies, a 10 MiB static file nobody reads, huge chunked trailers and chunk
# extensions, and a pin of slow clients against a well-behaved one. Goals: every peak
# <= 512 MiB, RSS back within 64 MiB of idle 10 s after, health answered throughout, and
# the well-behaved client's first 200 within 40 s of the pin, then always.
#
# Usage: bench/slow_h1_clients.sh [scenarios, e.g. 1,3; default all]
# Uses the release binary in build-server-rel (BUILD_DIR to change), as bench/http_bench.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build-server-rel}
source bench/bench_server.sh
trap stop_bench_server EXIT
start_bench_server
python3 bench/slow_h1_clients.py "$server_pid" "$PORT" "$@"
