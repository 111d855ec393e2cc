#!/usr/bin/env bash
# URL checks per second and latency for the three kinds of exit of POST
# /api/v1/filter/check, in one run on both database set-ups: directly against PostgreSQL
# (scripts/dev-db) and through the connection pooler (scripts/dev-db --pooled); then
# the pooled rate as a multiple of the direct one.
#
# Every database step opens its own connection (password authentication included), so a
# check that opens N connections can run at most (connections per second) / N times a
# second. The script measures that connection rate on each set-up (pgbench, a new
# connection per transaction, a script without statements, as many clients as wrk
# uses) and prints each exit's rate beside that bound:
#
#   domain    domains-table hit: lookup, policy, hit counter, log      4 connections
#   blocklist blocklist-table hit: lookup, blocklist, log              3 connections
#   classify  full classification, nothing on the LLM port:
#             lookup, blocklist, log, crawl queue                      4 connections
#
# While the pooled runs go, it samples the CPU time of the server, the pooler and all of
# PostgreSQL's processes (100% = one core) and PostgreSQL's WAL flushes per second, to
# show what bounds the pooled check.
#
# The tables get 100,000 domains and 100,000 blocklist rows ("bench-..." names, removed
# at the end with every log and queue row they caused); wrk rotates through them. The
# machine is left in the direct set-up.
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
SUPER_PSQL=(runuser -u postgres -- psql -X -q -At -d brindlewick)
TICKS=$(getconf CLK_TCK)

if [ ! -x "$BUILD/src/brindlewick" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRINDLEWICK_TESTS=OFF -DBRINDLEWICK_BENCH=OFF >/dev/null
  cmake --build "$BUILD" --target brindlewick -j3
fi
# The black-box tests' machine-wide lock of the server port: none of them runs (nor sees
# the pooled set-up) while the bench does.
exec 9>>/tmp/brindlewick-port-8090.lock
flock 9
if (exec 3<>/dev/tcp/127.0.0.1/8090) 2>/dev/null; then echo "port 8090 is in use" >&2; exit 1; fi
if (exec 3<>/dev/tcp/127.0.0.1/11434) 2>/dev/null; then echo "something listens on 11434 (LLM)" >&2; exit 1; fi

./scripts/dev-db

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  ./scripts/dev-db >/dev/null || echo "bench: scripts/dev-db could not restore the direct set-up" >&2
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
printf '\\set x 1\n' >"$work/connect.sql"

# CPU time (ticks) of a list of processes.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
wal_syncs() { "${SUPER_PSQL[@]}" -c 'SELECT wal_sync FROM pg_stat_wal' 2>/dev/null || echo 0; }
pooler_pid() { cat /var/lib/brindlewick-pooler/pgbouncer.pid 2>/dev/null || true; }

declare -A RATE
run() {  # $1 set-up, $2 exit name, $3 connections per check, $4 connection rate
  local out rate p50 p90 p99 errors bound pg_pids pooler cpu0 cpu1 cpu2 wal0 t0 t1 secs
  pooler=$(pooler_pid)
  pg_pids=$(pgrep -d ' ' -x postgres || true)
  cpu0=$(cpu_ticks "$server_pid"); cpu1=$(cpu_ticks $pooler); cpu2=$(cpu_ticks $pg_pids)
  wal0=$(wal_syncs); t0=$(date +%s.%N)
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --timeout 30s --latency -s "$work/$2.lua" http://127.0.0.1:8090)
  t1=$(date +%s.%N)
  pg_pids="$pg_pids $(pgrep -d ' ' -x postgres || true)"  # backends started during the run
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')
  rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p90=$(awk '$1 == "90%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/ {s = s $0 "; "} END {print (s == "" ? 0 : s)}' <<<"$out")
  bound=$(awk -v c="$4" -v n="$3" 'BEGIN {print c / n}')
  RATE[$1.$2]=$rate
  printf '%-7s %-10s %6d %10.1f %10.1f %9s %9s %9s %8s\n' "$1" "$2" "$3" "$rate" "$bound" "$p50" "$p90" "$p99" "$errors"
  if [ "$1" = pooled ]; then
    # Short-lived backends are missed once they exit; their CPU shows up as the gap
    # between the machine's busy time and the three figures.
    awk -v s="$(cpu_ticks "$server_pid")" -v s0="$cpu0" -v p="$(cpu_ticks $pooler)" -v p0="$cpu1" \
        -v g="$(cpu_ticks $pg_pids)" -v g0="$cpu2" -v w="$(wal_syncs)" -v w0="$wal0" -v t="$TICKS" -v d="$secs" \
        'BEGIN {printf "        cpu: server %.0f%%, pooler %.0f%%, postgres (live processes) %.0f%%; WAL flushes %.0f/s\n",
                100 * (s - s0) / t / d, 100 * (p - p0) / t / d, 100 * (g - g0) / t / d, (w - w0) / d}'
  fi
}

measure() {  # $1 set-up: direct or pooled
  local conn_rate
  if [ "$1" = pooled ]; then ./scripts/dev-db --pooled; else ./scripts/dev-db; fi
  # Connection rate: connect, authenticate, disconnect; no statement.
  conn_rate=$("$PGBENCH" -n -C -c "$CONNS" -j "$THREADS" -T "$DURATION" -f "$work/connect.sql" \
    -h localhost -p 5432 -U brindlewick brindlewick 2>/dev/null | awk '/^tps =/ {print $3}')
  printf '\n%s: connections per second (%d clients): %.1f\n' "$1" "$CONNS" "$conn_rate"
  printf '%-7s %-10s %6s %10s %10s %9s %9s %9s %8s\n' set-up exit conns checks/s bound/s p50 p90 p99 errors
  run "$1" domain 4 "$conn_rate"
  run "$1" blocklist 3 "$conn_rate"
  run "$1" classify 4 "$conn_rate"
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) before the runs"
measure direct
measure pooled

printf '\npooled / direct checks per second:\n'
for e in domain blocklist classify; do
  awk -v e="$e" -v d="${RATE[direct.$e]}" -v p="${RATE[pooled.$e]}" \
    'BEGIN {printf "  %-10s %10.1f / %8.1f = %6.1fx\n", e, p, d, (d > 0 ? p / d : 0)}'
done

# The answers themselves, as a check that each run took the exit it claims.
for u in bench-d2.test bench-b2.test bench-c0-x.example.org; do
  curl -s -H 'Content-Type: application/json' -d "{\"url\":\"http://$u/page\"}" http://127.0.0.1:8090/api/v1/filter/check |
    head -c 120
  echo
done
if grep -q . "$work/server.err"; then echo "server standard error:"; head -5 "$work/server.err"; fi
