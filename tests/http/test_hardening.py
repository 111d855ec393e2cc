"""Slow, idle and abusive clients: HTTP/1 framing that could smuggle a request, the time
limits on every wait for a client, idle connections given up when descriptors run short,
and the HTTP/2 stream bound."""
import os
import shutil
import socket
import struct
import time
import unittest

import harness
from harness import raw

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
EMPTY_SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
STATIC = "/opt/pellorix/brindlewick-app/static"
FIXTURE = os.path.join(STATIC, "__hardening")
BIG = 64 * 1024 * 1024


# How long a test waits for the server to do what its (one-second) limits make it do:
# far beyond those limits, so that only a server that never does it fails.
GENEROUS = 60


def connect(timeout=GENEROUS):
    return socket.create_connection((harness.HOST, harness.PORT), timeout=timeout)


def cut_while_dripped(s, data, pause):
    """Sends `data` a byte at a time, waiting up to `pause` seconds after each for the
    server to end the connection; True when it did before the last byte."""
    for c in data:
        try:
            s.sendall(bytes([c]))
        except (BrokenPipeError, ConnectionResetError):
            return True
        if closed_within(s, pause):
            return True
    return False


def closed_within(s, seconds):
    """True when the server ends the connection (EOF or reset) within `seconds`; what
    arrives before is read and dropped."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        s.settimeout(max(0.01, end - time.monotonic()))
        try:
            if not s.recv(65536):
                return True
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
    return False


def h2_frames(data):
    """(type, flags, stream, payload) of each whole frame in `data`."""
    frames = []
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        if len(data) < 9 + length:
            break
        frames.append((data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF, data[9:9 + length]))
        data = data[9 + length:]
    return frames


class FramingTest(harness.ServerTestCase):
    """Heads whose body framing is in doubt are refused and the connection closed."""

    def status_and_count(self, data):
        r = raw(data, timeout=GENEROUS)
        return r.split(b"\r\n", 1)[0], r.count(b"HTTP/1.")

    def test_refused_heads(self):
        smuggled = b"GET /api/v1/blocklist/lookup HTTP/1.1\r\nHost: x\r\n\r\n"
        post = b"POST /api/v1/blocklist/lookup HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        cases = [
            # the last coding is not chunked: the body would be read as the next request
            (post + b"Transfer-Encoding: gzip\r\n\r\n" + smuggled, b"HTTP/1.1 400 Bad Request"),
            (post + b"Transfer-Encoding: xchunked\r\n\r\n" + smuggled, b"HTTP/1.1 400 Bad Request"),
            # both framings
            (post + b"Transfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n2\r\n[]\r\n0\r\n\r\n" + smuggled,
             b"HTTP/1.1 400 Bad Request"),
            # a coding under chunked that is not decoded here
            (post + b"Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n", b"HTTP/1.1 501 Not Implemented"),
            # a chunk line ended by a bare LF
            (post + b"Transfer-Encoding: chunked\r\n\r\n2\n[]\r\n0\r\n\r\n" + smuggled, b"HTTP/1.1 400 Bad Request"),
            # a folded field line
            (b"GET /api/v1/blocklist/lookup HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", b"HTTP/1.1 400 Bad Request"),
            # HTTP/1.1 without Host, and with two
            (b"GET /api/v1/blocklist/lookup HTTP/1.1\r\n\r\n" + smuggled, b"HTTP/1.1 400 Bad Request"),
            (b"GET /api/v1/blocklist/lookup HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", b"HTTP/1.1 400 Bad Request"),
        ]
        for data, status in cases:
            with self.subTest(data=data[:120]):
                first, answers = self.status_and_count(data)
                self.assertEqual(first, status)
                self.assertEqual(answers, 1, "a second request was read from the body")

    def test_limits_judged_on_the_head(self):
        def head(size):
            start = b"GET /api/v1/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Pad: "
            return start + b"p" * (size - len(start) - 4) + b"\r\n\r\n"

        post = b"POST /api/v1/classify/keyword HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        cases = [
            # the head's size counts from its first byte to its blank line
            ("head of 64 KiB", head(65536), b"HTTP/1.1 404 Not Found"),
            ("head of 64 KiB and a byte", head(65537), b"HTTP/1.1 431 "),
            # a body announced over the limit is refused before any of it comes
            ("announced body a byte over", post + b"Content-Length: 2097153\r\n\r\n", b"HTTP/1.1 413 "),
            ("announced body far over", post + b"Content-Length: 16777216\r\n\r\n", b"HTTP/1.1 413 "),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                self.assertTrue(raw(data, timeout=GENEROUS).startswith(status))

    def test_long_chunk_lines_are_refused_as_they_arrive(self):
        # Past 64 KiB the line would otherwise be buffered whole first (and trailers kept).
        post = (b"POST /api/v1/blocklist/lookup HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
        trailer = b"X-T: " + b"t" * 1000 + b"\r\n"
        cases = [
            ("trailers", post + b"2\r\n[]\r\n0\r\n" + trailer * 100 + b"\r\n", b"HTTP/1.1 431 "),
            ("one long trailer", post + b"2\r\n[]\r\n0\r\nX-T: " + b"t" * 100000 + b"\r\n\r\n", b"HTTP/1.1 431 "),
            ("chunk extension", post + b"2;e=" + b"v" * 100000 + b"\r\n[]\r\n0\r\n\r\n", b"HTTP/1.1 400 "),
            ("last-chunk extension", post + b"2\r\n[]\r\n0;e=" + b"v" * 100000 + b"\r\n\r\n", b"HTTP/1.1 400 "),
        ]
        for name, data, status in cases:
            with self.subTest(name), connect() as s:
                try:
                    s.sendall(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # refused before all of it was read
                answer = b""
                s.settimeout(GENEROUS)
                try:
                    while not answer.endswith(b"\r\n\r\n") and (c := s.recv(65536)):
                        answer += c
                except (ConnectionResetError, socket.timeout):
                    pass
                self.assertTrue(answer.startswith(status), answer[:100])
                self.assertTrue(closed_within(s, GENEROUS), "still open")
        self.assertEqual(harness.post("/api/v1/blocklist/lookup", b"[]").status, 200)

    def test_sound_heads_still_served(self):
        cases = [
            (b"POST /api/v1/blocklist/lookup HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
             b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\n[]\r\n0\r\n\r\n", b"HTTP/1.1 200 OK"),
            (b"GET /api/v1/nothing HTTP/1.0\r\n\r\n", b"HTTP/1.0 404 Not Found"),
            # absolute form, as a client talking to a proxy sends it
            (b"POST http://localhost:8090/api/v1/blocklist/lookup HTTP/1.1\r\nHost: localhost:8090\r\n"
             b"Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]", b"HTTP/1.1 200 OK"),
        ]
        for data, status in cases:
            with self.subTest(data=data[:80]):
                self.assertEqual(self.status_and_count(data), (status, 1))


class TimeLimitTest(harness.ServerTestCase):
    """Every wait for a client ends; the limits are one second here (test-only setting)."""
    server_env = {"BRINDLEWICK_TEST_TIMEOUTS": "1000"}

    @classmethod
    def setUpClass(cls):
        os.makedirs(FIXTURE, exist_ok=True)
        with open(os.path.join(FIXTURE, "big.bin"), "wb") as f:
            f.truncate(BIG)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(FIXTURE, ignore_errors=True)
        super().tearDownClass()

    def test_silent_clients_are_cut_off(self):
        post = (b"POST /api/v1/blocklist/lookup HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"Content-Length: 10\r\n\r\n[1,")
        cases = {
            "no bytes at all": b"",
            "half a request head": b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\n",
            "a body that stops": post,
            "half the HTTP/2 preface": PREFACE[:10],
        }
        for name, data in cases.items():
            with self.subTest(name), connect() as s:
                s.sendall(data)
                self.assertTrue(closed_within(s, GENEROUS), "still open")

    def test_a_head_sent_byte_by_byte_is_cut_off(self):
        # A byte every 0.2 s at least: the whole head would take over a minute, far past
        # the head's limit; it must be cut before its end.
        head = b"GET /api/v1/health HTTP/1.1\r\nX-Slow: " + b"a" * 300
        with connect() as s:
            self.assertTrue(cut_while_dripped(s, head, 0.2), "a head at five bytes a second was read to its end")

    def test_kept_alive_connection_ends_when_idle(self):
        with connect() as s:
            s.sendall(b"GET /api/v1/nothing HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 404"))
            # Still usable for the next request, then closed once idle.
            s.sendall(b"GET /api/v1/nothing HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 404"))
            self.assertTrue(closed_within(s, GENEROUS))

    def test_idle_h2_connection_gets_goaway(self):
        with connect() as s:
            s.sendall(PREFACE + EMPTY_SETTINGS)
            data = b""
            end = time.monotonic() + GENEROUS
            while time.monotonic() < end:
                s.settimeout(max(0.01, end - time.monotonic()))
                try:
                    c = s.recv(65536)
                except (socket.timeout, ConnectionResetError):
                    break
                if not c:
                    break
                data += c
            types = [t for t, _, _, _ in h2_frames(data)]
            self.assertIn(7, types, "no GOAWAY")
            self.assertTrue(closed_within(s, GENEROUS))

    def test_answer_nobody_reads_is_given_up(self):
        with connect() as s:
            s.sendall(b"GET /static/__hardening/big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            # Read nothing (the socket buffers fill first) until the server has given up
            # on the answer and closed its end.
            self.assertTrue(harness.wait_for(lambda: harness.server_side_closed(s), GENEROUS),
                            "the server kept the answer for a reader that stopped")
            got = 0
            s.settimeout(GENEROUS)
            try:
                while c := s.recv(1 << 20):
                    got += len(c)
            except (socket.timeout, ConnectionResetError):
                pass
            self.assertLess(got, BIG, "the whole answer was kept for a reader that stopped")

    def test_a_body_dripped_below_the_rate_is_cut_off(self):
        # Most of a 2 MiB body at once, then a byte now and then: each byte comes within
        # the time limit for no progress, but the body keeps nowhere near the minimum rate.
        body = b"[" + b",".join([b"{}"] * ((2 * 1024 * 1024 - 1) // 3)) + b"]"
        with connect() as s:
            s.sendall(b"POST /api/v1/classify/keyword HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(body) + body[:-1024])
            # At a few bytes a second: minutes, far past the grace.
            self.assertTrue(cut_while_dripped(s, body[-1024:-1], 0.3), "a body at a few bytes a second was kept")

    def test_a_body_too_slow_is_told_why(self):
        # Cut before its answer began: a 408 saying why, then the connection closes.
        post = (b"POST /api/v1/classify/keyword HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"Content-Length: 100000\r\n\r\n")
        cases = {
            "a body that stops": [post + b"[" + b" " * 30000],
            "a body dripped below the rate": [post + b"[" + b" " * 30000] + [b" " * 10] * 50,
        }
        for name, pieces in cases.items():
            with self.subTest(name), connect() as s:
                answer = b""
                for piece in pieces:
                    try:
                        s.sendall(piece)
                    except (BrokenPipeError, ConnectionResetError):
                        break
                    s.settimeout(0.2)
                    try:
                        answer += s.recv(65536)
                    except socket.timeout:
                        pass
                    except ConnectionResetError:
                        break
                s.settimeout(10)
                try:
                    while c := s.recv(65536):
                        answer += c
                except (socket.timeout, ConnectionResetError):
                    pass
                self.assertTrue(answer.startswith(b"HTTP/1.1 408 "), answer[:200])
                self.assertIn(b"too slowly", answer)

    def test_fresh_clients_still_served(self):
        r = harness.post("/api/v1/blocklist/lookup", b"[]")
        self.assertEqual((r.status, r.body), (200, b"[]"))


class DescriptorLimitTest(harness.ServerTestCase):
    """With descriptors short, the longest-idle kept-alive connections go first."""
    descriptors = 256

    def test_oldest_idle_connections_make_room(self):
        idle = []
        try:
            for _ in range(300):
                s = connect()
                s.sendall(b"GET /api/v1/nothing HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 404"))
                idle.append(s)
            # Without room made, this connection would not be served at all.
            r = harness.post("/api/v1/blocklist/lookup", b"[]", timeout=GENEROUS)
            self.assertEqual(r.status, 200)
            self.assertTrue(closed_within(idle[0], GENEROUS), "the oldest idle connection was kept")
        finally:
            for s in idle:
                s.close()


class Http2BoundsTest(harness.ServerTestCase):
    def test_concurrent_streams_are_bounded(self):
        with connect() as s:
            s.sendall(PREFACE + EMPTY_SETTINGS)
            data = b""
            while not any(t == 4 and not f & 1 for t, f, _, _ in h2_frames(data)):
                c = s.recv(65536)
                if not c:
                    break
                data += c
        settings = [p for t, f, _, p in h2_frames(data) if t == 4 and not f & 1]
        self.assertTrue(settings)
        values = dict(struct.unpack(">HI", settings[0][i:i + 6]) for i in range(0, len(settings[0]), 6))
        self.assertEqual(values.get(3), 100)


if __name__ == "__main__":
    harness.main()
