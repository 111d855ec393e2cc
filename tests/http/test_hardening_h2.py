"""HTTP/2 clients that abuse the thread pools and the body buffers: streams reset while
their job waits for a thread, a connection holding many unfinished bodies, and large
bodies of inline routes kept off the I/O threads. The frames are written by hand (HPACK
literals without indexing) so that a test controls exactly when each frame is sent."""
import json
import socket
import threading
import time

import harness

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY = 0x1, 0x1, 0x4, 0x8, 0x20
CANCEL = 8
MAX_WINDOW = (1 << 31) - 1

LLM_PATH = "/api/v1/classify/llm"
LLM_ROW = json.dumps([{"request_id": "held", "url": "http://unknown.example/", "tier": "ml"}]).encode()
LLM_ANSWER = json.dumps({"response": json.dumps({"category": "gambling", "confidence": 0.8, "reason": "held"})})
HOSTED_PATH = "/api/v1/classify/openrouter"
HOSTED_ROW = json.dumps([{"key": "domain", "value": "held.test"}]).encode()
POOL_THREADS = 64        # the thread bound of the lane for outside peers
BODY_LIMIT = 2 * 1024 * 1024       # one JSON request body
CONNECTION_BUDGET = 8 * 1024 * 1024  # request body bytes one connection may buffer
BUSY_TEXT = b"The server is busy; try again shortly"


def frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_literal(name, value):
    """A literal field line without indexing, new name, no Huffman coding."""
    name, value = name.encode(), value.encode()
    return b"\x00" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


STATIC_STATUS = {8: 200, 9: 204, 10: 206, 11: 304, 12: 400, 13: 404, 14: 500}
HUFFMAN_DIGITS = {(0x0, 5): "0", (0x1, 5): "1", (0x2, 5): "2", (0x19, 6): "3", (0x1A, 6): "4",
                  (0x1B, 6): "5", (0x1C, 6): "6", (0x1D, 6): "7", (0x1E, 6): "8", (0x1F, 6): "9"}


def status_of(block):
    """The :status of a response header block, which the server sends as its first field.
    The client announced a header table of size 0, so no dynamic entries are used."""
    i = 0
    while block[i] & 0xE0 == 0x20:  # dynamic table size update (to 0: one byte)
        i += 1
    b = block[i]
    if b & 0x80:
        return STATIC_STATUS[b & 0x7F]
    i += 1  # a literal whose name is a static :status entry (index below 15: one byte)
    huffman, length = block[i] & 0x80, block[i] & 0x7F
    value = block[i + 1:i + 1 + length]
    if not huffman:
        return int(value)
    bits = "".join(f"{c:08b}" for c in value)
    digits, pos = "", 0
    while len(digits) < 3:
        for (code, n), digit in HUFFMAN_DIGITS.items():
            if int(bits[pos:pos + n], 2) == code:
                digits, pos = digits + digit, pos + n
                break
        else:
            raise AssertionError(f"unexpected :status coding {value.hex()}")
    return int(digits)


