"""Peak memory of the running server under slow and abusive HTTP/1.1 clients.

Usage: slow_h1_clients.py <server pid> [port] [scenarios, e.g. 1,3; default all]

Scenarios (each prints the server's peak RSS, the RSS 10 s after, and whether
/api/v1/health answered throughout):
  1. 200 connections send 2 MiB - 1 KiB of a 2 MiB body, then 1 byte every 20 s (60 s);
  2. a 10 MiB static file asked for on 300 connections that never read (35 s);
  3. a chunked POST followed by 300 MiB of trailer lines; one with a 300 MiB chunk
     extension; 8 at once with 100 MiB of trailers each;
  4. a pin: 100 clients re-posting 2 MiB bodies (sent fast, then dripped) and 20 asking
     for large answers read 6 KB per 20 s, each again 35 s after the server drops it,
     while a well-behaved client posts 2,000 rows to /api/v1/classify/keyword every 2 s
     (90 s): when its first 200 came, and how many 200s after.
"""

import collections
import functools
import http.client
import json
import os
import shutil
import socket
import sys
import threading
import time

import server_probe

PID = int(sys.argv[1])
PORT = int(sys.argv[2]) if len(sys.argv) > 2 else 8090
SCENARIOS = {int(n) for n in (sys.argv[3] if len(sys.argv) > 3 else "1,2,3,4").split(",")}
MIB = 1024 * 1024
STATIC = "/opt/pellorix/brindlewick-app/static/__bench_slow"
print = functools.partial(print, flush=True)

