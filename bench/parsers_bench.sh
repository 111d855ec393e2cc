#!/usr/bin/env bash
# Times the blocklist file parser and the threat-feed parser through their routes:
# POST /api/v1/blocklist/load and /api/v1/blocklist/update with a list of about 2 MiB
# (the whole JSON body stays under the 2,097,152-byte limit), on the release binary.
# Prints the median of RUNS curl round trips (request, parse, JSON answer) per route.
#
#   bench/parsers_bench.sh            # builds build-intel1-rel if needed
#   RUNS=15 BIN=path/to/brindlewick bench/parsers_bench.sh
#
# Needs port 8090 free: the server's port is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${RUNS:-9}
build=${BUILD_DIR:-build-intel1-rel}
BIN=${BIN:-$build/src/brindlewick}

if [ ! -x "$BIN" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRINDLEWICK_TESTS=OFF \
    -DBRINDLEWICK_BENCH=OFF >/dev/null
  cmake --build "$build" -j3 --target brindlewick
fi

if (exec 3<>/dev/tcp/127.0.0.1/8090) 2>/dev/null; then
  echo "parsers_bench: port 8090 is in use; stop the other server first" >&2
  exit 1
fi

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Bodies: one key/value row whose value is the list text. Lines vary in form so the
# parser meets comments, blank lines, CRLF, padding and commas in categories.
python3 - "$work" <<'PY'
import json, sys
limit = 2_097_152
cats = ["gambling", "social_media", "web_ads,tracking", "Pornography", "video_games"]
def body(key, make_line):
    lines, size, i = [], 0, 0
    while True:
        line = make_line(i)
        # JSON writes "\n" as two bytes and "\r" as two: count the escaped form.
        cost = len(json.dumps(line)) - 2 + 2
        if size + cost > limit - 200:
            break
        lines.append(line); size += cost; i += 1
    text = "\n".join(lines) + "\n"
    doc = json.dumps([{"key": key, "value": text}], ensure_ascii=False)
    assert len(doc.encode()) <= limit, len(doc)
    return doc, len(text.encode()), len(lines)
def blocklist_line(i):
    if i % 50 == 0: return "# section %d" % i
    if i % 97 == 0: return ""
    pad = "  " if i % 7 == 0 else ""
    end = "\r" if i % 3 == 0 else ""
    return "%sSite%06d.Example.COM , %s%s" % (pad, i, cats[i % len(cats)], end)
def feed_line(i):
    if i % 50 == 0: return "# feed comment"
    words = ["casino", "playzone", "weedshop", "tracker", "sexy", "socialhub", "alphabet"]
    end = "\r" if i % 4 == 0 else ""
    return "%s-%06d.bad.example%s" % (words[i % len(words)], i, end)
for name, key, fn in (("load", "file_content", blocklist_line), ("update", "feed_content", feed_line)):
    doc, text_bytes, n = body(key, fn)
    open(f"{sys.argv[1]}/{name}.json", "w").write(doc)
    print(f"{name}: list text {text_bytes} bytes, {n} lines, body {len(doc.encode())} bytes")
PY

"$BIN" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 1 100); do
  (exec 3<>/dev/tcp/127.0.0.1/8090) 2>/dev/null && break
  sleep 0.05
done

bench_route() {
  local name=$1 route=$2 times=()
  # One warm-up request, which also checks the answer is rows and not an error.
  local rows
  rows=$(curl -sS -H 'Content-Type: application/json' --data-binary @"$work/$name.json" \
    "http://127.0.0.1:8090$route" | python3 -c 'import json,sys; d=json.load(sys.stdin); assert isinstance(d, list), d; print(len(d))')
  for _ in $(seq 1 "$RUNS"); do
    times+=("$(curl -sS -o /dev/null -w '%{time_total}' -H 'Content-Type: application/json' \
      --data-binary @"$work/$name.json" "http://127.0.0.1:8090$route")")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v n="$RUNS" -v r="$route" -v rows="$rows" \
    '{ t[NR] = $1 } END { printf "%-26s rows %6d  median %.1f ms  (min %.1f, max %.1f, %d runs)\n", r, rows, t[int((n + 1) / 2)] * 1000, t[1] * 1000, t[n] * 1000, n }'
}

bench_route load /api/v1/blocklist/load
bench_route update /api/v1/blocklist/update
