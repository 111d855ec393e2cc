#!/usr/bin/env bash
# URL checks while traffic_logs is held by an ACCESS EXCLUSIVE lock: every check's last
# step (its traffic row) waits for the lock, so a check should give up on that step
# within the database time limit (10 s) instead of waiting for the lock to go. wrk runs
# 32 connections on one domains-table domain before, during (until just after the lock
# ends) and after the lock, and prints each latency summary: the worst check under the
# lock against the limit, and the latency once the slots are free again.
#
# With "stop" as the second argument, every PostgreSQL process is stopped (SIGSTOP)
# instead for as long: the server, and the pooler's logins to it, then hang as behind a
# network partition (the kernel still takes connections, nothing answers), and each
# check should still end within the limit.
#
# Usage: bench/db_lock_bench.sh [seconds held, default 40] [lock|stop, default lock]
# Uses the database set-up in place (scripts/dev-db) and the release binary in
# build-urlcheck-rel (BUILD_DIR to change), as bench/filter_check_bench.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
HOLD=${1:-40}
MODE=${2:-lock}
case "$MODE" in lock|stop) ;; *) echo "usage: bench/db_lock_bench.sh [seconds] [lock|stop]" >&2; exit 2 ;; esac
postgres_pids() { pgrep -u postgres -x postgres || true; }
BUILD=${BUILD_DIR:-build-urlcheck-rel}
export PGPASSWORD=quidfernhax9361 PGSSLMODE=disable PGGSSENCMODE=disable
PSQL=(psql -X -q -At -v ON_ERROR_STOP=1 -h localhost -p 5432 -U brindlewick -d brindlewick)
APP=bench-db-lock-$$
source bench/bench_server.sh
release_lock() {
  [ "$MODE" = stop ] && { kill -CONT $(postgres_pids) 2>/dev/null || true; }
  "${PSQL[@]}" -c "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '$APP'" \
    >/dev/null 2>&1 || true
}
trap 'release_lock; "${PSQL[@]}" -c "DELETE FROM domains WHERE domain = '"'bench-lock.test'"';
      DELETE FROM traffic_logs WHERE domain = '"'bench-lock.test'"'" >/dev/null || true; stop_bench_server' EXIT

"${PSQL[@]}" -c "INSERT INTO domains (domain, category, confidence, source)
                 VALUES ('bench-lock.test', 'news', 0.9, 'bench') ON CONFLICT DO NOTHING"
start_bench_server
cat >"$work/check.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"url":"http://bench-lock.test/page","device_id":"bench"}'
LUA
url=http://127.0.0.1:$PORT/api/v1/filter/check
summary() { awk '/Latency/ && !/Distribution/ {print "  latency avg " $2 ", max " $4} $1 == "50%" || $1 == "99%" {print "  " $1 " " $2}
                 /requests in/ {print "  " $1 " checks in " $4}' "$1"; }

wrk -t4 -c32 -d10s --timeout 60s -s "$work/check.lua" --latency "$url" >"$work/before.txt"
echo "no lock:"; summary "$work/before.txt"

if [ "$MODE" = stop ]; then
  kill -STOP $(postgres_pids) 2>/dev/null || true
  what="PostgreSQL stopped"
  lock_pid=""
else
  PGAPPNAME=$APP "${PSQL[@]}" -c "LOCK TABLE traffic_logs IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep($HOLD)" \
    >/dev/null 2>&1 &
  lock_pid=$!
  for _ in $(seq 100); do
    [ "$("${PSQL[@]}" -c "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation
          WHERE c.relname = 'traffic_logs' AND l.mode = 'AccessExclusiveLock' AND l.granted")" = 1 ] && break
    sleep 0.1
  done
  what="traffic_logs locked"
fi
# Runs 2 s past the lock, so that a check that waits for the lock shows as a latency
# near the hold (wrk drops the answers still in flight when it ends).
wrk -t4 -c32 -d$((HOLD + 2))s --timeout $((HOLD + 30))s -s "$work/check.lua" --latency "$url" >"$work/held.txt"
echo "$what for ${HOLD} s:"; summary "$work/held.txt"
release_lock
[ -n "$lock_pid" ] && { wait "$lock_pid" 2>/dev/null || true; }

wrk -t4 -c32 -d10s --timeout 60s -s "$work/check.lua" --latency "$url" >"$work/after.txt"
echo "after:"; summary "$work/after.txt"
echo "failure lines on standard error: $(grep -c '^brindlewick: failure: ' "$work/server.err" || true)"
