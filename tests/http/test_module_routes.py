"""The five module routes of the URL check end to end, over HTTP/1.0, HTTP/1.1 and h2c,
and a slow local LLM not holding up other requests or other streams."""
import json
import threading
import unittest

import harness
from h2_client import H2Client
from harness import PROTOCOLS, Peer, curl_post

CLASSIFICATION_KEYS = ["blake3_hash", "category", "confidence", "evidence_json", "request_id", "tier",
                       "timestamp_ns", "url"]
DECISION_KEYS = ["blake3_hash", "category", "decision", "reason", "request_id", "tier", "timestamp_ns", "url"]

URL_ROW = [{"request_id": "r1", "url": "http://casino.example.com/"}]
CLASS_ROW = [{"request_id": "r1", "url": "http://casino.example.com/", "tier": "keyword",
              "category": "gambling", "confidence": 0.95, "timestamp_ns": 7}]

ROUTES = [
    # path, one-row body, keys of the answer row
    ("/api/v1/blocklist/lookup", URL_ROW, DECISION_KEYS),
    ("/api/v1/classify/keyword", URL_ROW, CLASSIFICATION_KEYS),
    ("/api/v1/classify/ml", CLASS_ROW, CLASSIFICATION_KEYS),
    ("/api/v1/classify/llm", CLASS_ROW, CLASSIFICATION_KEYS),  # confident: no LLM call
    ("/api/v1/decide/block", CLASS_ROW, DECISION_KEYS),
]

LLM_CALLS_AT_ONCE = 8  # the server's bound on local LLM calls in progress
HELD_AT_MOST = 300     # a held call is let go after this long, should a test not release it


class HeldLlm(Peer):
    """The local LLM, answering no call until `release` is set: while it holds them, the
    requests that wait on it provably have not finished."""

    def __init__(self):
        self.release = threading.Event()
        super().__init__(self.answer, port=harness.LLM_PORT)

    def answer(self, request):
        self.release.wait(HELD_AT_MOST)
        answer = {"response": json.dumps({"category": "gambling", "confidence": 0.8, "reason": "slow"})}
        return 200, harness.JSON, json.dumps(answer).encode()

    def __exit__(self, *exc):
        self.release.set()
        super().__exit__(*exc)


class ModuleRoutesTest(harness.ServerTestCase):
    def test_empty_and_one_row(self):
        for path, row, keys in ROUTES:
            for proto, flags in PROTOCOLS.items():
                with self.subTest(path=path, proto=proto):
                    r = curl_post(flags, path, b"[]")
                    self.assertEqual((r.status, r.body, r.header("content-type")), (200, b"[]", "application/json"))
                    r = curl_post(flags, path, json.dumps(row))
                    self.assertEqual(r.status, 200)
                    rows = r.json()
                    self.assertEqual(len(rows), 1, rows)
                    self.assertEqual(list(rows[0]), keys)  # members in ascending order
                    self.assertEqual(rows[0]["request_id"], "r1")

    def test_not_an_array_and_missing_columns(self):
        for path, _, _ in ROUTES:
            with self.subTest(path=path):
                r = harness.post(path, b'{"url":"x"}')
                self.assertEqual((r.status, r.body), (200, b'{"error":"Compute error: expected array"}'))

    def test_decisions(self):
        r = harness.post("/api/v1/decide/block", json.dumps(CLASS_ROW))
        self.assertEqual(r.json()[0]["decision"], "block")
        r = harness.post("/api/v1/classify/keyword", json.dumps(URL_ROW))
        self.assertEqual(r.json()[0]["category"], "gambling")


class SlowLlmTest(harness.ServerTestCase):
    LLM_ROW = json.dumps([{"request_id": "slow", "url": "http://unknown.example/", "tier": "ml"}])

    def test_llm_route_asks_the_local_llm(self):
        with HeldLlm() as llm:
            llm.release.set()
            r = harness.post("/api/v1/classify/llm", self.LLM_ROW, timeout=120)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.json()[0]["category"], "gambling")
        self.assertEqual([req.target for req in llm.requests], ["/api/generate"])

    def test_a_fast_stream_passes_a_slow_one_on_one_h2_connection(self):
        # Two streams of one connection: the slow one waits on the held LLM, the fast one
        # is answered all the same, and the slow one once the LLM answers.
        with HeldLlm() as llm, H2Client() as c:
            slow = c.request("/api/v1/classify/llm", self.LLM_ROW.encode())
            self.assertTrue(harness.wait_for(lambda: llm.requests, 120), "the slow request did not reach the LLM")
            fast = c.request("/api/v1/classify/keyword", json.dumps(URL_ROW).encode())
            status, body = c.answer(fast, timeout=120)
            self.assertEqual((status, json.loads(body)[0]["category"]), (200, "gambling"))
            self.assertNotIn(slow, c.status, "the slow stream was answered while the LLM held its call")
            llm.release.set()
            status, body = c.answer(slow, timeout=120)
            self.assertEqual((status, json.loads(body)[0]["category"]), (200, "gambling"))

    def test_many_slow_requests_do_not_stall_the_server(self):
        n = 24  # more than the I/O threads of any test machine here
        results = []
        with HeldLlm() as llm:
            threads = [threading.Thread(target=lambda: results.append(
                harness.post("/api/v1/classify/llm", self.LLM_ROW, timeout=HELD_AT_MOST + 120).status))
                for _ in range(n)]
            for t in threads:
                t.start()
            # Every slow request is in the server: as many as the server lets call the LLM
            # at once are waiting on it, the others wait for one of them to finish.
            in_flight = min(n, LLM_CALLS_AT_ONCE)
            self.assertTrue(harness.wait_for(lambda: len(llm.requests) >= in_flight, 120),
                            "the slow requests did not reach the LLM")
            # While the LLM holds them, other requests are answered on every protocol.
            for proto, flags in PROTOCOLS.items():
                with self.subTest(proto=proto):
                    self.assertEqual(curl_post(flags, "/api/v1/classify/keyword", b"[]").status, 200)
            self.assertEqual(harness.get("/static/none", timeout=60).status, 404)
            # The calls the LLM holds cannot have ended; those waiting for a call may have
            # been given the fallback after their wait for one.
            self.assertLessEqual(len(results), n - in_flight, "a request was answered while the LLM held its call")
            llm.release.set()
            for t in threads:
                t.join()
        self.assertEqual(results, [200] * n)


if __name__ == "__main__":
    harness.main()
