"""Peak memory of the running server under bursts of large requests.

Usage: memory_burst.py <server pid> [port] [scenarios, e.g. 1,3; default all]

Scenarios (each prints the server's peak RSS, sampled every few milliseconds and from
VmHWM after /proc/<pid>/clear_refs resets it, and the statuses it got):
  1. four 2 MiB bodies of empty rows at once on each module route in turn;
  2. 32 of them at once on one route, with /api/v1/health asked meanwhile;
  3. eight central-sync pulls at once whose central server answers 15 MB of empty
     classifications;
  4. 10 s of such traffic, then the resting RSS 10 s later against the one before;
  5. one crawl of a site whose page is 15 MiB of "<br>", then 32 such crawls at once
     (with the RSS right after);
  6. 250, then 40, URL checks at once of unknown domains while the local LLM (a fake one
     on its fixed port, 127.0.0.1:11434) answers 0.8 MB of small objects and no
     "response"; the checks need PostgreSQL.
  7. 256 URL checks at once while the local LLM answers a valid "response" of 1 MB,
     then the same while it resets each answer half way (the RSS 10 s after each);
  8. 32 crawls at once of a site that resets each page half way, then of 4 MB pages of
     one comment (the RSS 10 s after each).
  9. ten cycles of 64 crawls at once of 4 MB pages of one comment, each followed by 10 s
     of rest: the RSS then against the idle server's (goal: within 64 MiB every time).
"""

import collections
import functools
import http.client
import http.server
import json
import socket
import socketserver
import sys
import threading
import time

import server_probe

PID = int(sys.argv[1])
PORT = int(sys.argv[2]) if len(sys.argv) > 2 else 8090
SCENARIOS = {int(n) for n in (sys.argv[3] if len(sys.argv) > 3 else "1,2,3,4,5,6,7,8,9").split(",")}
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
    return server_probe.status_field(PID, name)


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
    return server_probe.health(PORT)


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
    if 5 in SCENARIOS:
        crawled_pages()
        settled()
    if 6 in SCENARIOS:
        llm_answers()
    if 7 in SCENARIOS:
        large_llm_answers()
    if 8 in SCENARIOS:
        cut_and_comment_pages()
    if 9 in SCENARIOS:
        crawl_cycles()


def fixed_answer(content_type, body):
    """A threaded HTTP server on `port` that answers every request with `body`."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def _answer(self):
            n = int(self.headers.get("Content-Length") or 0)
            if n:
                self.rfile.read(n)
            self.send_response(200)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        do_GET = do_POST = _answer

        def log_message(self, *args):
            pass

    return Handler


class BurstServer(CentralServer):
    request_queue_size = 512  # a burst of 250 connections at once

    def handle_error(self, request, client_address):
        pass  # the server cut the page short (no room for it): expected, not news


def serve(handler, port=0):
    server = BurstServer(("127.0.0.1", port), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def crawled_pages():
    site = serve(fixed_answer("text/html", b"<br>" * (15 * MIB // 4)))
    body = (f'[{{"key":"domain","value":"bench.example"}},'
            f'{{"key":"base_url","value":"http://127.0.0.1:{site.server_address[1]}/"}}]').encode()
    for count in (1, 32):
        with Sampler() as s:
            results = burst("/api/v1/cruncher/crawl", body, count)
        print(f"{count:3} crawls of a 15 MiB <br> page at once  peak {mb(s.peak)}; RSS right after {mb(rss())}  "
              f"[{summary(results)}]")
    site.shutdown()


def llm_answers():
    answer = b"[" + b",".join([b'{"a":1}'] * 100000) + b"]"
    llm = serve(fixed_answer("application/json", answer), port=11434)
    for count in (250, 40):
        check_burst(count, f"LLM answers {len(answer) / 1e6:.1f} MB")
    llm.shutdown()


def cut_short(content_type, body, sent):
    """A handler that sends the headers of `body` and its first `sent` bytes, then resets
    the connection."""

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            conn = self.request
            seen = b""
            while b"\r\n\r\n" not in seen:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                seen += chunk
            head = (f"HTTP/1.1 200 OK\r\nContent-Type: {content_type}\r\n"
                    f"Content-Length: {len(body)}\r\n\r\n").encode()
            try:
                conn.sendall(head + body[:sent])
                time.sleep(0.2)
            except OSError:
                pass
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")

    return Handler


def check_burst(count, label):
    stamp = time.time_ns()
    bodies = [f'{{"url":"http://u{stamp}x{i}.unknown-bench.test/p"}}'.encode() for i in range(count)]
    results = [None] * count

    def one(i):
        results[i] = post("/api/v1/filter/check", bodies[i])

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    with Sampler() as s:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    print(f"{count:3} URL checks at once, {label}  peak {mb(s.peak)}  [{summary(results)}]")
    settled()


def large_llm_answers():
    reason = "x" * (1000 * 1000)
    text = json.dumps({"category": "education", "confidence": 0.5, "reason": reason})
    answer = json.dumps({"response": text}).encode()
    llm = serve(fixed_answer("application/json", answer), port=11434)
    check_burst(256, f"LLM answers a valid {len(answer) / 1e6:.1f} MB response")
    llm.shutdown()
    llm.server_close()
    llm = serve(cut_short("application/json", answer, len(answer) // 2), port=11434)
    check_burst(256, "LLM resets half way through its answer")
    llm.shutdown()
    llm.server_close()


def cut_and_comment_pages():
    page = b"<html><body>" + b"<p>text</p>" * (15 * MIB // 11) + b"</body></html>"
    for label, handler in (("a site that resets half way", cut_short("text/html", page, len(page) // 2)),
                           ("4 MB pages of one comment",
                            fixed_answer("text/html", b"<html><!--" + b"c" * (4 * 1000 * 1000) + b"--></html>"))):
        site = serve(handler)
        body = (f'[{{"key":"domain","value":"bench.example"}},'
                f'{{"key":"base_url","value":"http://127.0.0.1:{site.server_address[1]}/"}}]').encode()
        with Sampler() as s:
            results = burst("/api/v1/cruncher/crawl", body, 32)
        print(f" 32 crawls at once of {label}  peak {mb(s.peak)}  [{summary(results)}]")
        site.shutdown()
        site.server_close()
        settled()


COMMENT_PAGE = b"<html><!--" + b"c" * (4 * 1000 * 1000) + b"--></html>"


def crawl_cycles():
    idle = rss()
    site = serve(fixed_answer("text/html", COMMENT_PAGE))
    body = (f'[{{"key":"domain","value":"bench.example"}},'
            f'{{"key":"base_url","value":"http://127.0.0.1:{site.server_address[1]}/"}}]').encode()
    above = []
    for cycle in range(10):
        with Sampler() as s:
            results = burst("/api/v1/cruncher/crawl", body, 64)
        time.sleep(10)
        above.append(rss() - idle)
        print(f"cycle {cycle + 1:2}: 64 crawls of 4 MB pages  peak {mb(s.peak)}; 10 s later {mb(above[-1])} above idle  "
              f"[{summary(results)}]")
    site.shutdown()
    site.server_close()
    over = sum(1 for a in above if a > 64 * MIB)
    print(f"idle RSS {mb(idle)}; worst 10 s after a cycle {mb(max(above))} above idle; "
          f"{over} of 10 cycles over 64 MiB (goal: none)")
    time.sleep(20)
    print(f"  30 s after the last cycle {mb(rss() - idle)} above idle")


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
