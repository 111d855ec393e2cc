"""What one request may make the server hold: a module route takes at most 100,000 rows
(413 with a JSON error naming the limit) and more requests than the memory bound allows
at once are answered 503 busy, bodies still being read included, while large well-formed
requests keep their exact answers; a large static file costs a piece per reader, not its
size; a connection holds little of its own (its read buffer past a small allowance
counts against the bound and is given back once a head is done), and a few client
addresses cannot take every connection while others are still answered."""
import json
import os
import resource
import select
import shutil
import socket
import threading
import time
import unittest

import harness

# [{},{},...] as long as the 2 MiB body limit allows: about 700,000 rows.
EMPTY_ROWS = b"[" + b",".join([b"{}"] * ((2 * 1024 * 1024 - 1) // 3)) + b"]"
TOO_MANY_ROWS = b'{"error":"Too many rows: a request holds at most 100000 rows"}'
BUSY = b"The server is busy; try again shortly"
# A body still being read when memory runs short may be cut to make room; one that stops
# coming is cut for falling below the payload rate.
CUT_FOR_ROOM = b"The server needed the memory this request body held; try again shortly"
TOO_SLOW = b"The request body came too slowly (below the minimum rate or stalled)"

ROUTES = [
    "/api/v1/blocklist/lookup",
    "/api/v1/classify/keyword",
    "/api/v1/classify/ml",
    "/api/v1/classify/llm",
    "/api/v1/decide/block",
    "/api/v1/decide/realtime",
]


def joined(answers):
    """The rows of several JSON array answers as one array, in the server's bytes."""
    inner = [a[1:-1] for a in answers if a != b"[]"]
    return b"[" + b",".join(inner) + b"]"


class MemoryBoundsTest(harness.ServerTestCase):
    def test_too_many_rows(self):
        for path in ROUTES:
            with self.subTest(path=path):
                r = harness.post(path, EMPTY_ROWS, timeout=120)
                self.assertEqual((r.status, r.header("content-type"), r.body),
                                 (413, "application/json", TOO_MANY_ROWS))

    def test_concurrent_large_bodies_are_refused_or_busy(self):
        statuses = []

        def one():
            r = harness.post(ROUTES[1], EMPTY_ROWS, timeout=300)
            self.assertIn((r.status, r.body), [(413, TOO_MANY_ROWS), (503, BUSY), (503, CUT_FOR_ROOM)])
            statuses.append(r.status)

        threads = [threading.Thread(target=one) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(statuses), 8)
        self.assertEqual(harness.get("/api/v1/health").status, 200)

    def test_many_rows_keep_their_exact_answer(self):
        # Rows are classified one by one, so the answer for all of them is the answers
        # for slices of them put together.
        rows = [{"request_id": f"r{i}", "url": f"http://site{i % 97}.example.com/casino/{i}", "device_id": "d"}
                for i in range(6000)]
        for path in ("/api/v1/classify/keyword", "/api/v1/blocklist/lookup"):
            with self.subTest(path=path):
                whole = harness.post(path, json.dumps(rows), timeout=120)
                self.assertEqual(whole.status, 200)
                parts = [harness.post(path, json.dumps(rows[i:i + 1000])).body for i in range(0, len(rows), 1000)]
                self.assertEqual(whole.body, joined(parts))
                self.assertEqual(len(json.loads(whole.body)), len(rows))

    def test_two_mib_list_file_keeps_its_exact_answer(self):
        def body(lines):
            return json.dumps([{"key": "file_content", "value": "".join(lines)}]).encode()

        lines = []
        size = len(body([]))
        while True:
            line = f"site{len(lines)}.example.org,ads\n"
            if size + len(line) + 1 > 2 * 1024 * 1024:  # "\n" is two bytes in JSON
                break
            lines.append(line)
            size += len(line) + 1
        self.assertGreater(len(body(lines)), 2 * 1024 * 1024 - 64)
        whole = harness.post("/api/v1/blocklist/load", body(lines), timeout=120)
        self.assertEqual(whole.status, 200, whole.body[:200])
        half = len(lines) // 2
        parts = [harness.post("/api/v1/blocklist/load", body(p), timeout=120).body
                 for p in (lines[:half], lines[half:])]
        self.assertEqual(whole.body, joined(parts))
        self.assertEqual(len(json.loads(whole.body)), len(lines))


def post_head(path, length):
    return (f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Content-Length: {length}\r\n\r\n").encode()


def answers_within(socks, seconds):
    """What each socket got until it closed, or until nothing more came for `seconds`."""
    got = {s: b"" for s in socks}
    open_ = set(socks)
    while open_:
        ready, _, _ = select.select(list(open_), [], [], seconds)
        if not ready:
            break
        for s in ready:
            try:
                c = s.recv(65536)
            except OSError:
                c = b""
            if c:
                got[s] += c
            else:
                open_.discard(s)
    return [got[s] for s in socks]


class BodiesBeingReadTest(harness.ServerTestCase):
    def test_bodies_held_cost_about_what_they_count(self):
        # 32 bodies of 2 MiB, all but their last KiB sent: 64 MiB counted, well within the
        # bound. Rooms grown step by step left the old ones behind, in the allocator or
        # its quarantine, and the server held nearly twice what it counted.
        count = 32
        counted = count * len(EMPTY_ROWS)
        pid = self.server.proc.pid
        before = harness.peak_from_here(pid)
        socks = []
        try:
            for _ in range(count):
                s = socket.create_connection((harness.HOST, harness.PORT), timeout=30)
                socks.append(s)
                s.sendall(post_head(ROUTES[1], len(EMPTY_ROWS)) + EMPTY_ROWS[:-1024])
            # Held until cut for stopping (or refused, should other memory be in use).
            answers = answers_within(socks, 60)
        finally:
            for s in socks:
                s.close()
        for a in answers:
            self.assertTrue(a.startswith(b"HTTP/1.1 408 ") or a.startswith(b"HTTP/1.1 503 "), a[:200])
        grown = harness.process_memory(pid, "VmHWM") - before
        self.assertLess(grown, counted * 3 // 2)

    def test_unfinished_bodies_count_against_the_bound(self):
        # 100 bodies of 2 MiB, all but their last KiB sent: more than the 160 MiB bound holds.
        socks = []
        try:
            for _ in range(100):
                s = socket.create_connection((harness.HOST, harness.PORT), timeout=30)
                socks.append(s)
                try:
                    s.sendall(post_head(ROUTES[1], len(EMPTY_ROWS)) + EMPTY_ROWS[:-1024])
                except (BrokenPipeError, ConnectionResetError):
                    pass  # refused before all of it was read
            answers = [a for a in answers_within(socks, 30) if a]  # generous: a busy machine is slow to refuse
            # Refused as busy (or cut to make room) when they did not fit; the rest, which
            # fitted and then stopped, are cut for falling below the rate.
            self.assertTrue(any(a.startswith(b"HTTP/1.1 503 ") for a in answers), "no body was refused")
            for a in answers:
                self.assertTrue((a.startswith(b"HTTP/1.1 503 ") and (a.endswith(BUSY) or a.endswith(CUT_FOR_ROOM)))
                                or (a.startswith(b"HTTP/1.1 408 ") and a.endswith(TOO_SLOW)), a[:200])
        finally:
            for s in socks:
                s.close()
        # What they held is released with them: a large request fits again.
        deadline = time.monotonic() + 300
        while True:
            r = harness.post(ROUTES[1], EMPTY_ROWS, timeout=120)
            if r.status != 503 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual((r.status, r.body), (413, TOO_MANY_ROWS))


class StaticFileMemoryTest(harness.ServerTestCase):
    STATIC = "/opt/pellorix/brindlewick-app/static"
    FIXTURE = os.path.join(STATIC, "__memory_bounds")
    SIZE = 10 * 1024 * 1024

    @classmethod
    def setUpClass(cls):
        os.makedirs(cls.FIXTURE, exist_ok=True)
        with open(os.path.join(cls.FIXTURE, "big.bin"), "wb") as f:
            f.write(os.urandom(cls.SIZE))
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.FIXTURE, ignore_errors=True)
        super().tearDownClass()

    def test_readers_that_do_not_read_cost_a_piece_each(self):
        # Held whole, 120 answers of 10 MiB would take 1.2 GB.
        pid = self.server.proc.pid
        harness.peak_from_here(pid)
        socks = []
        try:
            for _ in range(120):
                s = socket.create_connection((harness.HOST, harness.PORT), timeout=30)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.sendall(b"GET /static/__memory_bounds/big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
                socks.append(s)
            # Every answer has begun (its head came), so each file is open and being sent.
            for s in socks:
                self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200 OK"))
            self.assertEqual(harness.get("/api/v1/health").status, 200)
            self.assertLess(harness.process_memory(pid, "VmHWM"), 600 * 1024 * 1024)
            # A reader that reads gets the whole file.
            r = harness.get("/static/__memory_bounds/big.bin", timeout=60)
            self.assertEqual((r.status, len(r.body), r.header("content-type")),
                             (200, self.SIZE, "application/octet-stream"))
            with open(os.path.join(self.FIXTURE, "big.bin"), "rb") as f:
                self.assertEqual(r.body, f.read())
        finally:
            for s in socks:
                s.close()



# A head of 63 KiB, short of its end: within the 64 KiB head limit, still in progress.
LARGE_HEAD = b"GET /api/v1/nothing HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * (63 * 1024) + b"\r\n"
# Keeps every time limit out of the way: nothing here must end for want of time.
NO_TIME_LIMITS = {"BRINDLEWICK_TEST_TIMEOUTS": "600000",
                  # freed memory is reused at once, as in a release build
                  "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1:quarantine_size_mb=0"}


def client_descriptors(n):
    """Raises this process's descriptor limit for `n` client sockets, or skips."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < n + 64:
        raise unittest.SkipTest(f"{n} client sockets need more descriptors than {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def connect_from(address, timeout=30):
    """A connection to the server from a loopback address of our choice (all of
    127.0.0.0/8 is this host): the server sees as many clients as we use addresses."""
    s = socket.socket()
    s.bind((address, 0))
    s.settimeout(timeout)
    s.connect((harness.HOST, harness.PORT))
    return s


def health_from(address):
    with connect_from(address, timeout=60) as s:
        s.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        got = b""
        while chunk := s.recv(65536):
            got += chunk
        return got


def send_ignoring_close(s, data):
    try:
        s.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass  # refused before all of it was read


def gone_or_answered(socks, wanted, limit=60):
    """What the sockets got from the server ({socket: bytes, b"" when closed with nothing}),
    polling until at least `wanted` of them ended or were answered, or `limit` seconds."""
    got = {}
    poller = select.poll()
    by_fd = {s.fileno(): s for s in socks}
    for fd in by_fd:
        poller.register(fd, select.POLLIN)
    end = time.monotonic() + limit
    while len(got) < wanted and time.monotonic() < end:
        for fd, _ in poller.poll(1000):
            s = by_fd[fd]
            try:
                got[s] = s.recv(65536, socket.MSG_DONTWAIT)
            except BlockingIOError:
                continue
            except OSError:
                got[s] = b""
            poller.unregister(fd)
    return got


class DescriptorLimited(harness.ServerTestCase):
    """A server with a low descriptor limit, so that it holds few connections."""
    descriptors = 1024
    server_env = NO_TIME_LIMITS


class OneAddressTest(DescriptorLimited):
    """1024 descriptors: the server holds 896 connections; one address alone holds a lab's
    512 of them once it holds 448, and no more."""

    def test_one_address_cannot_take_every_connection(self):
        tries = 1100  # more than the server has descriptors
        client_descriptors(tries)
        socks = []
        try:
            for _ in range(tries):
                try:
                    s = connect_from("127.0.0.1", timeout=5)
                except OSError:
                    break  # not even taken into the queue: the server holds all it can
                socks.append(s)
                send_ignoring_close(s, b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\n")
            # Another address is answered meanwhile.
            self.assertTrue(health_from("127.0.0.2").startswith(b"HTTP/1.1 200 "))
            # The heads never end: a connection that ended was refused.
            ended = gone_or_answered(socks, len(socks) - 512)
            self.assertGreaterEqual(len(ended), len(socks) - 512)
            self.assertEqual(set(ended.values()), {b""})
            # The lab's 512 are held.
            kept = [s for s in socks if s not in ended]
            self.assertEqual(len(kept), 512)
            self.assertEqual(gone_or_answered(kept, 1, limit=1), {})
        finally:
            for s in socks:
                s.close()


H2_OPENING = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"  # preface, SETTINGS


def idle_connection(address, h2):
    """An idle connection from `address`, once the server has taken it: h2c with no stream
    open, or HTTP/1.1 kept alive after one request. None when the server refused it."""
    try:
        s = connect_from(address)
    except OSError:
        return None
    try:
        s.sendall(H2_OPENING if h2 else b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n")
        got = s.recv(65536)
    except OSError:
        got = b""
    # The server's SETTINGS, or its answer.
    if (got[3:4] == b"\x04") if h2 else got.startswith(b"HTTP/1.1 200 "):
        return s
    s.close()
    return None


class FewAddressesTest(DescriptorLimited):
    """8192 descriptors: the server holds 7,168 connections. Seven addresses fill them with
    idle connections, h2c and HTTP/1.1 kept alive, each until it is refused again and
    again; an address holding none is under its fair share, so it is still answered: an
    idle connection of the address holding the most makes way for it."""
    descriptors = 8192

    def test_a_newcomer_takes_the_place_of_an_idle_connection(self):
        most = 10000
        client_descriptors(most)
        socks = []
        try:
            for i, h2 in enumerate([True, False, True, True, True, True, True]):
                refused = 0
                while refused < 20 and len(socks) < most:
                    s = idle_connection(f"127.0.8.{1 + i}", h2)
                    if s is None:
                        refused += 1
                    else:
                        refused = 0
                        socks.append(s)
            self.assertTrue(health_from("127.0.9.1").startswith(b"HTTP/1.1 200 "))
        finally:
            for s in socks:
                s.close()


class HeadsInProgressTest(DescriptorLimited):
    """4096 descriptors: about 3,800 connections, each sending a head of 63 KiB that it
    never ends. Held whole they would take 350 MiB and more; their buffers past the
    allowance count against the 160 MiB bound, so those that do not fit are answered busy."""
    descriptors = 4096

    def test_heads_in_progress_stay_within_the_bound(self):
        count = 3500
        client_descriptors(count)
        pid = self.server.proc.pid
        before = harness.peak_from_here(pid)
        socks = []
        try:
            for i in range(count):
                # Spread over addresses, as a school's devices are.
                s = connect_from(f"127.0.4.{1 + i % 16}")
                socks.append(s)
                send_ignoring_close(s, LARGE_HEAD)
            self.assertTrue(health_from("127.0.5.1").startswith(b"HTTP/1.1 200 "))
            grown = harness.process_memory(pid, "VmHWM") - before
            self.assertLess(grown, 256 * 1024 * 1024)
            answered = [a for a in gone_or_answered(socks, count, limit=5).values() if a]
            self.assertGreater(len(answered), 0, "no head was refused")
            for a in answered:
                self.assertTrue(a.startswith(b"HTTP/1.1 503 ") and a.endswith(BUSY), a[:200])
        finally:
            for s in socks:
                s.close()
        # What they held is released with them: a large request fits again.
        for _ in range(100):
            r = harness.post(ROUTES[1], EMPTY_ROWS, timeout=120)
            if r.status != 503:
                break
            time.sleep(0.2)
        self.assertEqual((r.status, r.body), (413, TOO_MANY_ROWS))


class IdleAfterLargeHeadTest(harness.ServerTestCase):
    server_env = NO_TIME_LIMITS

    def test_idle_connections_give_their_buffers_back(self):
        # Each connection's buffer once held a 63 KiB head; kept for the next request,
        # 2,000 of them held 250 MiB.
        count = 2000
        client_descriptors(count)
        pid = self.server.proc.pid
        before = harness.process_memory(pid, "VmRSS")
        socks = []
        try:
            for i in range(count):
                s = connect_from(f"127.0.6.{1 + i % 16}")
                socks.append(s)
                s.sendall(LARGE_HEAD + b"\r\n")
                self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 404 "))
            grown = harness.process_memory(pid, "VmRSS") - before
            self.assertLess(grown, 64 * 1024 * 1024)
            self.assertTrue(health_from("127.0.0.1").startswith(b"HTTP/1.1 200 "))
        finally:
            for s in socks:
                s.close()


if __name__ == "__main__":
    harness.main()
