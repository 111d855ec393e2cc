"""The five module routes of the URL check end to end, over HTTP/1.0, HTTP/1.1 and h2c,
and a slow local LLM not holding up other requests or other streams."""
import json
import re
import subprocess
import tempfile
import threading
import time
import unittest

import harness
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

LLM_DELAY = 4.0
LLM_CALLS_AT_ONCE = 8  # the server's bound on local LLM calls in progress


def slow_llm(request):
    time.sleep(LLM_DELAY)
    answer = {"response": json.dumps({"category": "gambling", "confidence": 0.8, "reason": "slow"})}
    return 200, harness.JSON, json.dumps(answer).encode()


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
        with Peer(slow_llm, port=harness.LLM_PORT) as llm:
            r = harness.post("/api/v1/classify/llm", self.LLM_ROW, timeout=30)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.json()[0]["category"], "gambling")
        self.assertEqual([req.target for req in llm.requests], ["/api/generate"])

    def test_a_fast_stream_passes_a_slow_one_on_one_h2_connection(self):
        # nghttp (not curl, whose --parallel fails on prior-knowledge h2c) sends both
        # requests as two streams of one connection and reports when each ended
        with tempfile.NamedTemporaryFile() as body, Peer(slow_llm, port=harness.LLM_PORT):
            body.write(self.LLM_ROW.encode())
            body.flush()
            cmd = ["nghttp", "-n", "-s", "-d", body.name, "-H", "content-type: application/json",
                   harness.BASE + "/api/v1/classify/llm", harness.BASE + "/api/v1/classify/keyword"]
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=60).stdout
        ended = {}
        for m in re.finditer(r"^\s*\d+\s+\+([\d.]+)(us|ms|s)\s+\S+\s+\S+\s+(\d{3})\s+\d+\s+(\S+)$", out, re.M):
            value, unit, code, path = m.groups()
            ended[path] = (code, float(value) * {"us": 1e-6, "ms": 1e-3, "s": 1.0}[unit])
        self.assertEqual(ended["/api/v1/classify/llm"][0], "200", out)
        self.assertEqual(ended["/api/v1/classify/keyword"][0], "200", out)
        self.assertGreaterEqual(ended["/api/v1/classify/llm"][1], LLM_DELAY - 0.5)
        self.assertLess(ended["/api/v1/classify/keyword"][1], LLM_DELAY / 2)

    def test_many_slow_requests_do_not_stall_the_server(self):
        n = 24  # more than the I/O threads of any test machine here
        results = []
        with Peer(slow_llm, port=harness.LLM_PORT) as llm:
            threads = [threading.Thread(target=lambda: results.append(
                harness.post("/api/v1/classify/llm", self.LLM_ROW, timeout=60).status)) for _ in range(n)]
            for t in threads:
                t.start()
            # Every slow request is in the server: as many as the server lets call the LLM
            # at once are waiting on it, the others wait for one of them to finish.
            in_flight = min(n, LLM_CALLS_AT_ONCE)
            deadline = time.monotonic() + 30
            while len(llm.requests) < in_flight and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertGreaterEqual(len(llm.requests), in_flight, "the slow requests did not reach the LLM")
            for proto, flags in PROTOCOLS.items():
                t0 = time.monotonic()
                r = curl_post(flags, "/api/v1/classify/keyword", b"[]")
                self.assertEqual(r.status, 200)
                self.assertLess(time.monotonic() - t0, 2.0, proto)
            t0 = time.monotonic()
            self.assertEqual(harness.get("/static/none").status, 404)
            self.assertLess(time.monotonic() - t0, 2.0)
            for t in threads:
                t.join()
        self.assertEqual(results, [200] * n)


if __name__ == "__main__":
    harness.main()