class H2Client:
    """One h2c connection. The client's own receive windows are opened wide at once; the
    server's windows are respected when sending bodies."""

    def __init__(self):
        self.sock = socket.create_connection((harness.HOST, harness.PORT), timeout=30)
        self.buf = b""
        self.next_id = 1
        self.peer_initial = 65535
        self.conn_window = 65535
        self.stream_delta = {}  # window updates minus bytes sent, per stream
        self.status, self.body = {}, {}
        self.ended, self.reset_by_server = set(), set()
        self.answer_order = []  # stream ids in the order their response headers arrived
        self.pings = 0
        self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0, (1).to_bytes(2, "big") + (0).to_bytes(4, "big")
                                          + (4).to_bytes(2, "big") + MAX_WINDOW.to_bytes(4, "big"))
                          + frame(WINDOW_UPDATE, 0, 0, (MAX_WINDOW - 65535).to_bytes(4, "big")))

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def request(self, path, body=None, end=True):
        sid, self.next_id = self.next_id, self.next_id + 2
        self.stream_delta[sid] = 0
        block = b"".join(hpack_literal(n, v) for n, v in (
            (":method", "POST"), (":scheme", "http"), (":path", path), (":authority", "localhost"),
            ("content-type", "application/json")))
        flags = END_HEADERS | (END_STREAM if end and body is None else 0)
        self.sock.sendall(frame(HEADERS, flags, sid, block))
        if body is not None:
            self.send_data(sid, body, end)
        return sid

    def send_data(self, sid, data, end):
        """Sends as the server's windows allow; stops early if the server ends the stream."""
        view = memoryview(data)
        while True:
            if sid in self.ended or sid in self.reset_by_server:
                return
            room = min(self.conn_window, self.peer_initial + self.stream_delta[sid], 16384, len(view))
            if room <= 0 and len(view):
                self.pump()
                continue
            last = room == len(view)
            self.sock.sendall(frame(DATA, END_STREAM if end and last else 0, sid, bytes(view[:room])))
            self.conn_window -= room
            self.stream_delta[sid] -= room
            view = view[room:]
            if last:
                return

    def reset(self, sid):
        self.sock.sendall(frame(RST_STREAM, 0, sid, CANCEL.to_bytes(4, "big")))

    def ping(self, timeout=30):
        """Returns once the server has read every frame sent before."""
        want = self.pings + 1
        self.sock.sendall(frame(PING, 0, 0, want.to_bytes(8, "big")))
        self.wait(lambda: self.pings >= want, timeout, "no PING acknowledgement")

    def wait(self, done, timeout, what):
        end = time.monotonic() + timeout
        while not done():
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{what} within {timeout} s")
            self.pump(left)

    def pump(self, timeout=30):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(1 << 20)
        except socket.timeout:
            return
        if not data:
            raise AssertionError("the server closed the connection")
        self.buf += data
        while len(self.buf) >= 9:
            length = int.from_bytes(self.buf[:3], "big")
            if len(self.buf) < 9 + length:
                break
            kind, flags = self.buf[3], self.buf[4]
            sid = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
            payload, self.buf = self.buf[9:9 + length], self.buf[9 + length:]
            self.on_frame(kind, flags, sid, payload)

    def on_frame(self, kind, flags, sid, payload):
        if kind == SETTINGS and not flags & ACK:
            for i in range(0, len(payload), 6):
                key, value = int.from_bytes(payload[i:i + 2], "big"), int.from_bytes(payload[i + 2:i + 6], "big")
                if key == 4:
                    self.peer_initial = value
            self.sock.sendall(frame(SETTINGS, ACK, 0))
        elif kind == WINDOW_UPDATE:
            increment = int.from_bytes(payload, "big") & 0x7FFFFFFF
            if sid == 0:
                self.conn_window += increment
            elif sid in self.stream_delta:
                self.stream_delta[sid] += increment
        elif kind == PING and flags & ACK:
            self.pings = max(self.pings, int.from_bytes(payload, "big"))
        elif kind == HEADERS:
            if flags & PADDED:
                payload = payload[1:len(payload) - payload[0]]
            if flags & PRIORITY:
                payload = payload[5:]
            if sid not in self.status:
                self.status[sid] = status_of(payload)
                self.answer_order.append(sid)
            if flags & END_STREAM:
                self.ended.add(sid)
        elif kind == DATA:
            if flags & PADDED:
                payload = payload[1:len(payload) - payload[0]]
            self.body[sid] = self.body.get(sid, b"") + payload
            if flags & END_STREAM:
                self.ended.add(sid)
        elif kind == RST_STREAM:
            self.reset_by_server.add(sid)
        elif kind == GOAWAY:
            raise AssertionError(f"GOAWAY {payload.hex()}")

    def answer(self, sid, timeout=60):
        self.wait(lambda: sid in self.ended, timeout, f"no answer on stream {sid}")
        return self.status[sid], self.body.get(sid, b"")


class HeldLlm:
    """The local LLM's address, holding every request until `release` is set; counts the
    requests that reached it. Its backlog takes a whole pool of connects at once."""

    def __init__(self):
        self.count = 0
        self.arrived = threading.Condition()
        self.release = threading.Event()
        self.stopping = False
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", harness.LLM_PORT))
        self.listener.listen(1024)
        self.listener.settimeout(0.2)
        self.thread = threading.Thread(target=self.accept, daemon=True)

    def accept(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        with conn:
            conn.settimeout(60)
            data = b""
            try:
                while b"\r\n\r\n" not in data:
                    data += conn.recv(65536)
                head, _, body = data.partition(b"\r\n\r\n")
                length = next((int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                               if line.lower().startswith(b"content-length:")), 0)
                while len(body) < length:
                    body += conn.recv(65536)
                with self.arrived:
                    self.count += 1
                    self.arrived.notify_all()
                self.release.wait(60)
                answer = LLM_ANSWER.encode()
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                             b"Content-Length: %d\r\n\r\n" % len(answer) + answer)
            except OSError:
                pass

    def wait_for(self, n, timeout):
        with self.arrived:
            return self.arrived.wait_for(lambda: self.count >= n, timeout)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.release.set()
        self.stopping = True
        self.thread.join()
        self.listener.close()


