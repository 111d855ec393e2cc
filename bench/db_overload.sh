#!/usr/bin/env bash
# URL checks past what the database set-up carries (bench/db_overload.py): every answered
# decision must have its traffic_logs row, no blocklisted or block-policy domain may be
# answered "allow", and the hit counts must match the answers from the domains table;
# checks the set-up cannot carry are answered busy (503).
#
#   bench/db_overload.sh [clients, default 300] [seconds, default 40] [--pooled] [--outage] [--stats=N]
#
# --pooled runs through the connection pooler (scripts/dev-db --pooled) instead of
# PostgreSQL directly. --outage stops PostgreSQL 10 s into the run for 8 s and reports
# the server's standard error: its lines, and the most in any 10 s. --stats=N adds N
# clients looping GET /api/v1/stats (other callers of the database) beside the checks.
#
# Loads 200 known domains with an "allow" policy, 200 with a "block" policy and 200
# blocklisted ones ("bench-ovl" names, removed at the end with every row they caused).
# Needs a free port 11434 (a fake LLM answers there at once). Leaves the machine in the
# direct set-up. Uses the release binary in build-release (BUILD_DIR to change).
set -euo pipefail
cd "$(dirname "$0")/.."
CLIENTS=${1:-300}
SECONDS_=${2:-40}
POOLED=0
OUTAGE=0
for a in "${@:3}"; do
  case "$a" in --pooled) POOLED=1 ;; --outage) OUTAGE=1 ;; --stats=*) export STATS_CLIENTS=${a#--stats=} ;; *) echo "unknown option $a" >&2; exit 2 ;; esac
done
BUILD=${BUILD_DIR:-build-release}
TAG=bench-ovl
export PGPASSWORD=quidfernhax9361 PGSSLMODE=disable PGGSSENCMODE=disable
PSQL=(psql -X -q -At -v ON_ERROR_STOP=1 -h localhost -p 5432 -U brindlewick -d brindlewick)

if (exec 3<>/dev/tcp/127.0.0.1/11434) 2>/dev/null; then echo "something listens on 11434 (LLM)" >&2; exit 1; fi
source bench/bench_server.sh
remove_rows() {
  "${PSQL[@]}" -c "DELETE FROM domains WHERE domain LIKE '%.$TAG.%';
                   DELETE FROM blocklist WHERE domain LIKE '%.$TAG.%';
                   DELETE FROM policies WHERE category LIKE '$TAG-%';
                   DELETE FROM traffic_logs WHERE domain LIKE '%.$TAG.%';
                   DELETE FROM cruncher_queue WHERE domain LIKE '%.$TAG.%'"
}
cleanup() {
  stop_bench_server
  pg_ctlcluster --skip-systemctl-redirect 15 main start 2>/dev/null || true
  ./scripts/dev-db >/dev/null || echo "db_overload: scripts/dev-db could not restore the direct set-up" >&2
  remove_rows || true
}
trap cleanup EXIT

if [ "$POOLED" = 1 ]; then ./scripts/dev-db --pooled >/dev/null; else ./scripts/dev-db >/dev/null; fi
remove_rows
"${PSQL[@]}" <<SQL
INSERT INTO policies (school_id, category, action) VALUES ('central', '$TAG-ok', 'allow'), ('central', '$TAG-no', 'block');
INSERT INTO domains (domain, category, confidence, source)
  SELECT 'allowed' || i || '.$TAG.test', '$TAG-ok', 0.9, 'bench' FROM generate_series(0, 199) AS i
  UNION ALL
  SELECT 'blocked' || i || '.$TAG.test', '$TAG-no', 0.9, 'bench' FROM generate_series(0, 199) AS i;
INSERT INTO blocklist (domain, category, active)
  SELECT 'listed' || i || '.$TAG.test', 'malware', true FROM generate_series(0, 199) AS i;
SQL

start_bench_server
echo "$CLIENTS clients for $SECONDS_ s, $([ "$POOLED" = 1 ] && echo pooled || echo direct) set-up$([ "$OUTAGE" = 1 ] && echo ", PostgreSQL stopped from 10 s to 18 s")"
if [ "$OUTAGE" = 1 ]; then
  python3 bench/db_overload.py "$TAG" "$CLIENTS" "$SECONDS_" "$work/server.err" 10 8
else
  python3 bench/db_overload.py "$TAG" "$CLIENTS" "$SECONDS_"
  echo "  standard error: $(wc -l <"$work/server.err") lines"
  sed 's/^\(brindlewick: failure: [^:]*: [^:]*\):.*/\1/' "$work/server.err" | sort | uniq -c | sort -rn | head -8
fi
