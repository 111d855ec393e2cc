"""HTTP/2 clients that abuse the thread pools and the body buffers: streams reset while
their job waits for a thread, a connection holding many unfinished bodies, and large
bodies of inline routes kept off the I/O threads."""
import json
import socket
import threading

import harness
from h2_client import H2Client

LLM_PATH = "/api/v1/classify/llm"
LLM_ROW = json.dumps([{"request_id": "held", "url": "http://unknown.example/", "tier": "ml"}]).encode()
LLM_ANSWER = json.dumps({"response": json.dumps({"category": "gambling", "confidence": 0.8, "reason": "held"})})
HOSTED_PATH = "/api/v1/classify/openrouter"
HOSTED_ROW = json.dumps([{"key": "domain", "value": "held.test"}]).encode()
POOL_THREADS = 64        # the thread bound of the lane for outside peers
BODY_LIMIT = 2 * 1024 * 1024       # one JSON request body
CONNECTION_BUDGET = 8 * 1024 * 1024  # request body bytes one connection may buffer
BUSY_TEXT = b"The server is busy; try again shortly"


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
                self.assertTrue(llm.wait_for(POOL_THREADS, 120), f"{llm.count} held calls: the lane is not full")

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
            self.assertEqual(c.answer(over, timeout=120), (503, BUSY_TEXT))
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
        # Computed on the connection's I/O thread, it holds up a small request sent after
        # it on the same connection: the small one can only be answered after it. Run on
        # the blocking lane, the small one need not wait: it can be answered while the
        # large one still computes. Which comes first on a given try is up to the
        # scheduler, so the large body is sent again until the small request is seen
        # answered first, which only a large body run off the I/O thread allows.
        small = b"[1]"
        inline = array_of_ones(30000)  # under 64 KiB
        with H2Client() as c:
            big_id = c.request("/api/v1/decide/block", inline)
            small_id = c.request("/api/v1/decide/block", small)
            self.assertEqual(c.answer(small_id)[0], 200)
            self.assertEqual(c.answer(big_id)[0], 200)
            self.assertEqual(c.answer_order, [big_id, small_id], "an inline body was not run in order")

        rows = 100000  # the most one request may hold
        pooled = array_of_ones(rows)  # over 64 KiB
        tries = 20
        for _ in range(tries):
            with H2Client() as c:
                big_id = c.request("/api/v1/decide/block", pooled)
                small_id = c.request("/api/v1/decide/block", small)
                self.assertEqual(c.answer(small_id)[0], 200)
                passed = c.answer_order[0] == small_id  # answered while the large one was not
                status, body = c.answer(big_id, timeout=300)
                self.assertEqual(status, 200)
                self.assertEqual(body.count(b'"decision"'), rows)
            if passed:
                break
        self.assertTrue(passed, f"in {tries} tries, the small request was never answered before the large one")
        # the server is still answering
        self.assertEqual(harness.post("/api/v1/decide/block", b"[]").body, b"[]")


if __name__ == "__main__":
    harness.main()
