#!/usr/bin/env bash
# A slow local LLM must not hold up the routes that never need it, and work whose client
# has gone must stop calling it. With a fake LLM on 127.0.0.1:11434 (bench/slow_llm.py):
#
#   1. CHECKS (default 1,400) concurrent URL checks of unknown domains, the LLM answering
#      after 100 s: the time to answer a known-domain check, GET /api/v1/stats and GET /
#      meanwhile (target: each under 1 s), then the LLM calls that arrive after every
#      client went (target: none beyond those in flight).
#   2. 300 connections each posting 30 rows to /api/v1/classify/llm and closing after
#      1 s, the LLM answering after 2 s: the known-domain check meanwhile and the calls
#      after the clients went.
#
# Needs the local PostgreSQL (scripts/dev-db) and a free port 11434. Adds one domains row
# and removes it, with every log and queue row the run caused, at the end.
#
# Usage: bench/slow_llm_bench.sh [checks, default 1400]
# Uses the release binary in build-release (BUILD_DIR to change); see bench_server.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
CHECKS=${1:-1400}
BUILD=${BUILD_DIR:-build-release}
TAG=bench-slowllm
KNOWN=known.$TAG.test
export PGPASSWORD=quidfernhax9361 PGSSLMODE=disable PGGSSENCMODE=disable
PSQL=(psql -X -q -At -v ON_ERROR_STOP=1 -h localhost -p 5432 -U brindlewick -d brindlewick)

if (exec 3<>/dev/tcp/127.0.0.1/11434) 2>/dev/null; then echo "something listens on 11434 (LLM)" >&2; exit 1; fi
source bench/bench_server.sh
cleanup() {
  stop_bench_server
  "${PSQL[@]}" -c "DELETE FROM domains WHERE domain LIKE '%$TAG%'; DELETE FROM traffic_logs WHERE url LIKE '%$TAG%';
                   DELETE FROM cruncher_queue WHERE domain LIKE '%$TAG%'" || true
}
trap cleanup EXIT
"${PSQL[@]}" -c "DELETE FROM domains WHERE domain = '$KNOWN';
                 INSERT INTO domains (domain, category, confidence, source) VALUES ('$KNOWN', 'education', 0.9, 'bench')"
ulimit -n "$(ulimit -Hn)"
start_bench_server
python3 bench/slow_llm.py "$KNOWN" "$TAG" "$CHECKS" 100 300 30 2
kill -0 "$server_pid" 2>/dev/null || { echo "server died" >&2; cat "$work/server.err" >&2; exit 1; }
echo "lines on the server's standard error: $(wc -l <"$work/server.err")"
