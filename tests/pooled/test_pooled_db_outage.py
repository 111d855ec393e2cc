"""Standard error while PostgreSQL is away behind the connection pooler: every step's
connection opens (to the pooler) and then ends in error, under a steady stream of URL
checks. Every line is a failure line or the driver's "[db] Connection error" line, and
together they keep to the failure log's limit (20 lines in 10 s, and the count of those
suppressed) instead of one line per step.

Runs only in the pooled phase of scripts/test (BRINDLEWICK_POOLED=1); elsewhere it
reports itself skipped. Stops the shared local cluster for a few seconds, so it runs
under the "postgres" resource lock; PostgreSQL is started again in every case."""
import json
import os
import re
import threading
import time

import harness
from filter import pg
from pooled import phase

TAG = f"bbpo{os.getpid()}"
CLIENTS = 50
CHECKS_PER_CLIENT = 100
OUTAGE_CHECKS = 500  # checks answered while PostgreSQL is down before it comes back
LINES_PER_WINDOW = 20  # the line with the count of those suppressed among them
LINE = re.compile(r"^(brindlewick: failure: |\[db\] Connection error: )")


class Clients:
    """Clients that each send up to CHECKS_PER_CLIENT checks, one after another, until
    told to stop; counts the answers by status."""

    def __init__(self):
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.statuses = {}
        self.threads = [threading.Thread(target=self.run, args=(c,), daemon=True) for c in range(CLIENTS)]

    def run(self, c):
        for n in range(CHECKS_PER_CLIENT):
            if self.stopping.is_set():
                return
            url = f"http://u{c}-{n}.{TAG}.example.org/"
            r = harness.post("/api/v1/filter/check", json.dumps({"url": url}), timeout=120)
            with self.lock:
                self.statuses[r.status] = self.statuses.get(r.status, 0) + 1

    def answered(self):
        with self.lock:
            return sum(self.statuses.values())


class PooledOutageLog(harness.ServerTestCase):
    @classmethod
    def setUpClass(cls):
        phase.prepare()
        cls.started = time.monotonic()
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        pg.start()
        like = pg.lit(f"%{TAG}%")
        pg.sql(f"DELETE FROM traffic_logs WHERE url LIKE {like}; DELETE FROM cruncher_queue WHERE domain LIKE {like}")
        super().tearDownClass()

    def wait_for(self, predicate, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not predicate():
            time.sleep(0.05)
        return predicate()

    def test_an_outage_under_load_keeps_standard_error_to_the_limit(self):
        clients = Clients()
        for t in clients.threads:
            t.start()
        try:
            self.assertTrue(self.wait_for(lambda: clients.answered() >= CLIENTS))
            pg.stop()
            down_from = clients.answered()
            self.wait_for(lambda: clients.answered() >= down_from + OUTAGE_CHECKS)
        finally:
            pg.start()
            clients.stopping.set()
            for t in clients.threads:
                t.join(300)
        self.assertEqual(set(clients.statuses) - {200, 503}, set(), clients.statuses)
        self.assertTrue(self.server.alive())

        lines = self.server.stderr().splitlines()
        elapsed = time.monotonic() - self.started
        self.assertEqual([l for l in lines if not LINE.match(l)][:5], [])
        # The failure log admits at most LINES_PER_WINDOW lines per 10 s window, and no
        # more windows began than 10 s periods have passed since the server started.
        self.assertLessEqual(len(lines), LINES_PER_WINDOW * (int(elapsed // 10) + 1), (elapsed, lines[:30]))


if __name__ == "__main__":
    phase.main()