def array_of_ones(n):
    return b"[" + b"1," * (n - 1) + b"1]"


class Http2AbuseTest(harness.ServerTestCase):
    # The hosted classifier's tunnels go to the held peer on the local LLM port.
    server_env = {"OPENROUTER_API_KEY": "sk-test-key", "HTTPS_PROXY": f"http://127.0.0.1:{harness.LLM_PORT}"}

    def test_reset_stream_skips_its_queued_job(self):
        late_streams = 40
        with HeldLlm() as llm:
            busy = [H2Client() for _ in range(3)]  # at most 100 streams per connection
            late = H2Client()
            try:
                # Only a few local LLM calls run at once: the peers' lane is filled with calls
                # of the hosted classifier, whose proxy is the same held peer.
                streams = [(busy[i % 3], busy[i % 3].request(HOSTED_PATH, HOSTED_ROW)) for i in range(POOL_THREADS)]
                self.assertTrue(llm.wait_for(POOL_THREADS, 60), f"{llm.count} held calls: the lane is not full")

                # Every thread waits on the LLM: these jobs queue. The ping's answer shows
                # they were read (and queued) before the resets are sent.
                queued = [late.request(LLM_PATH, LLM_ROW) for _ in range(late_streams)]
                late.ping()
                for sid in queued:
                    late.reset(sid)
                late.ping()
                llm.release.set()

                for c, sid in streams:
                    self.assertEqual(c.answer(sid)[0], 200)
                # Queued after the reset jobs: once it is answered, they have left the queue.
                probe = late.request(LLM_PATH, LLM_ROW)
                status, body = late.answer(probe)
                self.assertEqual((status, json.loads(body)[0]["category"]), (200, "gambling"))
                self.assertFalse(set(queued) & set(late.status), "a reset stream was answered")
            finally:
                for c in busy + [late]:
                    c.close()
            # A job that was not skipped left the queue before the probe and would be calling
            # the LLM about now: give it a moment to arrive.
            self.assertFalse(llm.wait_for(POOL_THREADS + 2, 1.0), "a job of a reset stream called the LLM")
            self.assertEqual(llm.count, POOL_THREADS + 1, "jobs of reset streams still called the LLM")

    def test_connection_body_budget(self):
        # Four bodies just under the per-request limit fill the connection's budget; a
        # fifth stream's first bytes go over it. None of the bodies is finished.
        part = BODY_LIMIT - 1024
        held = 4
        self.assertLessEqual(held * part, CONNECTION_BUDGET)
        self.assertGreater(held * part + 16384, CONNECTION_BUDGET)  # one DATA frame
        with H2Client() as c:
            kept = [c.request("/api/v1/blocklist/lookup", b"[" + b" " * (part - 1), end=False) for _ in range(held)]
            c.ping()
            over = c.request("/api/v1/blocklist/lookup", b"[" + b" " * 16383, end=False)
            self.assertEqual(c.answer(over, timeout=30), (503, BUSY_TEXT))
            c.ping()
            self.assertFalse(set(kept) & (c.ended | c.reset_by_server), "a stream within the budget was ended")

            # The streams within the budget go on; their bodies leave the budget when done.
            for sid in kept:
                c.send_data(sid, b"]", end=True)
            for sid in kept:
                self.assertEqual(c.answer(sid), (200, b"[]"))
            fresh = c.request("/api/v1/blocklist/lookup", b" " * (part - 2) + b"[]")
            self.assertEqual(c.answer(fresh), (200, b"[]"))

    def test_large_inline_body_runs_off_the_io_thread(self):
        # A large body of an inline route computes for a while (one answer row per element).
        # On the pool, a small request sent after it on the same connection (so on the same
        # I/O thread) is answered first; computed inline, it could only be answered after.
        cases = [
            ("under 64 KiB: inline", array_of_ones(30000), 1),
            ("over 64 KiB: blocking pool", array_of_ones(150000), 3),
        ]
        for name, big, first in cases:
            with self.subTest(name), H2Client() as c:
                c.request("/api/v1/decide/block", big)
                c.request("/api/v1/decide/block", b"[1]")  # stream 3
                c.wait(lambda: c.answer_order, 60, "no answer")
                self.assertEqual(c.answer_order[0], first)
                self.assertEqual(c.status[c.answer_order[0]], 200)
        # the server is still answering
        self.assertEqual(harness.post("/api/v1/decide/block", b"[]").body, b"[]")


if __name__ == "__main__":
    harness.main()
