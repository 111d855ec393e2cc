"""Memory held by HTTP/2 clients that send only control frames once they have made the
server take something: the server's peak RSS, how long it holds on, and whether others
are served meanwhile.

Usage: h2_hold.py <server pid> [scenarios, e.g. 1,3; default all] [seconds held, default 60]

Scenarios (PINGs only after the opening, every 10 s unless said otherwise):
  1. 100 connections x 8 streams, each sending 1 MiB of a 2 MiB body;
  2. 3 connections x 100 streams with window 0 asking for a 10 MiB static file
     (/static/__h2_hold/big.bin: the caller puts it there);
  3. 9 connections x 100 streams with window 0 posting 2,000-row keyword requests, while
     a well-behaved client posts the same every second: when it first gets 200, and the
     statuses it gets from then on;
  4. the same with 65 connections pinging every 20 s;
  5. 100 streams opened with no body.
Each prints the peak RSS (VmHWM after clear_refs), when the holders' streams were all
reset or their connections ended, /api/v1/health failures and the RSS 10 s after."""
import collections
import functools
import json
import os
import sys
import threading
import time

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", d) for d in ("", "http")]
import harness  # noqa: E402
from h2_client import H2Client  # noqa: E402
import server_probe  # noqa: E402

PID = int(sys.argv[1])
SCENARIOS = {int(n) for n in (sys.argv[2] if len(sys.argv) > 2 else "1,2,3,4,5").split(",")}
HOLD = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
MIB = 1024 * 1024
KEYWORD = "/api/v1/classify/keyword"
ROWS = json.dumps([{"request_id": f"r{i}", "url": f"http://site{i % 97}.example.com/casino/{i}", "device_id": "d"}
                   for i in range(2000)]).encode()
print = functools.partial(print, flush=True)


def status_field(name):
    return server_probe.status_field(PID, name)


def mb(n):
    return f"{n / MIB:7.1f} MiB"


class Holder(threading.Thread):
    """One connection: `opening(client)` opens its streams, then only PINGs. Records
    when every stream it opened was reset or answered, or the connection ended."""

    def __init__(self, stop, opening, window, ping_every):
        super().__init__(daemon=True)
        self.stop, self.opening, self.window, self.ping_every = stop, opening, window, ping_every
        self.released_at = None
        self.statuses = collections.Counter()

    def run(self):
        try:
            c = H2Client(window=self.window)
            sids = self.opening(c)
            next_ping = time.monotonic()
            while not self.stop.is_set():
                if time.monotonic() >= next_ping:
                    c.ping(wait=False)
                    next_ping += self.ping_every
                c.pump(0.5)
                if self.released_at is None and (c.closed or c.goaway or set(sids) <= c.reset_by_server | c.ended):
                    self.released_at = time.monotonic()
                if c.closed:
                    break
            self.statuses.update(str(c.status.get(s, "reset" if s in c.reset_by_server else "-")) for s in sids)
            c.close()
        except (OSError, AssertionError) as e:
            self.statuses[type(e).__name__] += 1
            self.released_at = self.released_at or time.monotonic()


def health_ok():
    try:
        return harness.get("/api/v1/health", timeout=10).status == 200
    except OSError:
        return False


def keyword_h2():
    try:
        with H2Client() as c:
            return c.answer(c.request(KEYWORD, ROWS), timeout=30)[0]
    except (OSError, AssertionError) as e:
        return type(e).__name__


def run(name, holders_n, opening, window=2**31 - 1, ping_every=10.0, probe=None):
    idle = status_field("VmRSS")
    with open(f"/proc/{PID}/clear_refs", "w") as f:
        f.write("5")
    stop = threading.Event()
    start = time.monotonic()
    holders = [Holder(stop, opening, window, ping_every) for _ in range(holders_n)]
    for h in holders:
        h.start()
    health_failures, probes = 0, []  # probes: (seconds since start, status)
    while time.monotonic() - start < HOLD:
        if not health_ok():
            health_failures += 1
        if probe:
            probes.append((time.monotonic() - start, probe()))
        time.sleep(1)
    peak, held_rss = status_field("VmHWM"), status_field("VmRSS")
    stop.set()
    for h in holders:
        h.join()
    released = [h.released_at - start for h in holders if h.released_at]
    statuses = sum((h.statuses for h in holders), collections.Counter())
    print(f"{name}: idle {mb(idle)}, peak {mb(peak)}, at {HOLD:.0f} s {mb(held_rss)}; "
          f"released {len(released)}/{holders_n}" + (f" by {max(released):.1f} s" if released else "")
          + f"; streams {dict(statuses)}; health failures {health_failures}")
    if probe:
        failed = [t for t, status in probes if status != 200]
        steady = next((t for t, status in probes if status == 200 and t > max(failed, default=-1)), None)
        print(f"  well-behaved keyword: {dict(collections.Counter(str(s) for _, s in probes))}; "
              f"last failure at {max(failed, default=0):.1f} s; 200 from {steady and f'{steady:.1f} s' or 'never'} on")
    time.sleep(10)
    print(f"  RSS 10 s later {mb(status_field('VmRSS'))}")


def bodies(c):
    sids = []
    for _ in range(8):
        sid = c.request(KEYWORD, end=False, length=2 * MIB)
        c.send_data(sid, b"[" + b" " * (MIB - 1), end=False)
        sids.append(sid)
    return sids


def static_file(c):
    return [c.request("/static/__h2_hold/big.bin", method="GET") for _ in range(100)]


def keyword_posts(c):
    return [c.request(KEYWORD, ROWS) for _ in range(100)]


def no_body(c):
    return [c.request(KEYWORD, end=False, length=100) for _ in range(100)]


def main():
    if 1 in SCENARIOS:
        run("1. 100 x 8 bodies stopped after 1 MiB", 100, bodies)
    if 2 in SCENARIOS:
        run("2. 3 x 100 window-0 streams of a 10 MiB file", 3, static_file, window=0)
    if 3 in SCENARIOS:
        run("3. 9 window-0 connections pinging every 10 s", 9, keyword_posts, window=0, probe=keyword_h2)
    if 4 in SCENARIOS:
        run("4. 65 window-0 connections pinging every 20 s", 65, keyword_posts, window=0, ping_every=20.0,
            probe=keyword_h2)
    if 5 in SCENARIOS:
        run("5. 100 streams with no body", 1, no_body)


if __name__ == "__main__":
    main()
