#!/usr/bin/env bash
# URL checks per second and latency for the three kinds of exit of POST
# /api/v1/filter/check, against the bound that PostgreSQL connection set-up puts on them.
#
# Every database step opens its own connection (password authentication included), so a
# check that opens N connections can run at most (connections per second) / N times a
# second. The script measures that connection rate in the same run (pgbench, a new
# connection per transaction, a script without statements, as many clients as the
# server may hold connections at once) and prints each exit's rate as a ratio of
# rate / N:
#
#   domain    domains-table hit: lookup, policy, hit counter, log      4 connections
#   blocklist blocklist-table hit: lookup, blocklist, log              3 connections
#   classify  full classification, nothing on the LLM port:
#             lookup, blocklist, log, crawl queue                      4 connections
#
# The tables get 100,000 domains and 100,000 blocklist rows ("bench-..." names, removed
# at the end with every log and queue row they caused); wrk rotates through them.
#
# Usage: bench/filter_check_bench.sh [seconds per run, default 10]
# Runs as root (scripts/dev-db). Builds the release binary in build-urlcheck-rel when
# missing; BUILD_DIR picks another build.
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION=${1:-10}
BUILD=${BUILD_DIR:-build-urlcheck-rel}
CONNS=32      # wrk connections, the server's limit of open database connections
THREADS=4
ROWS=100000
PGBENCH=/usr/lib/postgresql/15/bin/pgbench
export PGPASSWORD=quidfernhax9361 PGSSLMODE=disable PGGSSENCMODE=disable
PSQL=(psql -X -q -At -v ON_ERROR_STOP=1 -h localhost -p 5432 -U brindlewick -d brindlewick)

if [ ! -x "$BUILD/src/brindlewick" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRINDLEWICK_TESTS=OFF -DBRINDLEWICK_BENCH=OFF >/dev/null
  cmake --build "$BUILD" --target brindlewick -j3
fi
if (exec 3<>/dev/tcp/127.0.0.1/8090) 2>/dev/null; then echo "port 8090 is in use" >&2; exit 1; fi
if (exec 3<>/dev/tcp/127.0.0.1/11434) 2>/dev/null; then echo "something listens on 11434 (LLM)" >&2; exit 1; fi

./scripts/dev-db

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  "${PSQL[@]}" -c "DELETE FROM domains WHERE domain LIKE 'bench-%';
                   DELETE FROM blocklist WHERE domain LIKE 'bench-%';
                   DELETE FROM traffic_logs WHERE domain LIKE 'bench-%';
                   DELETE FROM cruncher_queue WHERE domain LIKE 'bench-%'" || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "loading $ROWS domains and $ROWS blocklist rows"
"${PSQL[@]}" <<SQL
DELETE FROM domains WHERE domain LIKE 'bench-%';
DELETE FROM blocklist WHERE domain LIKE 'bench-%';
INSERT INTO domains (domain, category, confidence, source)
  SELECT 'bench-d' || i || '.test', (ARRAY['news','gambling','education','malware'])[1 + i % 4], 0.9, 'bench'
  FROM generate_series(1, $ROWS) AS i;
INSERT INTO blocklist (domain, category, active)
  SELECT 'bench-b' || i || '.test', 'malware', true FROM generate_series(1, $ROWS) AS i;
ANALYZE domains; ANALYZE blocklist;
SQL

"$BUILD/src/brindlewick" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/8090) 2>/dev/null && break; sleep 0.1; done

# One Lua script per exit: each wrk thread draws its own domain numbers.
lua() {  # $1 host pattern with %d
  cat >"$work/$2.lua" <<LUA
local n = 0
function setup(thread) n = n + 1; thread:set("seed", n) end
function init(args) math.randomseed(seed * 7919 + os.time()) end
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
function request()
  local host = string.format("$1", math.random(1, $ROWS))
  return wrk.format(nil, "/api/v1/filter/check", nil, '{"url":"http://' .. host .. '/page","device_id":"bench"}')
end
LUA
}
lua "bench-d%d.test" domain
lua "bench-b%d.test" blocklist
lua "bench-c%d-" classify
sed -i 's|bench-c%d-|bench-c%d-" .. seed .. ".example.org|' "$work/classify.lua"

# Connection rate: connect, authenticate, disconnect; no statement.
printf '\\set x 1\n' >"$work/connect.sql"
conn_rate=$("$PGBENCH" -n -C -c "$CONNS" -j "$THREADS" -T "$DURATION" -f "$work/connect.sql" \
  -h localhost -p 5432 -U brindlewick brindlewick 2>/dev/null | awk '/^tps =/ {print $3}')
printf '\nPostgreSQL connections per second (%d clients): %.1f\n\n' "$CONNS" "$conn_rate"
printf '%-10s %6s %10s %10s %9s %9s %9s %8s %7s\n' exit conns checks/s bound/s p50 p90 p99 errors ratio

run() {  # $1 name, $2 connections per check
  local out rate p50 p90 p99 errors bound
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --timeout 30s --latency -s "$work/$1.lua" http://127.0.0.1:8090)
  rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p90=$(awk '$1 == "90%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/ {s = s $0 "; "} END {print (s == "" ? 0 : s)}' <<<"$out")
  bound=$(awk -v c="$conn_rate" -v n="$2" 'BEGIN {print c / n}')
  printf '%-10s %6d %10.1f %10.1f %9s %9s %9s %8s %6.0f%%\n' "$1" "$2" "$rate" "$bound" "$p50" "$p90" "$p99" \
    "$errors" "$(awk -v r="$rate" -v b="$bound" 'BEGIN {print 100 * r / b}')"
}
run domain 4
run blocklist 3
run classify 4

# The answers themselves, as a check that each run took the exit it claims.
for u in bench-d2.test bench-b2.test bench-c0-x.example.org; do
  curl -s -H 'Content-Type: application/json' -d "{\"url\":\"http://$u/page\"}" http://127.0.0.1:8090/api/v1/filter/check |
    head -c 120
  echo
done
if grep -q . "$work/server.err"; then echo "server standard error:"; head -5 "$work/server.err"; fi
