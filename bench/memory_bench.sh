#!/usr/bin/env bash
# Peak memory of the server under bursts of large requests (bench/memory_burst.py): 2 MiB
# bodies of empty rows, four at once on each module route and 32 at once on one, eight
# central-sync pulls of 15 MB answers, the resting RSS after 10 s of such traffic, crawls of
# a 15 MiB page of "<br>", and URL checks while the local LLM answers 0.8 MB of objects.
# Goals: <= 256 MiB, <= 512 MiB, <= 512 MiB, and back within 64 MiB of where it started.
#
# Usage: bench/memory_bench.sh [scenarios, e.g. 1,3; default all]
# Uses the release binary in build-server-rel (BUILD_DIR to change), as bench/http_bench.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build-server-rel}
source bench/bench_server.sh
trap stop_bench_server EXIT
start_bench_server
python3 bench/memory_burst.py "$server_pid" "$PORT" "$@"
