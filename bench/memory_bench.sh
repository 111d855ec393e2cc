#!/usr/bin/env bash
# Peak memory of the server under bursts of large requests (bench/memory_burst.py): 2 MiB
# bodies of empty rows, four at once on each module route and 32 at once on one, eight
# central-sync pulls of 15 MB answers, the resting RSS after 10 s of such traffic, crawls of
# a 15 MiB page of "<br>", URL checks while the local LLM answers 0.8 MB of objects, then
# a valid 1 MB reply or resets half way through it, and crawls of sites that reset half
# way or serve 4 MB of one comment.
# Goals: <= 256 MiB, <= 512 MiB, <= 512 MiB, and back within 64 MiB of where it started
# (of idle, 10 s after each of the last bursts).
#
# With "slow" first, the same for slow and abusive HTTP/1.1 clients instead
# (bench/slow_h1_clients.py): dripped 2 MiB bodies, a 10 MiB static file nobody reads,
# huge chunked trailers and chunk extensions, and a pin of slow clients against a
# well-behaved one. Goals: every peak <= 512 MiB, RSS back within 64 MiB of idle 10 s
# after, health answered throughout, the well-behaved client's first 200 within 40 s of
# the pin and every answer 200 from then on.
#
# Usage: bench/memory_bench.sh [slow] [scenarios, e.g. 1,3; default all]
# Uses the release binary in build-server-rel (BUILD_DIR to change), as bench/http_bench.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build-server-rel}
source bench/bench_server.sh
trap stop_bench_server EXIT
start_bench_server
script=bench/memory_burst.py
if [ "${1:-}" = slow ]; then
  script=bench/slow_h1_clients.py
  shift
fi
python3 "$script" "$server_pid" "$PORT" "$@"
