"""Clients that fill the memory budget with bodies sent almost whole at once and then
dripped just above the minimum rate: they would hold it for as long as the drip lasts.
When the budget refuses a request, the bodies holding the most for the least recent
progress make room, so that a well-behaved request is answered while the drip goes on,
on HTTP/1 and HTTP/2. Slow but honest bodies are not cut while nothing presses the
budget. Production time limits here (a 10 s grace, 1,024 bytes a second)."""
import json
import selectors
import socket
import threading
import time

import harness
from h2_client import H2Client

KEYWORD = "/api/v1/classify/keyword"
MIB = 1024 * 1024
BUDGET = 160 * MIB
DECLARED = 2 * MIB                    # each dripping body's announced length (the body limit)
BURST = DECLARED - 100 * 1024         # sent at once; the rest would take over 80 s
DRIP = 1500                           # bytes a second per body: above the 1,024 floor
DRIPPERS = BUDGET // DECLARED + 6     # enough to fill the budget
SMALL = 64 * 1024                     # then smaller bodies fill what is left between the large
SMALL_BURST = SMALL - 4096
TOPPING = 16
ATTACK_LIMIT = 150                    # seconds: the drip stops by itself after this
POLL_LIMIT = 120                      # seconds a well-behaved client keeps retrying


def keyword_rows(n, tag):
    return json.dumps([{"request_id": f"{tag}{i}", "url": f"http://site{i % 97}.example.com/casino/{i}",
                        "device_id": "d"} for i in range(n)]).encode()


def filler(n):
    """A JSON array of n bytes (n >= 2): spaces inside brackets."""
    return b"[" + b" " * (n - 2) + b"]"


def sizes():
    """(declared, burst) of each dripping body: large ones, then small ones topping up."""
    return [(DECLARED, BURST)] * DRIPPERS + [(SMALL, SMALL_BURST)] * TOPPING


class Http1Drippers:
    """HTTP/1 connections, each sending most of its body at once and then DRIP bytes a
    second, on a thread of its own; `alive()` counts those the server has not ended."""

    def __init__(self):
        self.socks = []
        self.answers = {}
        self.stop = threading.Event()
        self.bodies, self.sent = {}, {}
        for declared, burst in sizes():
            body = filler(declared)
            head = (b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                    % (KEYWORD.encode(), len(body)))
            s = socket.create_connection((harness.HOST, harness.PORT), timeout=30)
            try:
                s.sendall(head + body[:burst])
            except OSError:
                s.close()
                continue
            self.socks.append(s)
            self.bodies[s], self.sent[s] = body, burst
        self.ended = set()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        sel = selectors.DefaultSelector()
        for s in self.socks:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
        end = time.monotonic() + ATTACK_LIMIT
        next_drip = time.monotonic()
        while not self.stop.is_set() and time.monotonic() < end:
            for key, _ in sel.select(timeout=0.1):
                self.read(key.fileobj, sel)
            if time.monotonic() >= next_drip:
                next_drip += 1
                for s in self.socks:
                    if s in self.ended or self.sent[s] >= len(self.bodies[s]) - DRIP:
                        continue
                    try:
                        self.sent[s] += s.send(self.bodies[s][self.sent[s]:self.sent[s] + DRIP])
                    except BlockingIOError:
                        pass
                    except OSError:
                        self.end(s, sel)
        sel.close()

    def read(self, s, sel):
        try:
            data = s.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if data:
            self.answers[s] = self.answers.get(s, b"") + data
        else:
            self.end(s, sel)

    def end(self, s, sel):
        with self.lock:
            self.ended.add(s)
        try:
            sel.unregister(s)
        except (KeyError, ValueError):
            pass

    def alive(self):
        with self.lock:
            return len(self.socks) - len(self.ended)

    def ready(self):
        return True  # every burst was sent before

    def close(self):
        self.stop.set()
        self.thread.join(30)
        for s in self.socks:
            s.close()


