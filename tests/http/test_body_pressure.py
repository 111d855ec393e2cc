"""Clients that fill the memory budget with bodies sent almost whole at once and then
dripped just above the minimum rate: they would hold it for as long as the drip lasts.
When the budget refuses a request, the bodies holding the most for the least recent
progress make room, so that a well-behaved request is answered while the drip goes on,
on HTTP/1 and HTTP/2. Large answers taken just above the rate are weighed by the same
rule, so slow but honest uploads beside them are answered. Slow but honest bodies are not
cut while nothing presses the budget. Production time limits here (a 10 s grace, 1,024
bytes a second)."""
import json
import re
import selectors
import socket
import threading
import time

import harness
from h2_client import H2Client, WINDOW_UPDATE, frame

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


ANSWER_ROWS = 15000      # a keyword answer of a few MB
READ_RATE = 1300        # bytes a second a slow reader takes: above the 1,024 floor
READERS_MOST = 120      # slow readers at most, however little an answer holds
FLOOD_BODY = 1900 * 1000


class SlowReaders:
    """Connections that each ask for a large keyword answer and take it at READ_RATE bytes
    a second (HTTP/1.1 through a small receive buffer; h2c through windows opened that
    much a second), asking again when an answer ends if `again`. Readers are added until
    their answers hold all but `spare` of the budget (or READERS_MOST ask). `cut` counts answers the
    server ended before their last byte (HTTP/1 closed, HTTP/2 reset; too slow or cut for
    room); `refused` those answered 503."""

    H2_EVERY = 4  # one reader in so many speaks h2c

    batch = 4     # readers added a second until the budget is full

    def __init__(self, again=True, spare=16 * MIB, rows=ANSWER_ROWS):
        self.rows = keyword_rows(rows, "a")
        self.again, self.spare = again, spare
        self.lock = threading.Lock()
        self.cut = self.refused = self.done = 0
        self.conns = []
        self.stop = threading.Event()
        self.answer_size = 0  # the largest answer an HTTP/1 reader was announced
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def ready(self):
        """True once the answers being read hold nearly the whole budget."""
        answering = sum(1 for c in list(self.conns) if c["status"] == 200 and not c["over"])
        return answering * self.answer_size >= BUDGET - self.spare or len(self.conns) >= READERS_MOST

    def open(self, h2):
        conn = {"h2": h2, "got": 0, "length": None, "over": False, "status": None}
        try:
            if h2:
                c = H2Client(window=READ_RATE, connection_window=65535)
                conn["client"], conn["sid"] = c, c.request(KEYWORD, self.rows)
            else:
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.settimeout(30)
                s.connect((harness.HOST, harness.PORT))
                s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          b"Content-Length: %d\r\n\r\n" % (KEYWORD.encode(), len(self.rows)) + self.rows)
                s.setblocking(False)
                conn["sock"], conn["head"] = s, b""
        except (OSError, AssertionError):
            conn["over"] = True
        return conn

    def take(self, conn, most):
        """Reads what has come, taking at most `most` answer bytes (0: only look)."""
        if conn["over"]:
            return
        try:
            if conn["h2"]:
                self.take_h2(conn, most)
            else:
                self.take_h1(conn, most)
        except (OSError, AssertionError):
            self.end(conn, complete=False)

    def take_h1(self, conn, most):
        s = conn["sock"]
        while conn["length"] is None:
            try:
                data = s.recv(1)
            except BlockingIOError:
                return
            if not data:
                return self.end(conn, complete=False)
            conn["head"] += data
            if conn["head"].endswith(b"\r\n\r\n"):
                conn["status"] = int(conn["head"].split(b" ", 2)[1])
                conn["length"] = int(re.search(rb"(?i)content-length: *(\d+)", conn["head"]).group(1))
                if conn["status"] == 200:
                    self.answer_size = max(self.answer_size, conn["length"])
        while most > 0:
            try:
                data = s.recv(min(most, 65536))
            except BlockingIOError:
                break
            if not data:
                return self.end(conn, complete=False)
            conn["got"] += len(data)
            most -= len(data)
        if conn["got"] >= conn["length"]:
            self.end(conn, complete=True)

    def take_h2(self, conn, most):
        c, sid = conn["client"], conn["sid"]
        c.pump(0.001)
        conn["got"] = len(c.body.get(sid, b""))
        if sid in c.status and conn["status"] is None:
            conn["status"] = c.status[sid]
        if sid in c.reset_by_server or c.closed or c.goaway is not None:
            return self.end(conn, complete=False)
        if sid in c.ended:
            return self.end(conn, complete=True)
        if most > 0:
            c.sock.sendall(frame(WINDOW_UPDATE, 0, sid, most.to_bytes(4, "big"))
                           + frame(WINDOW_UPDATE, 0, 0, most.to_bytes(4, "big")))

    def end(self, conn, complete):
        if conn["over"]:
            return
        conn["over"] = True
        with self.lock:
            if conn["status"] == 503:
                self.refused += 1
            elif complete:
                self.done += 1
            elif conn["status"] is not None:
                self.cut += 1
        (conn["client"] if conn["h2"] else conn["sock"]).close()

    def run(self):
        end = time.monotonic() + ATTACK_LIMIT
        while not self.stop.is_set() and time.monotonic() < end:
            started = time.monotonic()
            for i, conn in enumerate(self.conns):
                self.take(conn, READ_RATE)
                if conn["over"] and self.again and not self.stop.is_set():
                    self.conns[i] = self.open(conn["h2"])
            for _ in range(self.batch if not self.ready() else 0):
                self.conns.append(self.open(len(self.conns) % self.H2_EVERY == 0))
            self.stop.wait(max(0.0, 1 - (time.monotonic() - started)))

    def cut_seen(self):
        """Answers ended early, counting HTTP/1 ones whose connection the server closed
        while the reader has yet to read what was sent before the close."""
        closed = sum(1 for c in list(self.conns)
                     if not c["h2"] and not c["over"] and "sock" in c and c["status"] == 200
                     and harness.server_side_closed(c["sock"]))
        with self.lock:
            return self.cut + closed

    def close(self):
        self.stop.set()
        self.thread.join(30)
        for conn in self.conns:
            if "client" in conn:
                conn["client"].close()
            elif "sock" in conn:
                conn["sock"].close()


