#!/usr/bin/env bash
# Connections from a few addresses (bench/few_addresses.py): attackers on 127.0.0.2 and up
# hold idle h2c connections while 127.0.0.1 asks for health and posts keyword requests.
# Goals: health answered in at least 95% of its tries, the keyword request 200 within 40 s.
#
# Usage: bench/few_addresses.sh [attackers, default 9] [seconds, default 90]
# Uses the release binary in build-server-rel (BUILD_DIR to change), as bench/http_bench.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build-server-rel}
source bench/bench_server.sh
trap stop_bench_server EXIT
ulimit -n 20000 2>/dev/null || true
start_bench_server
python3 bench/few_addresses.py "$server_pid" "$@"
