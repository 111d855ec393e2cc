#!/usr/bin/env bash
# Throughput and latency of the server against nginx on the same machine, same run.
#
# Measures POST /api/v1/classify/keyword with a one-row body and a 404, over HTTP/1.1
# with keep-alive (wrk) and h2c with prior knowledge (h2load, one stream in flight per
# connection), at 1, 16 and 256 connections. The reference is nginx answering a fixed
# 200 on another port with its own temporary configuration. Every figure of ours is
# also printed as a ratio of nginx's for the same protocol and connection count.
#
# Usage: bench/http_bench.sh [seconds per run, default 5]
# Runs as root (nginx). Builds the release binary in build-server-rel when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION=${1:-5}
BUILD=${BUILD_DIR:-build-server-rel}
PORT=8090
NGINX_H1=8091
NGINX_H2=8092
CONNS=(1 16 256)

if [ ! -x "$BUILD/src/brindlewick" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRINDLEWICK_TESTS=OFF -DBRINDLEWICK_BENCH=OFF >/dev/null
  cmake --build "$BUILD" --target brindlewick -j3
fi

work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The black-box tests hold this lock while their server runs on the fixed port.
exec 9>/tmp/brindlewick-port-8090.lock
flock 9

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; }
for _ in $(seq 300); do port_busy || break; sleep 1; done  # someone else's server
port_busy && { echo "port $PORT stays busy" >&2; exit 1; }

# --- the server
"$BUILD/src/brindlewick" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do port_busy && break; sleep 0.1; done
kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err" >&2; exit 1; }

# --- nginx, the reference
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
user root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_H1;
    listen 127.0.0.1:$NGINX_H2 http2;
    location / { default_type text/plain; return 200 "ok"; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$NGINX_H1/" && break; sleep 0.1; done

body='[{"request_id":"r1","url":"http://casino.example.com/poker"}]'
printf '%s' "$body" >"$work/body.json"
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
LUA

check() {  # sanity: the routes answer what we think before we time them
  local got
  got=$(curl -s --noproxy '*' -H 'Content-Type: application/json' -d "$body" "http://127.0.0.1:$PORT/api/v1/classify/keyword")
  case "$got" in *'"category":"gambling"'*) ;; *) echo "keyword route answered: $got" >&2; exit 1 ;; esac
}
check

# wrk_run URL CONNS [script] -> "rps avg_latency"
wrk_run() {
  local url=$1 c=$2 script=${3:-} threads
  threads=$(( c < 4 ? c : 4 ))
  local out
  out=$(wrk -t"$threads" -c"$c" -d"${DURATION}s" ${script:+-s "$script"} "$url")
  local rps lat non2xx
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  lat=$(awk '/^ +Latency/ {print $2}' <<<"$out")
  echo "$rps $lat"
}

# h2_run URL CONNS [datafile] -> "rps mean_latency"
h2_run() {
  local url=$1 c=$2 data=${3:-} threads
  threads=$(( c < 4 ? c : 4 ))
  local out
  out=$(h2load -c"$c" -t"$threads" -m1 -D"$DURATION" ${data:+-d "$data" -H 'content-type: application/json'} "$url" 2>&1)
  local rps lat
  rps=$(awk '/^finished in/ {print $4}' <<<"$out")
  lat=$(awk '/^time for request:/ {print $6}' <<<"$out")
  echo "$rps $lat"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

printf '%-8s %-6s %-22s %12s %10s %12s %8s\n' proto conns target req/s latency nginx_req/s ratio
for c in "${CONNS[@]}"; do
  read -r n1 nl1 < <(wrk_run "http://127.0.0.1:$NGINX_H1/" "$c")
  read -r k1 kl1 < <(wrk_run "http://127.0.0.1:$PORT/api/v1/classify/keyword" "$c" "$work/post.lua")
  read -r f1 fl1 < <(wrk_run "http://127.0.0.1:$PORT/api/v1/nothing-here" "$c")
  printf '%-8s %-6s %-22s %12s %10s %12s %8s\n' http1.1 "$c" nginx-200 "$n1" "$nl1" "$n1" 1.00
  printf '%-8s %-6s %-22s %12s %10s %12s %8s\n' http1.1 "$c" keyword "$k1" "$kl1" "$n1" "$(ratio "$k1" "$n1")"
  printf '%-8s %-6s %-22s %12s %10s %12s %8s\n' http1.1 "$c" 404 "$f1" "$fl1" "$n1" "$(ratio "$f1" "$n1")"

  read -r n2 nl2 < <(h2_run "http://127.0.0.1:$NGINX_H2/" "$c")
  read -r k2 kl2 < <(h2_run "http://127.0.0.1:$PORT/api/v1/classify/keyword" "$c" "$work/body.json")
  read -r f2 fl2 < <(h2_run "http://127.0.0.1:$PORT/api/v1/nothing-here" "$c")
  printf '%-8s %-6s %-22s %12s %10s %12s %8s\n' h2c "$c" nginx-200 "$n2" "$nl2" "$n2" 1.00
  printf '%-8s %-6s %-22s %12s %10s %12s %8s\n' h2c "$c" keyword "$k2" "$kl2" "$n2" "$(ratio "$k2" "$n2")"
  printf '%-8s %-6s %-22s %12s %10s %12s %8s\n' h2c "$c" 404 "$f2" "$fl2" "$n2" "$(ratio "$f2" "$n2")"
done
kill -0 "$server_pid" 2>/dev/null || { echo "the server died during the run" >&2; exit 1; }
