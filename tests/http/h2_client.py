"""A hand-written HTTP/2 client for black-box tests: frames written one by one (HPACK
literals without indexing), so that a test controls exactly when each frame is sent and
what it leaves unsent: a window kept closed, a body that stops, a stream never ended."""
import socket
import time

import harness

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY = 0x1, 0x1, 0x4, 0x8, 0x20
CANCEL = 8
MAX_WINDOW = (1 << 31) - 1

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
    """One h2c connection. The client's own receive windows are opened wide at once, or
    kept at `window` for each stream and `connection_window` for the connection (0 and
    65535: the server may send nothing, or 64 KiB in all); the server's windows are
    respected when sending bodies. A GOAWAY or the end of the connection fails the wait
    for anything else."""

    def __init__(self, window=MAX_WINDOW, connection_window=MAX_WINDOW):
        self.sock = socket.create_connection((harness.HOST, harness.PORT), timeout=120)
        self.buf = b""
        self.next_id = 1
        self.peer_initial = 65535
        self.conn_window = 65535
        self.stream_delta = {}  # window updates minus bytes sent, per stream
        self.status, self.body = {}, {}
        self.ended, self.reset_by_server = set(), set()
        self.answer_order = []  # stream ids in the order their response headers arrived
        self.pings = self.sent_pings = 0
        self.goaway, self.closed = None, False
        opening = PREFACE + frame(SETTINGS, 0, 0, (1).to_bytes(2, "big") + (0).to_bytes(4, "big")
                                  + (4).to_bytes(2, "big") + window.to_bytes(4, "big"))
        if connection_window > 65535:
            opening += frame(WINDOW_UPDATE, 0, 0, (connection_window - 65535).to_bytes(4, "big"))
        self.sock.sendall(opening)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def request(self, path, body=None, end=True, method="POST", length=None, meanwhile=None):
        """Opens a stream; `length` announces a Content-Length other than the body's."""
        sid, self.next_id = self.next_id, self.next_id + 2
        self.stream_delta[sid] = 0
        fields = [(":method", method), (":scheme", "http"), (":path", path), (":authority", "localhost"),
                  ("content-type", "application/json")]
        if length is not None:
            fields.append(("content-length", str(length)))
        block = b"".join(hpack_literal(n, v) for n, v in fields)
        flags = END_HEADERS | (END_STREAM if end and body is None else 0)
        self.sock.sendall(frame(HEADERS, flags, sid, block))
        if body is not None:
            self.send_data(sid, body, end, meanwhile)
        return sid

    def send_data(self, sid, data, end, meanwhile=None):
        """Sends as the server's windows allow; stops early if the server ends the stream.
        `meanwhile` is called before each frame."""
        view = memoryview(data)
        while True:
            if sid in self.ended or sid in self.reset_by_server:
                return
            if self.goaway is not None or self.closed:
                raise AssertionError("the server ended the connection")
            if meanwhile:
                meanwhile()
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

    def ping(self, timeout=120, wait=True):
        """Returns once the server has read every frame sent before (or at once)."""
        self.sent_pings += 1
        want = self.sent_pings
        self.sock.sendall(frame(PING, 0, 0, want.to_bytes(8, "big")))
        if wait:
            self.wait(lambda: self.pings >= want, timeout, "no PING acknowledgement")

    def wait(self, done, timeout, what, meanwhile=None):
        """Reads until done(); `meanwhile` (the client's own traffic, e.g. PINGs) is called
        between reads, which then wait at most 0.2 s each."""
        end = time.monotonic() + timeout
        while not done():
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{what} within {timeout} s")
            if self.goaway is not None or self.closed:
                raise AssertionError(f"{what}: the server ended the connection (GOAWAY {self.goaway})")
            if meanwhile:
                meanwhile()
            self.pump(min(left, 0.2) if meanwhile else left)

    def pump(self, timeout=30):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(1 << 20)
        except socket.timeout:
            return
        except ConnectionResetError:
            data = b""
        if not data:
            self.closed = True
            return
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
            self.goaway = payload.hex()

    def answer(self, sid, timeout=120):
        self.wait(lambda: sid in self.ended, timeout, f"no answer on stream {sid}")
        return self.status[sid], self.body.get(sid, b"")