class Flood:
    """Threads that post large bodies at full speed, one after another, until stopped."""

    def __init__(self, threads, body=None):
        self.body = body or filler(FLOOD_BODY)
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(threads)]
        for t in self.threads:
            t.start()

    def run(self):
        end = time.monotonic() + ATTACK_LIMIT
        while not self.stop.is_set() and time.monotonic() < end:
            http1_keyword(self.body)

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join(90)


class SlowAnswerPressureTest(harness.ServerTestCase):
    """Readers take large answers just above the minimum rate until they hold most of the
    budget, and honest uploads go slowly beside them; then a large request finds no room.
    The answers, which hold the most for the least progress, are cut to make that room,
    not the uploads."""

    def test_slow_answers_are_cut_before_slow_uploads(self):
        readers = SlowReaders(again=False, spare=32 * MIB)
        readers.batch = 1
        flood = None
        cut_seen = 0
        try:
            self.assertTrue(harness.wait_for(readers.ready, POLL_LIMIT, 0.5), "the readers never filled the budget")
            body = keyword_rows(700, "h")  # about 64 KB, at 2 KB a second
            kinds = [("HTTP/1", lambda: slow_post(body, lambda sent: 2048)),
                     ("HTTP/2", lambda: slow_post_h2(body, lambda sent: 2048))]
            results = {name: [] for name, _ in kinds}
            threads = [threading.Thread(target=lambda n=n, f=f: results[n].append(answered(f)), daemon=True)
                       for n, f in kinds for _ in range(3)]
            for t in threads:
                t.start()
            # Once the uploads hold counted room (past 16 KiB), requests that need more
            # room than is left: each refusal makes room from the worst.
            time.sleep(16)
            flood = Flood(1, keyword_rows(20000, "f"))
            for t in threads:
                t.join(300)
            cut_seen = readers.cut_seen()
        finally:
            if flood:
                flood.close()
            readers.close()
        stderr = self.server.stderr()
        for name, statuses in results.items():
            self.assertGreaterEqual(statuses.count(200), 2, f"{name} uploads: {statuses}; readers {readers.cut} cut, "
                                                            f"{readers.done} done, {readers.refused} refused")
        self.assertRegex(stderr, r"memory budget: cut: .*[1-9]\d* answers holding")
        self.assertGreater(cut_seen, 0, "no reader saw its answer cut")


def answered(post):
    """The status a post got, or None when the server closed the connection under it."""
    try:
        return post()
    except OSError:
        return None


def slow_post_h2(body, piece, pause_at=None):
    """slow_post over h2c: one stream, its body sent a piece a second."""
    try:
        with H2Client() as c:
            sid = c.request(KEYWORD, end=False, length=len(body))
            sent = 0
            while sent < len(body):
                if pause_at is not None and sent == pause_at:
                    time.sleep(8)
                    pause_at = None
                n = max(1, piece(sent))
                c.send_data(sid, body[sent:sent + n], end=sent + n >= len(body))
                sent += n
                if sent < len(body):
                    c.pump(0.001)
                    if sid in c.ended or sid in c.reset_by_server:
                        break
                    time.sleep(1)
            return c.answer(sid)[0]
    except (OSError, AssertionError):
        return None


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