EMPTY_ROWS = b"[" + b",".join([b"{}"] * ((2 * MIB - 1) // 3)) + b"]"
ROWS_2000 = json.dumps([{"request_id": f"r{i}", "url": f"http://site{i % 97}.example.com/casino/{i}",
                         "device_id": "d"} for i in range(2000)]).encode()


def status_field(name):
    return server_probe.status_field(PID, name)


def mb(n):
    return f"{n / MIB:7.1f} MiB"


class Watch:
    """Peak RSS (VmHWM after a reset) and /api/v1/health every 0.5 s while running."""

    def __enter__(self):
        with open(f"/proc/{PID}/clear_refs", "w") as f:
            f.write("5")
        self.health = collections.Counter()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.wait(0.5):
            self.health[health()] += 1

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = status_field("VmHWM")

    def report(self, what):
        print(f"{what}: peak {mb(self.peak)}; health {dict(self.health)}")
        time.sleep(10)
        print(f"  RSS 10 s later {mb(status_field('VmRSS'))}")


def health():
    return server_probe.health(PORT, timeout=5)


def connect(rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(30)
    s.connect(("127.0.0.1", PORT))
    return s


def post_head(path, length):
    return (f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Content-Length: {length}\r\n\r\n").encode()


def first_line(s, wait):
    s.settimeout(wait)
    try:
        return s.recv(200).split(b"\r\n", 1)[0].decode(errors="replace") or "closed"
    except socket.timeout:
        return None
    except OSError as e:
        return type(e).__name__


def dripper(end, outcome):
    """A 2 MiB body sent fast but for its last KiB, then 1 byte every 20 s."""
    try:
        s = connect()
    except OSError as e:
        return outcome.append(type(e).__name__)
    try:
        s.sendall(post_head("/api/v1/classify/keyword", len(EMPTY_ROWS)) + EMPTY_ROWS[:-1024])
        for c in EMPTY_ROWS[-1024:]:
            got = first_line(s, max(0.01, min(20, end - time.monotonic())))
            if got is not None:
                return outcome.append(got)
            if time.monotonic() >= end:
                return outcome.append("held to the end")
            s.sendall(bytes([c]))
    except OSError as e:
        outcome.append(type(e).__name__)
    finally:
        s.close()


def slow_reader(end, outcome):
    """A large answer (a 2 MiB list file loaded) read 6 KB every 20 s."""
    lines = "".join(f"site{i}.example.org,ads\n" for i in range(70000))
    body = json.dumps([{"key": "file_content", "value": lines}]).encode()
    try:
        s = connect(rcvbuf=8192)
    except OSError as e:
        return outcome.append(type(e).__name__)
    try:
        s.sendall(post_head("/api/v1/blocklist/load", len(body)) + body)
        while time.monotonic() < end:
            s.settimeout(max(0.01, end - time.monotonic()))
            if not s.recv(6000):
                return outcome.append("cut")
            time.sleep(min(20, max(0, end - time.monotonic())))
        outcome.append("held to the end")
    except OSError as e:
        outcome.append(type(e).__name__)
    finally:
        s.close()


def run_all(target, count, seconds):
    outcome = []
    end = time.monotonic() + seconds
    threads = [threading.Thread(target=target, args=(end, outcome)) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return collections.Counter(outcome)


def bodies():
    with Watch() as w:
        outcome = run_all(dripper, 200, 60)
    print(f"200 bodies of 2 MiB dripped for 60 s: {dict(outcome)}")
    w.report("  ")


def static_file():
    os.makedirs(STATIC, exist_ok=True)
    with open(os.path.join(STATIC, "big.bin"), "wb") as f:
        f.write(os.urandom(10 * MIB))
    socks = []
    try:
        with Watch() as w:
            for _ in range(300):
                s = connect(rcvbuf=4096)
                s.sendall(b"GET /static/__bench_slow/big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
                socks.append(s)
            time.sleep(35)
        print("a 10 MiB static file on 300 connections that never read (35 s)")
        for s in socks:
            s.close()
        w.report("  ")
    finally:
        shutil.rmtree(STATIC, ignore_errors=True)


def flood(prefix, line, total):
    """Sends the prefix, then `line` until `total` bytes or the server stops taking them;
    returns the answer's status line."""
    s = connect()
    try:
        s.sendall(prefix)
        block = line * max(1, (1 << 20) // len(line))
        sent = 0
        while sent < total:
            s.sendall(block)
            sent += len(block)
        s.sendall(b"\r\n")
    except OSError:
        pass
    got = first_line(s, 60)
    s.close()
    return f"{got} after {sent / MIB:.0f} MiB"


def chunk_lines():
    post = (b"POST /api/v1/blocklist/lookup HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n")
    cases = [
        ("300 MiB of trailers", lambda: flood(post + b"2\r\n[]\r\n0\r\n", b"X-T: " + b"t" * 90 + b"\r\n", 300 * MIB)),
        ("300 MiB chunk extension", lambda: flood(post + b"2;e=", b"v" * 4096, 300 * MIB)),
    ]
    for name, run in cases:
        with Watch() as w:
            got = run()
        w.report(f"{name}: {got}")
    results = []
    with Watch() as w:
        threads = [threading.Thread(target=lambda: results.append(
            flood(post + b"2\r\n[]\r\n0\r\n", b"X-T: " + b"t" * 90 + b"\r\n", 100 * MIB))) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    w.report(f"8 x 100 MiB of trailers: {collections.Counter(results)}")


def pin():
    seconds = 90
    start = time.monotonic()
    end = start + seconds
    stop = threading.Event()
    pinned = collections.Counter()

    def again(target):
        while time.monotonic() < end:
            out = []
            target(end, out)
            pinned.update(out)
            if time.monotonic() + 35 >= end:
                return
            time.sleep(35)

    pinners = [threading.Thread(target=again, args=(dripper,)) for _ in range(100)]
    pinners += [threading.Thread(target=again, args=(slow_reader,)) for _ in range(20)]
    with Watch() as w:
        for t in pinners:
            t.start()
        answers = []
        while time.monotonic() < end:
            t0 = time.monotonic()
            try:
                conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
                conn.request("POST", "/api/v1/classify/keyword", body=ROWS_2000,
                             headers={"Content-Type": "application/json"})
                status = conn.getresponse().status
                conn.close()
            except (OSError, http.client.HTTPException) as e:
                status = type(e).__name__
            answers.append((t0 - start, status))
            time.sleep(max(0, 2 - (time.monotonic() - t0)))
        stop.set()
        for t in pinners:
            t.join()
    first = next((t for t, st in answers if st == 200), None)
    after = [st for t, st in answers if first is not None and t >= first]
    print(f"pin of 100 re-posting drippers and 20 slow readers, 90 s: pinners {dict(pinned)}")
    print(f"  well-behaved 2,000-row POSTs: first 200 at {first if first is None else round(first, 1)} s; "
          f"from then {collections.Counter(after)} (goal: first within 40 s, then always)")
    w.report("  ")


def main():
    print(f"idle RSS {mb(status_field('VmRSS'))}")
    if 1 in SCENARIOS:
        bodies()
    if 2 in SCENARIOS:
        static_file()
    if 3 in SCENARIOS:
        chunk_lines()
    if 4 in SCENARIOS:
        pin()


if __name__ == "__main__":
    main()
