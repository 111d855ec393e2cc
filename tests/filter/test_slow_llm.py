"""A slow or failing local LLM end to end: it must not hold up the routes that never need
it, work whose client has gone makes no further calls to it, and each failed call leaves
one line on the server's standard error while the answers stay the fallbacks."""
import contextlib
import json
import os
import re
import resource
import socket
import subprocess
import threading
import time
import unittest

import harness
import pg

TAG = f"bbslow{os.getpid()}"
LLM_PORT = harness.LLM_PORT
CLASSIFY_LLM = "/api/v1/classify/llm"
# Below the local LLM's time limit (two minutes): an answer within it did not wait for a
# hung LLM; far above what any answer takes otherwise.
BELOW_LLM_LIMIT = 100


def skip_if_llm_port_taken():
    if harness.port_open(port=LLM_PORT):
        raise unittest.SkipTest("something listens on the local LLM port")


def wait_for(condition, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


class HungLlm:
    """Accepts calls on the local LLM port, reads each request and never answers; counts
    the calls received and the connections still open."""

    def __init__(self):
        self.calls = 0
        self.open = 0
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", LLM_PORT))
        self.sock.listen(1024)
        self.stopping = False
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopping:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        with self.lock:
            self.open += 1
        seen = b""
        try:
            while chunk := c.recv(65536):
                if seen is not None:
                    seen += chunk
                    if b"\r\n\r\n" in seen:  # a whole request head: one call
                        seen = None
                        with self.lock:
                            self.calls += 1
        except OSError:
            pass
        with self.lock:
            self.open -= 1

    def counts(self):
        with self.lock:
            return self.calls, self.open

    def close(self):
        self.stopping = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the thread blocked in accept
        except OSError:
            pass
        self.sock.close()
        for c in self.conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
                c.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def raw_post(path, body):
    head = (f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    return head + body


class SlowLlmDoesNotStarveTest(pg.DatabaseServerTestCase):
    """More LLM-bound requests than their lanes have threads (LLM classifications, which
    need no database, and some URL checks of unknown domains) against a local LLM that
    never answers."""
    REQUESTS = 300  # more than the threads of the peers' and the URL check's lanes
    CHECKS = 10     # of them URL checks

    @classmethod
    def tearDownClass(cls):
        like = pg.lit(f"%{TAG}%")
        pg.sql(f"DELETE FROM domains WHERE domain LIKE {like}; DELETE FROM traffic_logs WHERE url LIKE {like};"
               f"DELETE FROM cruncher_queue WHERE domain LIKE {like}")
        super().tearDownClass()

    def test_known_domains_and_stats_answer_and_abandoned_checks_stop_calling(self):
        known = f"known.{TAG}.test"
        pg.sql(f"INSERT INTO domains (domain, category, confidence, source) VALUES ({pg.lit(known)}, 'education', "
               "0.9::real, 'src')")
        llm = HungLlm()
        clients = []
        try:
            for i in range(self.REQUESTS):
                s = socket.create_connection((harness.HOST, harness.PORT), timeout=30)
                if i % (self.REQUESTS // self.CHECKS) == 0:
                    s.sendall(raw_post("/api/v1/filter/check", json.dumps({"url": f"http://u{i}.{TAG}.test/p"}).encode()))
                else:
                    s.sendall(raw_post(CLASSIFY_LLM, classification_rows(1, f"http://u{i}.example/").encode()))
                clients.append(s)
            self.assertTrue(wait_for(lambda: llm.counts()[0] > 0, 120), "no check reached the LLM")

            # Answered while the LLM holds every call it got: nothing waited on it.
            r = harness.post("/api/v1/filter/check", json.dumps({"url": f"http://{known}/"}), timeout=BELOW_LLM_LIMIT)
            self.assertEqual(r.status, 200, r.text)
            self.assertEqual(r.json()["tier"], "domain_db")
            r = harness.get("/api/v1/stats", timeout=BELOW_LLM_LIMIT)
            self.assertEqual(r.status, 200, r.text)

            for s in clients:
                s.close()
            clients = []
            # Calls under way are abandoned; none starts after the clients went.
            calls = abandoned_calls(llm)
            time.sleep(2)  # a call of work whose client has gone would start at once
            self.assertEqual(llm.counts(), (calls, 0))
            self.assertLess(calls, self.REQUESTS)
        finally:
            for s in clients:
                s.close()
            llm.close()
        self.assertIn("brindlewick: failure: local LLM: busy: ", self.server.stderr())


class CheckFloodTest(pg.DatabaseServerTestCase):
    """More URL checks of unknown domains at once than their lane takes (its threads and
    queue), the LLM hung: pages and the statistics run on a lane of their own, and the
    checks leave them database connections, so both answer as usual. In the direct
    set-up the checks wait on PostgreSQL's logins and overflow their lane; past it a
    check is told the server is busy."""
    FLOOD = 1400  # over the URL-check lane's 256 threads and 1,024 queued jobs

    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < cls.FLOOD + 200:
            raise unittest.SkipTest(f"{cls.FLOOD} connections need more descriptors than {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()  # the server stops first: no check writes a row after this
        like = pg.lit(f"%flood.{TAG}%")
        pg.sql(f"DELETE FROM traffic_logs WHERE url LIKE {like}; DELETE FROM cruncher_queue WHERE domain LIKE {like}")

    def test_pages_and_stats_answer_through_a_flood_of_checks(self):
        clients = []
        with HungLlm() as llm:
            try:
                for i in range(self.FLOOD):
                    s = socket.create_connection((harness.HOST, harness.PORT), timeout=30)
                    url = f"http://u{i}.flood.{TAG}.test/p"
                    s.sendall(raw_post("/api/v1/filter/check", json.dumps({"url": url}).encode()))
                    clients.append(s)
                self.assertTrue(wait_for(lambda: llm.counts()[0] > 0, 120), "no check reached the LLM")
                for path in ["/", "/api/v1/stats", "/", "/api/v1/stats"]:
                    with self.subTest(path=path):
                        r = harness.get(path, timeout=BELOW_LLM_LIMIT)
                        self.assertEqual(r.status, 200, r.text)
                        if path == "/api/v1/stats":
                            self.assertNotIn("error", r.json())
            finally:
                for s in clients:
                    s.close()


def classification_rows(n, url="http://unknown.example/"):
    return json.dumps([{"request_id": f"r{i}", "url": url, "tier": "ml", "timestamp_ns": i} for i in range(n)])


def abandoned_calls(llm):
    """Waits until the server has given up every call to the hung LLM `llm` (none open
    for a moment, twice) and returns how many it made."""
    for _ in range(2):
        assert wait_for(lambda: llm.counts()[1] == 0, 120), f"calls still open: {llm.counts()}"
        time.sleep(0.5)
    assert wait_for(lambda: llm.counts()[1] == 0, 120), f"calls still open: {llm.counts()}"
    return llm.counts()[0]


class ClientGoneTest(harness.ServerTestCase):
    """A client that gives up on a many-row LLM classification while the LLM holds its
    first calls: those calls are abandoned and the rows after it went make no calls."""
    ROWS = 30

    @classmethod
    def setUpClass(cls):
        skip_if_llm_port_taken()
        super().setUpClass()

    def http1_client_leaves(self, llm):
        with socket.create_connection((harness.HOST, harness.PORT), timeout=60) as s:
            s.sendall(raw_post(CLASSIFY_LLM, classification_rows(self.ROWS).encode()))
            self.assertTrue(wait_for(lambda: llm.counts()[0] > 0, 120), "no row reached the LLM")

    def h2_client_leaves(self, llm):
        client = subprocess.Popen(["curl", "-s", "--http2-prior-knowledge", "-X", "POST",
                                   harness.BASE + CLASSIFY_LLM, "-H", "Content-Type: application/json",
                                   "--data-binary", classification_rows(self.ROWS)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_for(lambda: llm.counts()[0] > 0, 120), "no row reached the LLM")
        finally:
            client.kill()
            client.wait()

    def test_remaining_rows_make_no_calls(self):
        for name, leave in [("http1.1", self.http1_client_leaves), ("h2c", self.h2_client_leaves)]:
            with self.subTest(protocol=name), HungLlm() as llm:
                leave(llm)
                calls = abandoned_calls(llm)
                time.sleep(2)  # a row after the client went would call the LLM at once
                self.assertEqual(llm.counts(), (calls, 0))
                self.assertLess(calls, self.ROWS)


class FailureLineTest(harness.ServerTestCase):
    """Each failed call to the local LLM leaves one line on standard error; the answer is
    the classifier's fallback whatever the failure."""
    server_env = {"BRINDLEWICK_TEST_TIMEOUTS": "5000"}  # the LLM's time limit too
    URL = "http://games.example.org/x"

    @classmethod
    def setUpClass(cls):
        skip_if_llm_port_taken()
        super().setUpClass()

    def classify(self):
        r = harness.post(CLASSIFY_LLM, classification_rows(1, self.URL), timeout=120)
        self.assertEqual(r.status, 200, r.text)
        return r.json()

    def test_down_hung_and_garbage(self):
        def garbage():
            return harness.Peer(lambda req: (200, {"Content-Type": "text/plain"}, b"oops"), port=LLM_PORT)

        cases = [("down", contextlib.nullcontext, "unreachable"), ("hung", HungLlm, "timeout"),
                 ("garbage", garbage, "unreadable")]
        answers = {}
        for name, llm, kind in cases:
            with self.subTest(llm=name):
                before = len(self.server.stderr())
                with llm():
                    answers[name] = self.classify()
                new = self.server.stderr()[before:]
                lines = re.findall(r"^brindlewick: failure: local LLM: (\w+): .+$", new, re.M)
                self.assertEqual(lines, [kind], new)
        fallback = answers["down"]
        self.assertEqual((fallback[0]["category"], fallback[0]["confidence"], fallback[0]["evidence_json"]),
                         ("video_games", 0.5, None))
        self.assertEqual(answers, {name: fallback for name in answers})


if __name__ == "__main__":
    harness.main()
