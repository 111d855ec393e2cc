"""What HTTP/2 header fields and header blocks may make the server hold: streams whose
fields are many one-byte references to the header table, and header blocks left
unfinished, count against the memory bound like a body, so that many connections of
them are refused (a stream answered busy, a connection ended with GOAWAY) rather than
held; and a header block left unfinished ends its connection after the head limit even
while another stream's handler runs."""
import select
import socket
import threading
import time

import harness
from h2_client import ACK, END_HEADERS, GOAWAY, HEADERS, PING, PREFACE, SETTINGS, frame, hpack_int, status_of
from test_memory_bounds import NO_TIME_LIMITS, client_descriptors, connect_from, health_from

CONTINUATION = 9
# The client's header table size 0: the server's answers use no dynamic entries.
OPENING = PREFACE + frame(SETTINGS, 0, 0, (1).to_bytes(2, "big") + (0).to_bytes(4, "big"))

# The first stream puts its path, authority, content type and a 63-byte field in the
# header table; every stream then names that field 125 times, a byte each: just under
# 8 KiB of header fields for 139 bytes sent. No stream ends, so each waits for its body.
PATH = b"/api/v1/classify/keyword"
FIRST_FIELDS = (b"\x83\x86" + b"\x44" + hpack_int(len(PATH), 7) + PATH + b"\x41\x09localhost"
                + b"\x5f\x10application/json" + b"\x40\x03x-f\x1c" + b"v" * 28 + b"\xbe" * 124)
LATER_FIELDS = b"\x83\x86\xc1\xc0\xbf" + b"\xbe" * 125


def many_fields_connection(streams=100):
    opening = OPENING + frame(HEADERS, END_HEADERS, 1, FIRST_FIELDS)
    opening += b"".join(frame(HEADERS, END_HEADERS, sid, LATER_FIELDS) for sid in range(3, 2 * streams, 2))
    return opening + frame(PING, 0, 0, b"\0" * 8)


def huffman_a(count):
    """`count` (a multiple of 8) letters 'a', Huffman coded: 5 bits each."""
    return bytes([0b00011000, 0b11000110, 0b00110001, 0b10001100, 0b01100011]) * (count // 8)


def unfinished_block(stream=1):
    """HEADERS and CONTINUATION frames, about 130 KB: a literal field whose Huffman-coded
    name and value decode to about 104 KB each, its last bytes never sent."""
    coded = huffman_a(104000)
    block = (b"\x83\x86\x84\x41\x09localhost\x00" + hpack_int(len(coded), 7, 0x80) + coded
             + hpack_int(len(coded), 7, 0x80) + coded[:-100])
    pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)]
    return frame(HEADERS, 0, stream, pieces[0]) + b"".join(frame(CONTINUATION, 0, stream, p) for p in pieces[1:])


class Frames:
    """What the server sent one connection, read as it comes: answers' statuses, whether
    a PING was acknowledged, whether GOAWAY came or the connection ended."""

    def __init__(self, sock):
        self.sock, self.buf = sock, b""
        self.statuses, self.pinged, self.goaway, self.closed = [], False, False, False

    def ended(self):
        return self.goaway or self.closed

    def read(self):
        try:
            data = self.sock.recv(1 << 16, socket.MSG_DONTWAIT)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return
        self.buf += data
        while len(self.buf) >= 9 and len(self.buf) >= 9 + int.from_bytes(self.buf[:3], "big"):
            length, kind, flags = int.from_bytes(self.buf[:3], "big"), self.buf[3], self.buf[4]
            payload, self.buf = self.buf[9:9 + length], self.buf[9 + length:]
            if kind == HEADERS:
                self.statuses.append(status_of(payload))
            elif kind == PING and flags & ACK:
                self.pinged = True
            elif kind == GOAWAY:
                self.goaway = True


def read_until(conns, done, limit):
    """Reads every connection until done(conns) or `limit` seconds."""
    by_fd = {c.sock.fileno(): c for c in conns}
    poller = select.poll()
    for fd in by_fd:
        poller.register(fd, select.POLLIN)
    end = time.monotonic() + limit
    while not done(conns) and time.monotonic() < end:
        for fd, _ in poller.poll(500):
            c = by_fd[fd]
            c.read()
            if c.closed:
                poller.unregister(fd)


def send_ignoring_close(s, data):
    try:
        s.sendall(data)
    except OSError:
        pass  # ended by the server before all of it was read