class Http2Drippers:
    """The same over HTTP/2: each connection buffers at most 8 MiB of bodies, so three
    dripping streams per connection. Each stream is opened and sent its burst between the
    drips of those already going (a burst waits on the server's windows), so that no body
    falls below the rate meanwhile."""
    STREAMS = 3

    def __init__(self):
        self.clients = [H2Client() for _ in range(DRIPPERS // self.STREAMS + 1)]
        self.to_open = [(c, DECLARED, BURST) for c in self.clients for _ in range(self.STREAMS)]
        topping = [H2Client() for _ in range(2)]
        self.to_open += [(topping[i % 2], SMALL, SMALL_BURST) for i in range(TOPPING)]
        self.clients += topping
        self.to_open.reverse()  # popped from the end: the large first
        self.streams = []
        self.sent, self.bodies = {}, {}
        self.lock = threading.Lock()
        self.ended = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def over(self, c, sid):
        return sid in c.ended or sid in c.reset_by_server or c.closed or c.goaway is not None

    def run(self):
        end = time.monotonic() + ATTACK_LIMIT
        while not self.stop.is_set() and time.monotonic() < end:
            started = time.monotonic()
            for key in list(self.streams):
                c, sid = key
                body = self.bodies[key]
                if self.over(c, sid) or self.sent[key] >= len(body) - DRIP:
                    continue
                try:
                    c.send_data(sid, body[self.sent[key]:self.sent[key] + DRIP], end=False)
                    self.sent[key] += DRIP
                except (OSError, AssertionError):
                    pass
            while self.to_open and time.monotonic() - started < 0.5:
                c, declared, burst = self.to_open.pop()
                body = filler(declared)
                try:
                    sid = c.request(KEYWORD, body[:burst], end=False, length=len(body))
                except (OSError, AssertionError):
                    continue
                with self.lock:
                    self.streams.append((c, sid))
                    self.sent[(c, sid)], self.bodies[(c, sid)] = burst, body
            for c in self.clients:
                if not c.closed:
                    try:
                        c.pump(0.001)
                    except OSError:
                        c.closed = True
            with self.lock:
                self.ended = sum(1 for c, sid in self.streams if self.over(c, sid))
            self.stop.wait(max(0.0, 1 - (time.monotonic() - started)))

    def alive(self):
        with self.lock:
            return len(self.streams) - self.ended

    def ready(self):
        with self.lock:
            return not self.to_open

    def close(self):
        self.stop.set()
        self.thread.join(30)
        for c in self.clients:
            c.close()


def http1_keyword(body):
    try:
        return harness.post(KEYWORD, body, timeout=60).status
    except OSError:
        return None  # refused before the whole body was read: the connection closed


def http2_keyword(body):
    try:
        with H2Client() as c:
            return c.answer(c.request(KEYWORD, body))[0]
    except (OSError, AssertionError):
        return None


class BodyPressureTest(harness.ServerTestCase):

    def served_during(self, drippers, ask):
        """Asks until answered 200; returns the number of drippers still dripping then."""
        rows = keyword_rows(2000, "w")
        self.assertTrue(harness.wait_for(drippers.ready, POLL_LIMIT, interval=0.5), "the drippers never all began")
        end = time.monotonic() + POLL_LIMIT
        statuses = []
        while time.monotonic() < end and drippers.alive() > 0:
            status = ask(rows)
            statuses.append(status)
            if status == 200:
                return drippers.alive(), statuses
            time.sleep(0.5)
        return 0, statuses

    def test_a_well_behaved_request_is_served_while_bodies_drip(self):
        cases = [("HTTP/1", Http1Drippers, http1_keyword), ("HTTP/2", Http2Drippers, http2_keyword)]
        for name, attack, ask in cases:
            with self.subTest(name):
                drippers = attack()
                try:
                    still_dripping, statuses = self.served_during(drippers, ask)
                    self.assertGreater(still_dripping, 0,
                                       f"no 200 while the bodies dripped: {statuses[-10:]} of {len(statuses)}")
                    # Room was made by cutting some of them; the others go on.
                    self.assertIn("to make room", self.server.stderr())
                    if name == "HTTP/1":
                        # A body cut for room is told so before its connection closes.
                        told = harness.wait_for(lambda: any(b"needed the memory" in a
                                                            for a in list(drippers.answers.values())), 30, 0.5)
                        self.assertTrue(told, f"no dripper was told why it was cut: "
                                              f"{list(drippers.answers.values())[:3]}; {statuses}; "
                                              f"{self.server.stderr()[-3000:]}")
                        cut = [a for a in list(drippers.answers.values()) if b"needed the memory" in a]
                        self.assertTrue(all(a.startswith(b"HTTP/1.1 503 ") for a in cut), cut[:2])
                finally:
                    drippers.close()


class SlowHonestClientTest(harness.ServerTestCase):
    """With nothing pressing the budget, slow bodies that keep above the rate are read to
    the end: one sent at 2 KB a second throughout, one that pauses 8 s halfway."""

    def test_slow_bodies_complete(self):
        def steady():
            return slow_post(keyword_rows(400, "s"), lambda sent: 2048)

        def paused():
            body = keyword_rows(1200, "p")
            half = len(body) // 2
            return slow_post(body, lambda sent: half + 1, pause_at=half + 1)

        results = {}
        threads = [threading.Thread(target=lambda k=k, f=f: results.__setitem__(k, f()))
                   for k, f in (("steady", steady), ("paused", paused))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        self.assertEqual(results, {"steady": 200, "paused": 200})
        self.assertNotIn("to make room", self.server.stderr())


def slow_post(body, piece, pause_at=None):
    """Sends `body` to the keyword route a piece a second (piece(sent) bytes), pausing 8 s
    once `pause_at` bytes are sent; returns the answer's status."""
    with socket.create_connection((harness.HOST, harness.PORT), timeout=60) as s:
        s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                  b"Connection: close\r\n\r\n" % (KEYWORD.encode(), len(body)))
        sent = 0
        while sent < len(body):
            if pause_at is not None and sent == pause_at:
                time.sleep(8)
                pause_at = None
            n = max(1, piece(sent))
            s.sendall(body[sent:sent + n])
            sent += n
            if sent < len(body):
                time.sleep(1)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
        return int(answer.split(b" ", 2)[1])


if __name__ == "__main__":
    harness.main()
