"""What one request may make the server hold: a module route takes at most 100,000 rows
(413 with a JSON error naming the limit) and more requests than the memory bound allows
at once are answered 503 busy, while large well-formed requests keep their exact answers."""
import json
import threading

import harness

# [{},{},...] as long as the 2 MiB body limit allows: about 700,000 rows.
EMPTY_ROWS = b"[" + b",".join([b"{}"] * ((2 * 1024 * 1024 - 1) // 3)) + b"]"
TOO_MANY_ROWS = b'{"error":"Too many rows: a request holds at most 100000 rows"}'
BUSY = b"The server is busy; try again shortly"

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
            self.assertIn((r.status, r.body), [(413, TOO_MANY_ROWS), (503, BUSY)])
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


if __name__ == "__main__":
    harness.main()