class HeaderMemoryTest(harness.ServerTestCase):
    server_env = NO_TIME_LIMITS

    def attack(self, count, opening, address):
        """`count` connections from 16 addresses, each sending `opening`; the server's peak
        growth over idle, and what each connection got."""
        client_descriptors(count)
        pid = self.server.proc.pid
        before = harness.peak_from_here(pid)
        conns = []
        try:
            for i in range(count):
                s = connect_from(f"{address}.{1 + i % 16}")
                conns.append(Frames(s))
                send_ignoring_close(s, opening)
            return conns, before
        except BaseException:
            for c in conns:
                c.sock.close()
            raise

    def test_many_streams_of_referenced_fields_count(self):
        # Held uncounted, 400 connections of 100 such streams took about 550 MiB.
        conns, before = self.attack(400, many_fields_connection(), "127.0.8")
        try:
            # Read to the end (the PING's answer) or ended by the server.
            read_until(conns, lambda cs: all(c.pinged or c.ended() for c in cs), 300)
            self.assertTrue(health_from("127.0.9.1").startswith(b"HTTP/1.1 200 "))
            grown = harness.process_memory(self.server.proc.pid, "VmHWM") - before
            self.assertLess(grown, 400 * 1024 * 1024)
            # The bound was reached: streams were answered busy or connections ended.
            self.assertTrue(any(503 in c.statuses or c.ended() for c in conns), "nothing was refused")
            self.assertEqual({s for c in conns for s in c.statuses} - {503}, set())  # no body ever came
        finally:
            for c in conns:
                c.sock.close()

    def test_unfinished_header_blocks_count(self):
        # Held uncounted, 1,000 of them took about 220 MiB, and none was ever ended.
        conns, before = self.attack(1000, OPENING + unfinished_block(), "127.0.10")
        try:
            read_until(conns, lambda cs: any(c.ended() for c in cs), 120)
            self.assertTrue(health_from("127.0.11.1").startswith(b"HTTP/1.1 200 "))
            grown = harness.process_memory(self.server.proc.pid, "VmHWM") - before
            self.assertLess(grown, 400 * 1024 * 1024)
            self.assertTrue(any(c.ended() for c in conns), "no connection was ended")
        finally:
            for c in conns:
                c.sock.close()


class SilentPeer:
    """Accepts connections on the local LLM's port and never answers: the hosted
    classifier's call (whose proxy this is) waits out its own 30 s limit."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", harness.LLM_PORT))
        self.listener.listen(16)
        self.accepted = []
        self.thread = threading.Thread(target=self.accept, daemon=True)

    def accept(self):
        while True:
            try:
                self.accepted.append(self.listener.accept()[0])
            except OSError:
                return

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.listener.close()
        for s in self.accepted:
            s.close()


class UnfinishedBlockTimeTest(harness.ServerTestCase):
    # Every time limit is a second, but the hosted classifier's call has 30 s of its own.
    server_env = {"BRINDLEWICK_TEST_TIMEOUTS": "1000", "OPENROUTER_API_KEY": "sk-test-key",
                  "HTTPS_PROXY": f"http://127.0.0.1:{harness.LLM_PORT}"}

    def test_unfinished_block_ends_its_connection_while_a_handler_runs(self):
        with SilentPeer() as peer:
            s = socket.create_connection((harness.HOST, harness.PORT), timeout=60)
            c = Frames(s)
            try:
                fields = b"".join(hpack_int(0, 4) + hpack_int(len(n), 7) + n + hpack_int(len(v), 7) + v
                                  for n, v in ((b":method", b"POST"), (b":scheme", b"http"),
                                               (b":path", b"/api/v1/classify/openrouter"),
                                               (b":authority", b"localhost"), (b"content-type", b"application/json")))
                row = b'[{"key":"domain","value":"held.test"}]'
                s.sendall(OPENING + frame(HEADERS, END_HEADERS, 1, fields) + frame(0, 1, 1, row))
                self.assertTrue(harness.wait_for(lambda: peer.accepted, 60), "the handler never called out")
                # The handler waits on its peer; now a header block begins and stops.
                s.sendall(frame(HEADERS, 0, 3, b"\x83\x86\x84"))
                read_until([c], lambda cs: cs[0].ended(), 25)
                self.assertTrue(c.ended(), "the connection was not ended")
                self.assertEqual(c.statuses, [], "the handler's answer came first")
            finally:
                s.close()


if __name__ == "__main__":
    harness.main()
