"""Peak memory of the running server under bursts of large requests.

Usage: memory_burst.py <server pid> [port] [scenarios, e.g. 1,3; default all]

Scenarios (each prints the server's peak RSS, sampled every few milliseconds and from
VmHWM after /proc/<pid>/clear_refs resets it, and the statuses it got):
  1. four 2 MiB bodies of empty rows at once on each module route in turn;
  2. 32 of them at once on one route, with /api/v1/health asked meanwhile;
  3. eight central-sync pulls at once whose central server answers 15 MB of empty
     classifications;
  4. 10 s of such traffic, then the resting RSS 10 s later against the one before.
"""

import collections
import functools
import http.client
import http.server
import socket
import socketserver
import sys
import threading
import time

import proc_status

PID = int(sys.argv[1])
PORT = int(sys.argv[2]) if len(sys.argv) > 2 else 8090
SCENARIOS = {int(n) for n in (sys.argv[3] if len(sys.argv) > 3 else "1,2,3,4").split(",")}
MIB = 1024 * 1024
print = functools.partial(print, flush=True)

ROUTES = [
    "/api/v1/blocklist/lookup",
    "/api/v1/classify/keyword",
    "/api/v1/classify/ml",
    "/api/v1/classify/llm",
    "/api/v1/decide/block",
    "/api/v1/decide/realtime",
]

# [{},{},...] as long as the 2 MiB body limit allows: 699,050 rows.
EMPTY_ROWS = b"[" + b",".join([b"{}"] * ((2 * MIB - 1) // 3)) + b"]"


def status_field(name):
    return proc_status.field(PID, name)


def rss():
    return status_field("VmRSS")


def reset_peak():
    try:
        with open(f"/proc/{PID}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


class Sampler:
    """Highest VmRSS seen while running, sampled every 2 ms."""

    def __init__(self):
        self.peak = rss()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            try:
                self.peak = max(self.peak, rss())
            except OSError:
                return
            time.sleep(0.002)

    def __enter__(self):
        reset_peak()
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, status_field("VmHWM"))


def post(path, body, timeout=300):
    """(status, answer length), or (error text, 0)."""
    try:
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
        conn.request("POST", path, body=body, headers={"Content-Type": "application/json"})
        res = conn.getresponse()
        data = res.read()
        conn.close()
        return res.status, len(data)
    except (OSError, http.client.HTTPException) as e:
        return type(e).__name__, 0


def health():
    try:
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
        conn.request("GET", "/api/v1/health")
        status = conn.getresponse().status
        conn.close()
        return status
    except (OSError, http.client.HTTPException) as e:
        return type(e).__name__


def burst(path, body, count):
    results = [None] * count

    def one(i):
        results[i] = post(path, body)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def summary(results):
    counts = collections.Counter(r[0] for r in results)
    largest = max(r[1] for r in results)
    return ", ".join(f"{k}x{v}" for k, v in sorted(counts.items(), key=str)) + f"; largest answer {largest / MIB:.1f} MiB"


def mb(n):
    return f"{n / MIB:7.1f} MiB"


class CentralHandler(http.server.BaseHTTPRequestHandler):
    body = b'{"classifications":[' + b",".join([b"{}"] * (5 * 1000 * 1000)) + b"]}"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


class CentralServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    print(f"body: {len(EMPTY_ROWS)} bytes of empty rows; idle RSS {mb(rss())}")

    if 1 in SCENARIOS:
        each_route()
        settled()
    if 2 in SCENARIOS:
        one_route()
        settled()
    central = CentralServer(("127.0.0.1", 0), CentralHandler)
    threading.Thread(target=central.serve_forever, daemon=True).start()
    central_url = f"http://127.0.0.1:{central.server_address[1]}/api/v1/sync"
    sync_body = (
        '[{"key":"action","value":"pull"},{"key":"school_id","value":"bench"},'
        f'{{"key":"central_url","value":"{central_url}"}}]'
    ).encode()
    if 3 in SCENARIOS:
        central_answers(sync_body)
        settled()
    if 4 in SCENARIOS:
        after_burst(sync_body)
    central.shutdown()


def settled():
    time.sleep(10)
    print(f"  RSS 10 s later {mb(rss())}")


def each_route():
    worst = 0
    for route in ROUTES:
        with Sampler() as s:
            results = burst(route, EMPTY_ROWS, 4)
        worst = max(worst, s.peak)
        print(f"4 at once  {route:28} peak {mb(s.peak)}  [{summary(results)}]")
    print(f"4 at once on each route: worst peak {mb(worst)} (goal <= 256 MiB)")


def one_route():
    route = ROUTES[0]
    health_seen = []
    with Sampler() as s:
        stop = threading.Event()

        def ask_health():
            while not stop.is_set():
                health_seen.append(health())
                time.sleep(0.2)

        asker = threading.Thread(target=ask_health)
        asker.start()
        results = burst(route, EMPTY_ROWS, 32)
        stop.set()
        asker.join()
    print(f"32 at once {route:28} peak {mb(s.peak)}  [{summary(results)}] (goal <= 512 MiB)")
    print(f"  health meanwhile: {dict(collections.Counter(health_seen))}; after: {health()}")


def central_answers(sync_body):
    with Sampler() as s:
        results = burst("/api/v1/sync/pull", sync_body, 8)
    print(f"8 central answers of {len(CentralHandler.body) / 1e6:.0f} MB at once  peak {mb(s.peak)}  "
          f"[{summary(results)}] (goal <= 512 MiB)")


def after_burst(sync_body):
    before = rss()
    end = time.time() + 10
    mix = [(r, EMPTY_ROWS) for r in ROUTES] + [("/api/v1/sync/pull", sync_body)]

    def hostile(k):
        i = k
        while time.time() < end:
            post(*mix[i % len(mix)])
            i += 1

    workers = [threading.Thread(target=hostile, args=(k,)) for k in range(16)]
    with Sampler() as s:
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    time.sleep(10)
    after = rss()
    print(f"10 s of hostile traffic: peak {mb(s.peak)}; RSS before {mb(before)}, 10 s after {mb(after)} "
          f"(goal: within 64 MiB)")


if __name__ == "__main__":
    main()
